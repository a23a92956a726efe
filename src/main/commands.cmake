# The command table and its argument decoding. Included from this folder's CMakeLists.txt.
add_library(qv_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
)
target_include_directories(qv_commands PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_commands PUBLIC qv_base qv_shell qv_projects qv_mcp)
