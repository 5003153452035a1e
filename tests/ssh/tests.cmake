# SSH sessions: the known-hosts file on its own, everything else through the real bridge
# against a real sshd (tests/support/sshd_fixture).
add_library(sshd_fixture STATIC support/sshd_fixture.cpp)
target_include_directories(sshd_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(sshd_fixture PUBLIC Threads::Threads)
target_compile_definitions(
  sshd_fixture PRIVATE PLOVRIN_SSHD_CONFIG_TEMPLATE="${CMAKE_CURRENT_SOURCE_DIR}/support/sshd_config.in")

add_executable(ssh_unit_tests ssh/known_hosts_test.cpp)
target_link_libraries(ssh_unit_tests PRIVATE ssh sshd_fixture GTest::gtest_main)
gtest_discover_tests(ssh_unit_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ssh)

add_executable(ssh_tests ssh/connect_test.cpp ssh/shell_test.cpp ssh/exec_test.cpp ssh/disconnect_test.cpp
  ssh/independence_test.cpp ssh/flow_test.cpp ssh/forward_test.cpp ssh/busy_test.cpp)
target_link_libraries(ssh_tests PRIVATE test_support sshd_fixture GTest::gtest_main)
gtest_discover_tests(ssh_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "-BusyTest.*"
  PROPERTIES ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}" TIMEOUT 300 LABELS ssh)
# Typing beside a paste is timed against an idle measurement of the same run:
# these run alone, so that the processor time the other tests take (each its
# own sshd and bridge) does not decide them.
gtest_discover_tests(ssh_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "BusyTest.*"
  PROPERTIES ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}" TIMEOUT 300 LABELS ssh RUN_SERIAL TRUE)
