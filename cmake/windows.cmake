# SPDX-License-Identifier: MIT
# tovrin.exe: this same project built again for Windows, as a build folder
# of its own (windows/ under this one) with the toolchain file
# cmake/mingw-w64.cmake, driven from this build so that it makes the
# program and its archive. Built where Debian's cross compiler is found.
find_program(TOVRIN_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix
                                    x86_64-w64-mingw32-g++)
if(NOT TOVRIN_MINGW_CXX)
  message(STATUS "mingw-w64 not found (apt-get install"
                 " g++-mingw-w64-x86-64-posix): tovrin.exe is not built;"
                 " a build after it is installed configures again")
  # Installing it changes the folders of PATH, which the configuration
  # then depends on: the next build configures again and finds it.
  set(path_folders $ENV{PATH})
  string(REPLACE ":" ";" path_folders "${path_folders}")
  foreach(folder IN LISTS path_folders)
    if(IS_ABSOLUTE "${folder}" AND IS_DIRECTORY "${folder}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder})
    endif()
  endforeach()
  return()
endif()

include(ExternalProject)
set(TOVRIN_EXE ${CMAKE_BINARY_DIR}/tovrin.exe)
set(windows_build ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(tovrin_exe
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${windows_build}/build
  PREFIX ${windows_build}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
             -DCMAKE_CXX_COMPILER=${TOVRIN_MINGW_CXX}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${CMAKE_BINARY_DIR}
             -DTOVRIN_WERROR=${TOVRIN_WERROR}
             -DTOVRIN_TESTS=OFF -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF
  BUILD_BYPRODUCTS ${TOVRIN_EXE}
  # Every build asks the Windows build whether a source changed.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND "")

# The Windows archive: the program, its manual (under its own name, so
# that it can share a folder with the DOS archive) and the licence, as
# text files with CR LF line ends.
set(windows_txt ${windows_build}/TOVRINW.TXT)
set(windows_license ${windows_build}/LICENSE.TXT)
set(TOVRIN_WIN_ZIP ${CMAKE_BINARY_DIR}/TOVRIN-WIN.ZIP)
file(MAKE_DIRECTORY ${windows_build})
tovrin_text_file(${windows_txt} crlf ${PROJECT_SOURCE_DIR}/doc/TOVRIN-WIN.TXT)
tovrin_text_file(${windows_license} crlf ${PROJECT_SOURCE_DIR}/LICENSE)
# The archive depends on a copy of the program in the folder it is packed
# from, renewed on every build where the program changed: CMake reads a
# dependency on a file named tovrin.exe in the folder of this build's
# target tovrin (the POSIX program) as one on that target, so that a new
# tovrin.exe there would not count.
set(windows_exe ${windows_build}/tovrin.exe)
add_custom_target(tovrin_exe_copy
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVRIN_EXE} ${windows_exe}
  BYPRODUCTS ${windows_exe})
add_dependencies(tovrin_exe_copy tovrin_exe)
add_custom_command(
  OUTPUT ${TOVRIN_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${TOVRIN_WIN_ZIP} --format=zip
          tovrin.exe TOVRINW.TXT LICENSE.TXT
  WORKING_DIRECTORY ${windows_build}
  DEPENDS ${windows_exe} ${windows_txt} ${windows_license}
  COMMENT "Packing TOVRIN-WIN.ZIP")
add_custom_target(tovrin_win_archive ALL DEPENDS ${TOVRIN_WIN_ZIP})
add_dependencies(tovrin_win_archive tovrin_exe_copy)
