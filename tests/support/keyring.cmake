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
