# The importer's command-line tool for bench/import_side_by_side.sh.
add_executable(lw_import_tool ${CMAKE_CURRENT_LIST_DIR}/lw_import_tool.cpp)
target_link_libraries(lw_import_tool PRIVATE lw_core lw_warnings)
set_target_properties(lw_import_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
