# What a user installs with `cmake --install BUILD [--prefix DIR]`, and the
# Debian packages built from it with `cpack -G DEB` in the build folder:
#
#   package qbxload  (component qbxload): bin/qbxload, its man page and bash
#                    completion, the udev rule, the README and docs
#   package qbxboot  (components board and kit): the board programs, the DOS
#                    programs that go onto a real board (with their ELF
#                    files for the debugger), and the kit users build their
#                    own programs with
#
# `cmake --build BUILD --target qbx_package` builds what the packages hold
# and nothing else (no tests, no benchmarks); cpack then packs it.
include(GNUInstallDirs)
# Packing installs what is built already (build first); it does not build
# the whole tree again on its way.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QBX_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/tools/debian)
set(QBX_PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)

# The maintainer named in the packages: the project's own identity from its
# history, unless the builder names another.
if(NOT QBX_PACKAGE_MAINTAINER)
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 "--format=%an <%ae>"
    OUTPUT_VARIABLE qbx_git_identity OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT qbx_git_identity MATCHES "^[^<]+ <[^@>]+@[^>]+>$")
    set(qbx_git_identity "qbxboot developers <qbxboot@users.noreply.invalid>")
  endif()
  set(QBX_PACKAGE_MAINTAINER "${qbx_git_identity}" CACHE STRING "Maintainer field of the Debian packages")
endif()

# ---- qbxload ------------------------------------------------------------------
install(TARGETS qbxload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qbxload)
# udev reads rules from /usr/lib/udev/rules.d (the package's prefix is /usr).
install(FILES ${CMAKE_SOURCE_DIR}/tools/udev/70-qbxboot.rules DESTINATION lib/udev/rules.d COMPONENT qbxload)
install(FILES ${CMAKE_SOURCE_DIR}/tools/qbxload/completion/qbxload.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qbxload COMPONENT qbxload)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/qbxload.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qbxload COMPONENT qbxload)

# The man page is made from qbxload's own --help and --version, so that it
# says what the program does (help2man).
find_program(QBX_HELP2MAN help2man)
find_program(QBX_GZIP gzip)
set(qbx_package_files)
if(QBX_HELP2MAN AND QBX_GZIP AND NOT CMAKE_CROSSCOMPILING)
  add_custom_command(OUTPUT ${QBX_PACKAGE_OUT}/qbxload.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QBX_PACKAGE_OUT}
    COMMAND ${QBX_HELP2MAN} --no-info --section=1 --source=qbxboot
      "--name=upload tool for the boot loader of the qbxboot controller board"
      --output=${QBX_PACKAGE_OUT}/qbxload.1 $<TARGET_FILE:qbxload>
    COMMAND ${QBX_GZIP} -9nf ${QBX_PACKAGE_OUT}/qbxload.1
    DEPENDS qbxload VERBATIM)
  list(APPEND qbx_package_files ${QBX_PACKAGE_OUT}/qbxload.1.gz)
  install(FILES ${QBX_PACKAGE_OUT}/qbxload.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qbxload OPTIONAL)
else()
  message(STATUS "help2man or gzip not found: no qbxload(1) man page (scripts/install-deps.sh installs them)")
endif()

# The Debian changelog and copyright of each package, in /usr/share/doc/PKG.
foreach(pkg qbxload qbxboot)
  set(PKG ${pkg})
  set(VERSION ${PROJECT_VERSION})
  set(MAINTAINER "${QBX_PACKAGE_MAINTAINER}")
  configure_file(${QBX_DEBIAN_DIR}/changelog.in ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian @ONLY)
  if(QBX_GZIP)
    add_custom_command(OUTPUT ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian.gz
      COMMAND ${QBX_GZIP} -9nkf ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian
      DEPENDS ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian VERBATIM)
    list(APPEND qbx_package_files ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian.gz)
  endif()
endforeach()
foreach(component qbxload board)
  set(pkg ${component})
  if(component STREQUAL board)
    set(pkg qbxboot)
  endif()
  install(FILES ${QBX_DEBIAN_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${component})
  install(FILES ${QBX_PACKAGE_OUT}/${pkg}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}
    COMPONENT ${component} OPTIONAL)
endforeach()

# ---- the board ----------------------------------------------------------------
set(qbx_board_targets qbxload)
set(qbx_man_qbxboot_gp "the boot loader on a virtual board, upload request on GPIO port 8 pin 0")
set(qbx_man_qbxboot_ri "the boot loader on a virtual board, upload request on the ring indicator at 0x2E8")
set(qbx_man_qbx-board-info "list what the firmware finds on a virtual board")
foreach(program qbxboot_gp qbxboot_ri qbx-board-info)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT board)
    list(APPEND qbx_board_targets ${program})
    # Their man pages from their own --help, as qbxload's.
    if(QBX_HELP2MAN AND QBX_GZIP)
      set(page ${QBX_PACKAGE_OUT}/man/${program}.1)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${QBX_PACKAGE_OUT}/man
        COMMAND ${QBX_HELP2MAN} --no-info --section=1 --source=qbxboot --version-string=${PROJECT_VERSION}
          "--name=${qbx_man_${program}}" --output=${page} $<TARGET_FILE:${program}>
        COMMAND ${QBX_GZIP} -9nf ${page}
        DEPENDS ${program} VERBATIM)
      list(APPEND qbx_package_files ${page}.gz)
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT board OPTIONAL)
    endif()
  endif()
