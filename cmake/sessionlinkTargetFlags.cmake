# sessionlink_apply_target_flags(DIR): links sessionlink_target_flags (the
# project's warnings and sanitizers) into every target that DIR and the
# folders below it define, so that a target added anywhere in the tree gets
# them without naming them. Third-party code is not below this project's
# folders (GoogleTest's sources come from outside, as a binary folder of
# their own), and nothing is added to the directory's options, so an
# embedding project sees none of it.
function(sessionlink_apply_target_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # BUILD_INTERFACE: never part of an installed target's interface.
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:sessionlink_target_flags>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    if(NOT subdir MATCHES "^${PROJECT_SOURCE_DIR}(/|$)")
      continue()
    endif()
    sessionlink_apply_target_flags(${subdir})
  endforeach()
endfunction()
