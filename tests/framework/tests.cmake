# The GTK/WebKit adapters' ownership: the one wrapper family and the pieces
# that hand GLib references over. Built with the application only.
if(PLOVRIN_BUILD_APP)
  pkg_check_modules(FRAMEWORK_TEST_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
  add_executable(framework_tests ${CMAKE_CURRENT_LIST_DIR}/glib_ref_test.cpp)
  target_link_libraries(framework_tests PRIVATE framework PkgConfig::FRAMEWORK_TEST_WEBKIT
                                                GTest::gtest_main)
  gtest_discover_tests(framework_tests DISCOVERY_TIMEOUT 30)
endif()
