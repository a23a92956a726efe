# The shell's own page commands and the plugins' (built-in areas, opener,
# deep-link, updater, dialog); compiled into qv_shell.
list(APPEND QV_SHELL_COMMAND_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bridge/core_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/core_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/core_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/core_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/deep_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/dialog_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugins/dialog_commands.cpp
)
