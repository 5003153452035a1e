# The keychain commands against a real Secret Service (gnome-keyring on a
# private session bus, started by the script). The locked keyring cannot be
# unlocked again without a prompt, so that case runs in a session of its own.
add_executable(keychain_tests ${CMAKE_CURRENT_LIST_DIR}/keychain_test.cpp)
target_link_libraries(keychain_tests PRIVATE test_support GTest::gtest_main)
set(KEYRING_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_with_keyring.sh)
add_test(NAME keychain_tests
  COMMAND ${KEYRING_RUNNER} $<TARGET_FILE:keychain_tests> --gtest_filter=-KeychainLocked.*)
add_test(NAME keychain_locked_tests
  COMMAND ${KEYRING_RUNNER} $<TARGET_FILE:keychain_tests> --gtest_filter=KeychainLocked.*)
set_tests_properties(keychain_tests keychain_locked_tests PROPERTIES
  ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}" TIMEOUT 300)
