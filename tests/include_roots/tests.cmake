# Each library sees the headers of what it links and nothing else of src/: a
# stray include does not compile. Each case is a one-line file compiled on
# demand (never part of the build) as a user of the library; beside every
# refused include stands one the library may use, so that a build that fails
# for another reason cannot pass for a refusal.
set(include_cases
  "local|ssh/manager.h|refused"
  "local|local/manager.h|allowed"
  "common|framework/host.h|refused"
  "common|common/result.h|allowed"
  "image|ssh/manager.h|refused"
  "image|image/base64.h|allowed")
if(TARGET relay_core)
  list(APPEND include_cases "relay_core|ssh/manager.h|refused" "relay_core|common/result.h|allowed")
endif()
foreach(case IN LISTS include_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 library)
  list(GET parts 1 header)
  list(GET parts 2 expected)
  string(MAKE_C_IDENTIFIER "${library}_${header}" name)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/include_roots/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  add_library(include_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(include_${name} PRIVATE ${library})
  add_test(NAME include_roots.${library}.${expected}.${header}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target include_${name})
  if(expected STREQUAL "refused")
    set_tests_properties(include_roots.${library}.${expected}.${header} PROPERTIES
      PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
  endif()
endforeach()
