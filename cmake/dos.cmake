# TOVRIN.COM: the core and the DOS backend compiled by this machine's own
# compiler as 16-bit real-mode code, linked by GNU ld into a flat image.
find_program(TOVRIN_DOS_LD NAMES ld.bfd ld REQUIRED)

add_library(tovrin_dos_objects OBJECT ${TOVRIN_CORE_SOURCES} platform/dos.cpp)
target_include_directories(tovrin_dos_objects PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tovrin_dos_objects PRIVATE
    ${TOVRIN_CORE_FLAGS}
    -m16 -march=i386 -Os -ffreestanding -fno-pic -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics
    -mno-sse -mno-mmx -msoft-float -mregparm=3 -mpreferred-stack-boundary=2
    -ffunction-sections -fdata-sections)

set(TOVRIN_COM ${CMAKE_BINARY_DIR}/TOVRIN.COM)
add_custom_command(
  OUTPUT ${TOVRIN_COM}
  COMMAND ${TOVRIN_DOS_LD} -m elf_i386 -T ${CMAKE_SOURCE_DIR}/platform/dos.ld
          --gc-sections -o ${TOVRIN_COM} $<TARGET_OBJECTS:tovrin_dos_objects>
  DEPENDS tovrin_dos_objects $<TARGET_OBJECTS:tovrin_dos_objects>
          ${CMAKE_SOURCE_DIR}/platform/dos.ld
  COMMAND_EXPAND_LISTS
  COMMENT "Linking TOVRIN.COM")
add_custom_target(tovrin_com ALL DEPENDS ${TOVRIN_COM})
