# The driver of bench/read_chunk_side_by_side.sh: the end-to-end harness (its own display, bus, keyring,
# service and the real app) without GoogleTest's main, timing read_chunk against fetch() in a page.
pkg_check_modules(LW_READ_BENCH_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

include(${CMAKE_CURRENT_LIST_DIR}/portal_peer.inc)

# Not named *_bench: bench/run.sh runs those as Google Benchmark programs; the script runs this one.
add_executable(lw_read_chunk_driver ${CMAKE_CURRENT_LIST_DIR}/read_chunk_bench_driver.cpp)
target_link_libraries(lw_read_chunk_driver PRIVATE lw_e2e_harness lw_warnings)
# The service serves a folder of this build tree: the driver copies the test pages there and puts the
# file to fetch next to them for the length of a run, so nothing is ever written into the sources.
target_compile_definitions(lw_read_chunk_driver PRIVATE
  LW_E2E_PEERS_DIR="${LW_READ_BENCH_PEERS_DIR}"
  LW_E2E_PAGES_DIR="${CMAKE_BINARY_DIR}/bench/read_bench_pages"
  LW_READ_BENCH_SOURCE_PAGES="${PROJECT_SOURCE_DIR}/tests/e2e/pages")
set_target_properties(lw_read_chunk_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(lw_read_chunk_driver lapwarden-service ${LW_READ_BENCH_PEER})
if(TARGET lapwarden)
  add_dependencies(lw_read_chunk_driver lapwarden)
endif()
