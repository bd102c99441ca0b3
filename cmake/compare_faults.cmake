# SPDX-License-Identifier: MIT
# The fault build of another compiler (TOVRIN_COMPARE_COMPILER), for the
# test that both log the same calls: this same project configured again
# with that compiler, as a build folder of its own (compare-faults/ under
# this one), of which only tovrin_faults is built. So the clang
# configuration needs no other build folder.
include(ExternalProject)
# Under make, a make of its own that shares this build's jobs.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(compare_build_command $(MAKE) tovrin_faults)
else()
  set(compare_build_command ${CMAKE_COMMAND} --build <BINARY_DIR>
                            --target tovrin_faults)
endif()
set(compare_build ${PROJECT_BINARY_DIR}/compare-faults)
set(TOVRIN_COMPARE_FAULTS ${compare_build}/build/tests/tovrin_faults)
ExternalProject_Add(tovrin_compare_faults
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${compare_build}/build
  PREFIX ${compare_build}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TOVRIN_COMPARE_COMPILER}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DTOVRIN_WERROR=${TOVRIN_WERROR}
             -DTOVRIN_TESTS=ON -DTOVRIN_ALL_TESTS=OFF
             -DTOVRIN_DOS=OFF -DTOVRIN_WINDOWS=OFF
             -DTOVRIN_COMPARE_COMPILER= -DTOVRIN_COMPARE_FAULTS=
  BUILD_COMMAND ${compare_build_command}
  BUILD_BYPRODUCTS ${TOVRIN_COMPARE_FAULTS}
  # Every build asks the other build whether a source changed.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND "")
