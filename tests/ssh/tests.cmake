# SSH sessions: the decoder on its own, everything else through the real bridge
# against a real sshd.
add_executable(ssh_unit_tests ssh/utf8_test.cpp)
target_link_libraries(ssh_unit_tests PRIVATE ssh GTest::gtest_main)
gtest_discover_tests(ssh_unit_tests DISCOVERY_TIMEOUT 30)
