# The kept-video tool for bench/kept_side_by_side.sh: the app's upload work on the GLib main loop.
add_executable(lw_kept_tool ${CMAKE_CURRENT_LIST_DIR}/lw_kept_tool.cpp)
target_link_libraries(lw_kept_tool PRIVATE lw_gtk lw_warnings)
set_target_properties(lw_kept_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
