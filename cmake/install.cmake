# SPDX-License-Identifier: MIT
# Installation, the Debian package, and the DOS distribution archive.
include(GNUInstallDirs)
find_program(TOVRIN_GZIP gzip REQUIRED)
set(text_file ${PROJECT_SOURCE_DIR}/cmake/text_file.cmake)

# A file made from a source file by cmake/text_file.cmake in a MODE.
function(tovrin_text_file output mode input)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DINPUT=${input}
            -DOUTPUT=${output} -DGZIP=${TOVRIN_GZIP}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/copyright.in
            -P ${text_file}
    DEPENDS ${input} ${text_file} ${PROJECT_SOURCE_DIR}/cmake/copyright.in
    COMMENT "Making ${output}")
endfunction()

set(shipped ${CMAKE_BINARY_DIR}/shipped)
file(MAKE_DIRECTORY ${shipped})
tovrin_text_file(${shipped}/tovrin.1.gz gzip ${PROJECT_SOURCE_DIR}/doc/tovrin.1)
tovrin_text_file(${shipped}/changelog.gz gzip ${PROJECT_SOURCE_DIR}/ChangeLog)
tovrin_text_file(${shipped}/copyright dep5 ${PROJECT_SOURCE_DIR}/LICENSE)
set(docs ${shipped}/tovrin.1.gz ${shipped}/changelog.gz ${shipped}/copyright)

install(TARGETS tovrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Nothing but the program's own sections: the compilers' notes go.
find_program(TOVRIN_OBJCOPY_HOST NAMES objcopy)
if(TOVRIN_OBJCOPY_HOST)
  install(CODE "execute_process(COMMAND ${TOVRIN_OBJCOPY_HOST}
    --remove-section=.comment --remove-section=.note
    \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tovrin)")
endif()
install(FILES ${shipped}/tovrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${shipped}/changelog.gz ${shipped}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(tovrin_docs ALL DEPENDS ${docs})

if(TOVRIN_COM)
  # The DOS archive, laid out as a FreeDOS package (FDIMPLES and FDINST
  # install it; elsewhere it unzips with its folders): the description in
  # APPINFO, the program in BIN, the manual and the licence in DOC\TOVRIN,
  # as text files with CR LF line ends. TOVRIN.COM is made by the target
  # tovrin_com only.
  set(dos_package ${CMAKE_BINARY_DIR}/dos-package)
  set(dos_doc ${dos_package}/DOC/TOVRIN)
  file(MAKE_DIRECTORY ${dos_package}/APPINFO ${dos_package}/BIN ${dos_doc})
  set(TOVRIN_TXT ${dos_doc}/TOVRIN.TXT)
  set(LICENSE_TXT ${dos_doc}/LICENSE.TXT)
  set(TOVRIN_LSM ${dos_package}/APPINFO/TOVRIN.LSM)
  set(TOVRIN_ZIP ${CMAKE_BINARY_DIR}/TOVRIN.ZIP)
  # The LSM's entry date is the release's, from the change log.
  file(STRINGS ${PROJECT_SOURCE_DIR}/ChangeLog release_line REGEX "^ -- "
       LIMIT_COUNT 1)
  string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])"
         release_date "${release_line}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months "${CMAKE_MATCH_2}" month)
  math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
  string(LENGTH "${CMAKE_MATCH_1}" day_digits)
  set(day "${CMAKE_MATCH_1}")
  if(day_digits EQUAL 1)
    set(day "0${day}")
  endif()
  if(month LESS 10)
    set(month "0${month}")
  endif()
  set(TOVRIN_RELEASE_DATE "${CMAKE_MATCH_3}-${month}-${day}")
  configure_file(${PROJECT_SOURCE_DIR}/doc/TOVRIN.LSM.in
                 ${CMAKE_BINARY_DIR}/TOVRIN.LSM @ONLY)
  tovrin_text_file(${TOVRIN_LSM} crlf ${CMAKE_BINARY_DIR}/TOVRIN.LSM)
  tovrin_text_file(${TOVRIN_TXT} crlf ${PROJECT_SOURCE_DIR}/doc/TOVRIN.TXT)
  tovrin_text_file(${LICENSE_TXT} crlf ${PROJECT_SOURCE_DIR}/LICENSE)
  add_custom_command(
    OUTPUT ${TOVRIN_ZIP}
    COMMAND ${CMAKE_COMMAND} -E copy ${TOVRIN_COM} ${dos_package}/BIN/TOVRIN.COM
    COMMAND ${CMAKE_COMMAND} -E rm -f ${TOVRIN_ZIP}
    # The folders as entries of their own, as a package's zip has them.
    COMMAND ${CMAKE_COMMAND} -E tar cf ${TOVRIN_ZIP} --format=zip
            APPINFO BIN DOC
    WORKING_DIRECTORY ${dos_package}
    DEPENDS ${TOVRIN_COM} ${TOVRIN_LSM} ${TOVRIN_TXT} ${LICENSE_TXT}
    COMMENT "Packing TOVRIN.ZIP")
  add_custom_target(tovrin_dos_archive ALL DEPENDS ${TOVRIN_ZIP})
  add_dependencies(tovrin_dos_archive tovrin_com)
  install(FILES ${TOVRIN_COM} ${TOVRIN_ZIP}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrin/dos)
  install(FILES ${TOVRIN_TXT} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME tovrin)
set(CPACK_PACKAGE_VENDOR "tovrin")
set(CPACK_PACKAGE_CONTACT "tovrin developers <maintainers@tovrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "update DOS text parameter files such as CONFIG.SYS in place")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tovrin brings a DOS text parameter file (a CONFIG.SYS, an AUTOEXEC.BAT,
an .INI file) up to date from an update file. Each update line replaces
the first line not yet replaced that begins with the same two characters,
letters compared without regard to case; the other updates are added at
the end. The file is rewritten in place through a workfile, exact to the
byte, with the MS-DOS text conventions (CR LF line ends, Ctrl-Z ending the
text), and at every moment one complete copy of the text is on the disk.
.
The package also carries TOVRIN.COM, the same program for MS-DOS, and its
manual for DOS users, for machines and disk images that run DOS.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
if(NOT TOVRIN_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # a static program needs nothing
endif()
# The tools that step needs are checked when cpack runs, not here.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_needs.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
