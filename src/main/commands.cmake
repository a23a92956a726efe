# The command table and its argument decoding. Included from this folder's
# CMakeLists.txt; routes a command only once its module's target exists.
add_library(qv_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
)
target_include_directories(qv_commands PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_commands PUBLIC qv_base)
if(TARGET qv_shell)
  target_link_libraries(qv_commands PUBLIC qv_shell)
endif()
if(TARGET qv_projects)
  target_link_libraries(qv_commands PUBLIC qv_projects)
  target_compile_definitions(qv_commands PRIVATE QV_HAVE_PROJECTS=1)
endif()
if(TARGET qv_mcp)
  target_link_libraries(qv_commands PUBLIC qv_mcp)
  target_compile_definitions(qv_commands PRIVATE QV_HAVE_MCP=1)
endif()
