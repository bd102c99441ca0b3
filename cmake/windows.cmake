# SPDX-License-Identifier: MIT
# tovrin.exe: the core and the Windows backend compiled by the mingw-w64
# cross compiler from Debian's packages, linked statically so that it needs
# no DLL beyond Windows' own. Built where that compiler is found.
find_program(TOVRIN_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix
                                    x86_64-w64-mingw32-g++)
if(NOT TOVRIN_MINGW_CXX)
  message(STATUS "mingw-w64 not found (apt-get install"
                 " g++-mingw-w64-x86-64-posix): tovrin.exe is not built")
  return()
endif()

list(TRANSFORM TOVRIN_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/
     OUTPUT_VARIABLE windows_sources)
list(APPEND windows_sources ${CMAKE_SOURCE_DIR}/platform/windows.cpp
     ${CMAKE_SOURCE_DIR}/platform/windows_main.cpp)
set(windows_flags -std=c++20 -O2 -Wall -Wextra ${TOVRIN_CORE_FLAGS}
    -D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -I${CMAKE_SOURCE_DIR})
if(TOVRIN_WERROR)
  list(APPEND windows_flags -Werror)
endif()
set(windows_headers)
foreach(folder platform run updates report textfile)
  file(GLOB headers ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  list(APPEND windows_headers ${headers})
endforeach()
set(TOVRIN_EXE ${CMAKE_BINARY_DIR}/tovrin.exe)
# A stamp stands for it as the target's dependency: CMake would take a
# dependency on a file named tovrin.exe for one on the target tovrin.
set(exe_stamp ${CMAKE_CURRENT_BINARY_DIR}/tovrin_exe.stamp)
add_custom_command(
  OUTPUT ${exe_stamp}
  BYPRODUCTS ${TOVRIN_EXE}
  COMMAND ${TOVRIN_MINGW_CXX} ${windows_flags} ${windows_sources}
          -static -s -o ${TOVRIN_EXE} -lshell32
  COMMAND ${CMAKE_COMMAND} -E touch ${exe_stamp}
  DEPENDS ${windows_sources} ${windows_headers}
  COMMAND_EXPAND_LISTS
  COMMENT "Building tovrin.exe")

# The Windows archive: the program, its manual and the licence, as text
# files with CR LF line ends.
set(windows_txt ${CMAKE_BINARY_DIR}/windows/TOVRIN.TXT)
set(windows_license ${CMAKE_BINARY_DIR}/windows/LICENSE.TXT)
set(TOVRIN_WIN_ZIP ${CMAKE_BINARY_DIR}/TOVRIN-WIN.ZIP)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/windows)
tovrin_text_file(${windows_txt} crlf ${CMAKE_SOURCE_DIR}/doc/TOVRIN-WIN.TXT)
tovrin_text_file(${windows_license} crlf ${CMAKE_SOURCE_DIR}/LICENSE)
add_custom_command(
  OUTPUT ${TOVRIN_WIN_ZIP}
  COMMAND ${CMAKE_COMMAND} -E copy ${TOVRIN_EXE} ${CMAKE_BINARY_DIR}/windows/
  COMMAND ${CMAKE_COMMAND} -E tar cf ${TOVRIN_WIN_ZIP} --format=zip
          tovrin.exe TOVRIN.TXT LICENSE.TXT
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/windows
  DEPENDS ${exe_stamp} ${windows_txt} ${windows_license}
  COMMENT "Packing TOVRIN-WIN.ZIP")
# One target for both, so that the program is built by one rule.
add_custom_target(tovrin_exe ALL DEPENDS ${exe_stamp} ${TOVRIN_WIN_ZIP})
