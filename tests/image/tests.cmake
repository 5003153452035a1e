# Base64 on its own, and the two file commands through the real bridge.
add_executable(image_tests ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp)
target_link_libraries(image_tests PRIVATE image test_support GTest::gtest_main)
gtest_discover_tests(image_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "${PLOVRIN_BRIDGE_ENV}")
