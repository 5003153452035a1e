# What the subsystems share, on its own.
add_executable(common_tests ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp)
target_link_libraries(common_tests PRIVATE common GTest::gtest_main)
gtest_discover_tests(common_tests DISCOVERY_TIMEOUT 30)
