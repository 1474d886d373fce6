# The driver of bench/windows_side_by_side.sh: the end-to-end harness without GoogleTest's main, timing
# the sidebar and the routes against the page's own work, the idle app and its memory against bare_webkit.
# Not named *_bench: bench/run.sh runs those as Google Benchmark programs; the script runs this one.
add_executable(lw_windows_driver ${CMAKE_CURRENT_LIST_DIR}/windows_bench_driver.cpp)
target_link_libraries(lw_windows_driver PRIVATE lw_e2e_harness lw_warnings)
target_compile_definitions(lw_windows_driver PRIVATE
  LW_E2E_PEERS_DIR="${CMAKE_BINARY_DIR}/bench/peers"
  LW_E2E_PAGES_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/pages"
  LW_BARE_WEBKIT="$<TARGET_FILE:bare_webkit>")
set_target_properties(lw_windows_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(lw_windows_driver lapwarden-service bare_webkit)
if(TARGET lapwarden)
  add_dependencies(lw_windows_driver lapwarden)
endif()
