# SPDX-License-Identifier: MIT
# TOVRIN.COM: the core and the DOS backend compiled by GCC as 16-bit
# real-mode code, linked by GNU ld into a flat image. GCC alone: the size
# budget, the stack reserve and the memory figures of the manuals are
# measured on its output. Where the build's compiler is another (clang),
# the g++ beside it compiles the DOS program.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TOVRIN_DOS_CXX ${CMAKE_CXX_COMPILER})
else()
  find_program(TOVRIN_DOS_CXX NAMES g++ g++-14 g++-13 g++-12)
endif()
find_program(TOVRIN_DOS_LD NAMES ld.bfd ld)
find_program(TOVRIN_OBJCOPY NAMES objcopy)
if(NOT TOVRIN_DOS_CXX OR NOT TOVRIN_DOS_LD OR NOT TOVRIN_OBJCOPY)
  message(WARNING "g++ or binutils not found (apt-get install g++ binutils):"
                  " TOVRIN.COM is built with GCC only, and is not built")
  return()
endif()

# The DOS backend's rooms and its entry point (the map is in
# platform/dos/dos.h); the test builds add a room of their own each.
set(TOVRIN_DOS_SOURCES
    platform/dos/start.S
    platform/dos/main.cpp
    platform/dos/start.cpp
    platform/dos/files.cpp
    platform/dos/names.cpp
    platform/dos/parameter_file.cpp
    platform/dos/workfile.cpp
    platform/dos/io.cpp
    platform/dos/room.cpp
    platform/dos/storage.cpp
    platform/dos/compiler_support.cpp)
set(TOVRIN_DOS_TEST_ROOMS
    TOVRIN_FAULT_BUILD platform/dos/faults.cpp
    TOVRIN_STACK_PROBE platform/dos/probe.cpp)

set(TOVRIN_DOS_FLAGS
    -std=c++20 ${TOVRIN_WARNING_FLAGS} ${TOVRIN_CORE_FLAGS} -DNDEBUG
    -m16 -march=i386 -Os -ffreestanding -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics
    -mno-sse -mno-mmx -msoft-float -mregparm=3 -mpreferred-stack-boundary=2
    -ffunction-sections -fdata-sections -malign-data=abi)

# A DOS program named file (in the build folder) from the core and the DOS
# backend, compiled with the given definitions (a test build's definition
# brings its own room): one target that holds every rule of its objects and
# its image.
function(tovrin_dos_program target file)
  set(objects)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
  file(MAKE_DIRECTORY ${folder})
  list(TRANSFORM ARGN PREPEND -D OUTPUT_VARIABLE definitions)
  set(sources ${TOVRIN_CORE_SOURCES} ${TOVRIN_DOS_SOURCES})
  set(rooms ${TOVRIN_DOS_TEST_ROOMS})
  while(rooms)
    list(POP_FRONT rooms definition room)
    if(definition IN_LIST ARGN)
      list(APPEND sources ${room})
    endif()
  endwhile()
  foreach(source IN LISTS sources)
    string(REPLACE "/" "_" name ${source})
    set(object ${folder}/${name}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${TOVRIN_DOS_CXX} ${TOVRIN_DOS_FLAGS} -DTOVRIN_HOST_DOS
              ${definitions} -I${PROJECT_SOURCE_DIR} -MD -MF ${object}.d
              -c ${PROJECT_SOURCE_DIR}/${source} -o ${object}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      DEPFILE ${object}.d
      COMMAND_EXPAND_LISTS
      COMMENT "Compiling ${source} for ${file}")
    list(APPEND objects ${object})
  endforeach()
  set(output ${CMAKE_BINARY_DIR}/${file})
  set(linked ${folder}/${target}.elf)
  add_custom_command(
    OUTPUT ${output}
    BYPRODUCTS ${linked}
    COMMAND ${TOVRIN_DOS_LD} -m elf_i386 -T ${PROJECT_SOURCE_DIR}/platform/dos/com.ld
            --gc-sections --no-warn-rwx-segments -o ${linked} ${objects}
    COMMAND ${TOVRIN_OBJCOPY} -O binary ${linked} ${output}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/platform/dos/com.ld
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${file}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

tovrin_dos_program(tovrin_com TOVRIN.COM
                   TOVRIN_STACK_RESERVE=${TOVRIN_STACK_RESERVE})
set(TOVRIN_COM ${CMAKE_BINARY_DIR}/TOVRIN.COM)
