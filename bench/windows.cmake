# The driver of bench/windows_side_by_side.sh: the end-to-end harness without GoogleTest's main, timing
# the sidebar and the routes against the page's own work, the idle app and its memory against bare_webkit.
find_package(GTest REQUIRED)
pkg_check_modules(LW_WINDOWS_BENCH_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# Not named *_bench: bench/run.sh runs those as Google Benchmark programs; the script runs this one.
add_executable(lw_windows_driver ${CMAKE_CURRENT_LIST_DIR}/windows_bench_driver.cpp
  ${PROJECT_SOURCE_DIR}/tests/e2e/harness.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/atspi.cpp)
target_include_directories(lw_windows_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(lw_windows_driver PRIVATE
  PkgConfig::LW_WINDOWS_BENCH_GIO nlohmann_json::nlohmann_json GTest::gtest lw_test_support lw_warnings)
target_compile_definitions(lw_windows_driver PRIVATE
  LW_E2E_APP="${CMAKE_BINARY_DIR}/bin/lapwarden"
  LW_E2E_SERVICE="$<TARGET_FILE:lapwarden-service>"
  LW_E2E_PEERS_DIR="${CMAKE_BINARY_DIR}/bench/peers"
  LW_E2E_PAGES_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/pages"
  LW_BARE_WEBKIT="$<TARGET_FILE:bare_webkit>")
set_target_properties(lw_windows_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(lw_windows_driver lapwarden-service bare_webkit)
if(TARGET lapwarden)
  add_dependencies(lw_windows_driver lapwarden)
endif()
