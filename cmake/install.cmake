# Installation, the Debian package, and the DOS distribution archive.
include(GNUInstallDirs)
install(TARGETS tovrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/tovrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(TOVRIN_MANDOC mandoc)
if(TOVRIN_DOS)
  install(FILES ${TOVRIN_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrin/dos)
  if(TOVRIN_MANDOC)
    set(TOVRIN_TXT ${CMAKE_BINARY_DIR}/TOVRIN.TXT)
    set(TOVRIN_ZIP ${CMAKE_BINARY_DIR}/TOVRIN.ZIP)
    add_custom_command(
      OUTPUT ${TOVRIN_TXT}
      COMMAND ${CMAKE_COMMAND} -DMANDOC=${TOVRIN_MANDOC}
              -DPAGE=${CMAKE_SOURCE_DIR}/doc/tovrin.1 -DOUTPUT=${TOVRIN_TXT}
              -P ${CMAKE_SOURCE_DIR}/cmake/dos_manual.cmake
      DEPENDS doc/tovrin.1 cmake/dos_manual.cmake
      COMMENT "Rendering TOVRIN.TXT")
    add_custom_command(
      OUTPUT ${TOVRIN_ZIP}
      COMMAND ${CMAKE_COMMAND} -E tar cf ${TOVRIN_ZIP} --format=zip
              TOVRIN.COM TOVRIN.TXT
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DEPENDS ${TOVRIN_COM} ${TOVRIN_TXT}
      COMMENT "Packing TOVRIN.ZIP")
    add_custom_target(tovrin_dos_archive ALL DEPENDS ${TOVRIN_ZIP})
    install(FILES ${TOVRIN_TXT} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrin/dos)
  else()
    message(WARNING "mandoc not found: TOVRIN.TXT and TOVRIN.ZIP are not built")
  endif()
endif()

set(CPACK_PACKAGE_NAME tovrin)
set(CPACK_PACKAGE_VENDOR "tovrin")
set(CPACK_PACKAGE_CONTACT "tovrin maintainers <maintainers@tovrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bring a DOS text parameter file up to date from an update file")
set(CPACK_PACKAGE_DESCRIPTION
    "tovrin rewrites a DOS text parameter file (CONFIG.SYS, AUTOEXEC.BAT,\
 .INI) in place from an update file, line by line and exact to the byte,\
 with the MS-DOS text conventions. The package also carries TOVRIN.COM, the\
 same program for MS-DOS.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
if(NOT TOVRIN_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # a static program needs nothing
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
