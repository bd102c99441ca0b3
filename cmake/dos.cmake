# SPDX-License-Identifier: MIT
# TOVRIN.COM: the core and the DOS backend compiled by this machine's own
# compiler as 16-bit real-mode code, linked by GNU ld into a flat image.
find_program(TOVRIN_DOS_LD NAMES ld.bfd ld REQUIRED)
find_program(TOVRIN_OBJCOPY NAMES objcopy REQUIRED)

# A DOS program named file (in the build folder) from the core and the DOS
# backend, compiled with the given definitions.
function(tovrin_dos_program target file)
  list(TRANSFORM TOVRIN_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/
       OUTPUT_VARIABLE sources)
  add_library(${target}_objects OBJECT ${sources}
                                       ${CMAKE_SOURCE_DIR}/platform/dos.cpp)
  target_include_directories(${target}_objects PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target}_objects PRIVATE TOVRIN_HOST_DOS ${ARGN})
  target_compile_options(${target}_objects PRIVATE
      ${TOVRIN_CORE_FLAGS}
      -m16 -march=i386 -Os -ffreestanding -fno-pic -fno-stack-protector
      -fno-asynchronous-unwind-tables -fno-threadsafe-statics
      -mno-sse -mno-mmx -msoft-float -mregparm=3 -mpreferred-stack-boundary=2
      -ffunction-sections -fdata-sections)
  set(output ${CMAKE_BINARY_DIR}/${file})
  set(linked ${CMAKE_CURRENT_BINARY_DIR}/${target}.elf)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${TOVRIN_DOS_LD} -m elf_i386 -T ${CMAKE_SOURCE_DIR}/platform/dos.ld
            --gc-sections --no-warn-rwx-segments -o ${linked}
            $<TARGET_OBJECTS:${target}_objects>
    COMMAND ${TOVRIN_OBJCOPY} -O binary ${linked} ${output}
    DEPENDS ${target}_objects $<TARGET_OBJECTS:${target}_objects>
            ${CMAKE_SOURCE_DIR}/platform/dos.ld
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${file}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# The stack the program keeps below the top of its memory: the deepest
# stack of any run, as the stack probe build measures it, and room to spare.
set(TOVRIN_STACK_RESERVE 1024)
tovrin_dos_program(tovrin_com TOVRIN.COM
                   TOVRIN_STACK_RESERVE=${TOVRIN_STACK_RESERVE})
set(TOVRIN_COM ${CMAKE_BINARY_DIR}/TOVRIN.COM)
