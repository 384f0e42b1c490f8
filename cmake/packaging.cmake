# What a user installs with `cmake --install BUILD [--prefix DIR]`, and the
# Debian package of qbxload built from it with `cpack -G DEB` in the build
# folder.
#
#   component qbxload: bin/qbxload, the udev rule, the README  (the .deb)
#   component board:   the board programs and, once they are built, the DOS
#                      programs that go onto a real board
include(GNUInstallDirs)
# Packing installs what is built already (build first); it does not build
# the whole tree again on its way.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS qbxload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qbxload)
# udev reads rules from /usr/lib/udev/rules.d (the package's prefix is /usr).
install(FILES ${CMAKE_SOURCE_DIR}/tools/udev/99-qbxboot.rules DESTINATION lib/udev/rules.d COMPONENT qbxload)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qbxload COMPONENT qbxload)

foreach(program qbxboot_gp qbxboot_ri qbx-board-info)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)
  endif()
endforeach()
# The DOS programs that go onto a real board (qbxboot_gp.exe or
# qbxboot_ri.exe as _qbxboot.exe, the examples as _zembrio.exe), made by the
# sub-build qbx_dos_programs into dos/; the real-mode stub alone is no program.
if(TARGET qbx_dos_programs)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/dos/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qbxboot/dos COMPONENT board
    OPTIONAL FILES_MATCHING PATTERN "*.exe" PATTERN "stub.exe" EXCLUDE)
endif()

set(CPACK_PACKAGE_NAME qbxload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qbxboot")
set(CPACK_PACKAGE_CONTACT "qbxboot developers <qbxboot@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload tool for the boot loader of the qbxboot controller board")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL qbxload)
set(CPACK_DEBIAN_QBXLOAD_PACKAGE_NAME qbxload)
set(CPACK_DEBIAN_QBXLOAD_DESCRIPTION
  "upload tool for the boot loader of the qbxboot controller board\n qbxload uploads user programs, files, boot loaders and BIOS images to the\n board's boot loader over its USB serial port, and monitors what the user\n program sends. The udev rule keeps modem managers off the board's port.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
include(CPack)
