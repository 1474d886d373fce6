# The removal stall tool for bench/remove_side_by_side.sh: the library's removal on the GLib main loop.
add_executable(lw_remove_stall ${CMAKE_CURRENT_LIST_DIR}/lw_remove_stall.cpp)
target_link_libraries(lw_remove_stall PRIVATE lw_gtk lw_warnings)
set_target_properties(lw_remove_stall PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
