# The driver of bench/library_side_by_side.sh: the end-to-end harness without GoogleTest's main, timing
# the app on a 10,000-item kept library against an empty one.
include(${CMAKE_CURRENT_LIST_DIR}/portal_peer.inc)
# Not named *_bench: bench/run.sh runs those as Google Benchmark programs; the script runs this one.
add_executable(lw_library_driver ${CMAKE_CURRENT_LIST_DIR}/library_bench_driver.cpp)
target_link_libraries(lw_library_driver PRIVATE lw_e2e_harness lw_warnings)
target_compile_definitions(lw_library_driver PRIVATE
  LW_E2E_PEERS_DIR="${LW_READ_BENCH_PEERS_DIR}"
  LW_E2E_PAGES_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/pages")
set_target_properties(lw_library_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(lw_library_driver lapwarden-service ${LW_READ_BENCH_PEER})
if(TARGET lapwarden)
  add_dependencies(lw_library_driver lapwarden)
endif()