endforeach()
# The DOS programs that go onto a real board (qbxboot_gp.exe or
# qbxboot_ri.exe as _qbxboot.exe, the examples as _zembrio.exe), made by the
# sub-build qbx_dos_programs into dos/, and the board's AUTOEXEC.BAT that
# starts the boot loader; the real-mode stub alone is no program.
if(TARGET qbx_dos_programs)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/dos/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qbxboot/dos COMPONENT board
    OPTIONAL FILES_MATCHING PATTERN "*.exe" PATTERN "AUTOEXEC.BAT" PATTERN "stub.exe" EXCLUDE)
  # Each one's linked ELF, with its debug information, for gdb against the
  # emulated CPU. Not beside the .exe: an ELF file has no place in
  # share/ (arch-dependent-file-in-usr-share), and an unstripped, static one
  # only under lib/debug/, where detached debug information lives; the
  # board program looks there for the ELF of a program in share/qbxboot/dos.
  # Installed as files, so nothing strips them.
  install(DIRECTORY ${CMAKE_BINARY_DIR}/dos/ DESTINATION lib/debug/qbxboot/dos COMPONENT board
    OPTIONAL FILES_MATCHING PATTERN "*.elf")
  list(APPEND qbx_board_targets qbx_dos_programs)
endif()

# The kit arrives as a finished install tree (cmake/install_kit.cmake), so
# cmake's own stripping of installed targets does not reach its host tool:
# strip it where the install strips (cpack, cmake --install --strip).
if(CMAKE_STRIP)
  install(CODE "
    set(tool \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qbx_mkexe\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${tool}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${tool}\")
    endif()" COMPONENT kit)
endif()

# The man page and changelogs come with every build, so that a plain
# `cmake --build` before cpack has them too; qbx_package builds what the
# packages need and nothing else.
add_custom_target(qbx_package_files ALL DEPENDS ${qbx_package_files})
add_custom_target(qbx_package)
add_dependencies(qbx_package qbx_package_files ${qbx_board_targets})

# ---- cpack --------------------------------------------------------------------
set(CPACK_PACKAGE_NAME qbxload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qbxboot")
set(CPACK_PACKAGE_CONTACT "${QBX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QBX_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: cpack would put it in front of
# every package's description, a second synopsis. Each description below
# is the synopsis line, then the long description.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# Every component that has install rules goes into one of the two packages:
# qbxload alone, everything else (board, kit, ...) into qbxboot.
get_cmake_property(qbx_components COMPONENTS)
set(CPACK_COMPONENTS_ALL ${qbx_components})
list(REMOVE_ITEM CPACK_COMPONENTS_ALL Unspecified)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} c)
  if(component STREQUAL qbxload)
    set(CPACK_COMPONENT_${c}_GROUP qbxload)
  else()
    set(CPACK_COMPONENT_${c}_GROUP qbxboot)
  endif()
endforeach()

set(CPACK_DEBIAN_QBXLOAD_PACKAGE_NAME qbxload)
set(CPACK_DEBIAN_QBXLOAD_DESCRIPTION
  "upload tool for the boot loader of the qbxboot controller board\nqbxload uploads user programs, files, boot loaders and BIOS images to the\nboard's boot loader over its USB serial port, and monitors what the user\nprogram sends. The udev rule keeps modem managers off the board's port and\ngives it to the user logged in at the seat.")
set(CPACK_DEBIAN_QBXLOAD_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# dpkg-deb wants the maintainer scripts under their own names.
file(COPY_FILE ${QBX_DEBIAN_DIR}/qbxload.postinst ${QBX_PACKAGE_OUT}/qbxload/postinst)
file(COPY_FILE ${QBX_DEBIAN_DIR}/qbxload.postrm ${QBX_PACKAGE_OUT}/qbxload/postrm)
set(CPACK_DEBIAN_QBXLOAD_PACKAGE_CONTROL_EXTRA "${QBX_PACKAGE_OUT}/qbxload/postinst;${QBX_PACKAGE_OUT}/qbxload/postrm")

set(CPACK_DEBIAN_QBXBOOT_PACKAGE_NAME qbxboot)
set(CPACK_DEBIAN_QBXBOOT_DESCRIPTION
  "boot loader, DOS programs and virtual board of the qbxboot controller board\nThe board's boot loader and example programs as DOS programs that go onto a\nreal board, the virtual board that runs them without one (with a GDB server\non its emulated CPU), and the kit to build user programs for the board.")
set(CPACK_DEBIAN_QBXBOOT_PACKAGE_RECOMMENDS qbxload)
include(CPack)
