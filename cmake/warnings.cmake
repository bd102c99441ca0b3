# SPDX-License-Identifier: MIT
# The warnings (TOVRIN_WARNING_FLAGS) given to each program and library
# this project compiles, as an option of that target, once every target is
# defined: not to the folders, so that a project that includes this one,
# and anything it builds, keeps its own. The DOS program's rules
# (cmake/dos.cmake) name the same flags themselves.
function(tovrin_warn_targets_in folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${TOVRIN_WARNING_FLAGS})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS folders)
    tovrin_warn_targets_in(${subfolder})
  endforeach()
endfunction()

# At the end of the top folder's list, also where it returns early (the
# Windows build).
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
               CALL tovrin_warn_targets_in ${PROJECT_SOURCE_DIR})
