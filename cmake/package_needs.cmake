# SPDX-License-Identifier: MIT
# Read by cpack for each generator as it starts (CPACK_PROJECT_CONFIG_FILE),
# so that the configuration and the build need none of these tools. The
# Debian package of the dynamic program takes its Depends from
# dpkg-shlibdeps, and CPack finds the programs to give it with file: where
# either is missing, CPack would build a package that names no library it
# needs, which installs where they are missing and fails there.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  cmake_policy(SET CMP0109 NEW)  # a program must be executable, as for CPack
  set(missing_tools "")
  foreach(tool dpkg-shlibdeps file)
    # The search CPack's own makes for them.
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing_tools ${tool})
    endif()
  endforeach()
  if(missing_tools)
    list(JOIN missing_tools " and " missing_text)
    message(FATAL_ERROR
      "The Debian package needs ${missing_text} to name the libraries it "
      "depends on: apt-get install dpkg-dev file, then run cpack again "
      "(no package is built without its Depends).")
  endif()
endif()
