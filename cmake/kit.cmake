# The kit users build their own programs with, installed by the DOS build
# (component kit): the library's public headers, platform.h, the runtime's
# C headers, the library and runtime as one archive, the program entry
# (crt0), the linker script, the real-mode stub, qbx_mkexe, the CMake
# package (find_package(qbxboot), qbx_add_dos_program) and the template.
# The native build installs the same files from its DOS sub-build.
include(GNUInstallDirs)
set(QBX_KIT_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/qbxboot)
set(QBX_KIT_DOS_DIR lib/qbxboot/dos)      # i386 images, whatever the host's multiarch folder
set(QBX_KIT_CMAKE_DIR lib/cmake/qbxboot)  # where find_package looks under a prefix

# One archive of every module of lib/ and the runtime with the platform
# layer: a program links it without caring for the modules' order.
set(QBX_KIT_MODULES qbx_common qbx_queue qbx_io qbx_irq qbx_kavrin qbx_usb_desc qbx_usb qbx_uart qbx_can qbx_com
    qbx_dos_platform)
set(QBX_KIT_ARCHIVE ${CMAKE_BINARY_DIR}/kit/libqbxboot.a)
set(archives "")
foreach(module ${QBX_KIT_MODULES})
  string(APPEND archives "$<TARGET_FILE:${module}>|")
endforeach()
add_custom_command(OUTPUT ${QBX_KIT_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/kit
  COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DOUT=${QBX_KIT_ARCHIVE} "-DLIBS=${archives}"
    -P ${CMAKE_SOURCE_DIR}/cmake/kit/merge_archives.cmake
  DEPENDS ${QBX_KIT_MODULES} ${CMAKE_SOURCE_DIR}/cmake/kit/merge_archives.cmake
  COMMENT "The kit's library libqbxboot.a"
  VERBATIM)
add_custom_target(qbx_kit_archive ALL DEPENDS ${QBX_KIT_ARCHIVE})

file(GLOB QBX_LIB_HEADERS ${CMAKE_SOURCE_DIR}/lib/*.h)
install(FILES ${QBX_LIB_HEADERS} ${CMAKE_SOURCE_DIR}/platform/platform.h
  DESTINATION ${QBX_KIT_INCLUDE_DIR} COMPONENT kit)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/dos/include/ DESTINATION ${QBX_KIT_INCLUDE_DIR}/dos COMPONENT kit
  FILES_MATCHING PATTERN "*.h")
install(FILES ${QBX_KIT_ARCHIVE} ${CMAKE_SOURCE_DIR}/platform/dos/image.ld ${QBX_DOS_STUB}
  DESTINATION ${QBX_KIT_DOS_DIR} COMPONENT kit)
install(FILES $<TARGET_OBJECTS:qbx_dos_crt0> DESTINATION ${QBX_KIT_DOS_DIR} RENAME crt0.o COMPONENT kit)
install(TARGETS qbx_mkexe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/kit/qbxbootConfig.cmake ${CMAKE_SOURCE_DIR}/cmake/kit/qbxbootConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/platform/dos/check_image.cmake ${CMAKE_SOURCE_DIR}/platform/dos/size_report.cmake
  DESTINATION ${QBX_KIT_CMAKE_DIR} COMPONENT kit)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/cmake/kit/template/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qbxboot/template
  COMPONENT kit)
