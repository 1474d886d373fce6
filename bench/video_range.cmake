# The driver of bench/video_side_by_side.sh: the end-to-end harness (its own display, bus, keyring,
# service and the real app) without GoogleTest's main, timing a range of a kept video into the page.
# Not named *_bench: bench/run.sh runs those as Google Benchmark programs; the script runs this one.
add_executable(lw_video_range_driver ${CMAKE_CURRENT_LIST_DIR}/video_range_bench_driver.cpp)
target_link_libraries(lw_video_range_driver PRIVATE lw_e2e_harness lw_warnings)
# The service serves a folder of this build tree: the driver copies the test pages there and puts the
# bytes to fetch next to them for the length of a run, so nothing is ever written into the sources.
# No peer is needed; the harness is only told where peers would be.
target_compile_definitions(lw_video_range_driver PRIVATE
  LW_E2E_PEERS_DIR="${CMAKE_BINARY_DIR}/bench/peers"
  LW_E2E_PAGES_DIR="${CMAKE_BINARY_DIR}/bench/video_bench_pages"
  LW_VIDEO_BENCH_SOURCE_PAGES="${PROJECT_SOURCE_DIR}/tests/e2e/pages")
set_target_properties(lw_video_range_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(lw_video_range_driver lapwarden-service)
if(TARGET lapwarden)
  add_dependencies(lw_video_range_driver lapwarden)
endif()
