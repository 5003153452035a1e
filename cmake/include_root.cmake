# Each library's headers are reached through an include root of its own in
# the build tree, holding one link named after the library
# (include-roots/ssh/ssh -> src/ssh): a target can include only the headers of
# what it links, spelt as from src/ ("ssh/manager.h").
include_guard(GLOBAL)

function(plovrin_include_root target name source_dir)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${source_dir} ${root}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
