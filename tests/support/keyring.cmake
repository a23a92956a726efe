# qv_keyring_test(<name> <target> <mode> <gtest filter>): runs a test program
# under with_keyring.sh in a D-Bus session of its own (see that script).
set(QV_WITH_KEYRING ${CMAKE_CURRENT_LIST_DIR}/with_keyring.sh)
function(qv_keyring_test name target mode filter)
  cmake_parse_arguments(K "" "TIMEOUT" "" ${ARGN})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${QV_WITH_KEYRING} ${mode} $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${K_TIMEOUT})
endfunction()

# with_keyring.sh itself, run with what a developer's desktop session would hand it.
add_test(NAME WithKeyring.KeepsTheCallersSessionOut COMMAND ${CMAKE_CURRENT_LIST_DIR}/with_keyring_test.sh)
set_tests_properties(WithKeyring.KeepsTheCallersSessionOut PROPERTIES LABELS unit TIMEOUT 60
  ENVIRONMENT "HOME=${CMAKE_CURRENT_BINARY_DIR}/with-keyring-caller-home;DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_CURRENT_BINARY_DIR}/no-such-bus;DISPLAY=:97;XDG_CURRENT_DESKTOP=GNOME;DESKTOP_SESSION=gnome;XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/with-keyring-caller-home/.local/state;https_proxy=http://127.0.0.1:9;no_proxy=example.test")
