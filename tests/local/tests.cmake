# Local sessions and local tmux, against real pseudo-terminals and real tmux.
add_library(tmux_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/../support/tmux_fixture.cpp)
target_include_directories(tmux_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../support)
target_link_libraries(tmux_fixture PUBLIC test_support)

add_executable(local_tests ${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/tmux_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/flow_test.cpp
                           ${CMAKE_CURRENT_LIST_DIR}/session_output.cpp)
target_link_libraries(local_tests PRIVATE tmux_fixture GTest::gtest_main)
gtest_discover_tests(local_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}"
                     TIMEOUT 120)
