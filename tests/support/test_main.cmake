# The main of every test program registered by qv_test (see test_main.cpp).
add_library(qv_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(qv_test_main PUBLIC qv_test_support GTest::gtest)

# That main, run with what a developer's desktop session would hand it.
pkg_check_modules(TEST_MAIN_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(test_main_test ${CMAKE_CURRENT_LIST_DIR}/test_main_test.cpp)
target_link_libraries(test_main_test PRIVATE qv_test_main PkgConfig::TEST_MAIN_GIO)
set(QV_TEST_CALLER_HOME ${CMAKE_CURRENT_BINARY_DIR}/test-main-caller-home)
add_test(NAME TestMain.TheProgramHasFoldersOfItsOwnAndNoneOfTheCallersSession COMMAND test_main_test)
set_tests_properties(TestMain.TheProgramHasFoldersOfItsOwnAndNoneOfTheCallersSession PROPERTIES LABELS unit TIMEOUT 60
  ENVIRONMENT "HOME=${QV_TEST_CALLER_HOME};QV_TEST_CALLER_HOME=${QV_TEST_CALLER_HOME};XDG_RUNTIME_DIR=;XDG_CACHE_HOME=;XDG_CONFIG_HOME=;DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_CURRENT_BINARY_DIR}/no-such-bus;DISPLAY=:97;XDG_CURRENT_DESKTOP=GNOME;https_proxy=http://127.0.0.1:9")
