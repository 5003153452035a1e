# The keychain commands against a real Secret Service (gnome-keyring on a
# private session bus, started by the script). The unlock test locks the
# keyring and starts a keyring daemon of its own, so it runs in a session of
# its own.
add_executable(keychain_tests ${CMAKE_CURRENT_LIST_DIR}/keychain_test.cpp)
target_link_libraries(keychain_tests PRIVATE test_support GTest::gtest_main)
# gcr's mock prompter answers the keyring's unlock prompt in the test.
pkg_check_modules(GCR_BASE REQUIRED IMPORTED_TARGET gcr-base-3)
add_executable(keychain_unlock_tests ${CMAKE_CURRENT_LIST_DIR}/keychain_unlock_test.cpp)
target_link_libraries(keychain_unlock_tests PRIVATE test_support PkgConfig::GCR_BASE
  GTest::gtest_main)
set(KEYRING_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_with_keyring.sh)
add_test(NAME keychain_tests COMMAND ${KEYRING_RUNNER} $<TARGET_FILE:keychain_tests>)
add_test(NAME keychain_locked_tests
  COMMAND ${KEYRING_RUNNER} $<TARGET_FILE:keychain_unlock_tests>)
set_tests_properties(keychain_tests keychain_locked_tests PROPERTIES
  ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}" TIMEOUT 300)
