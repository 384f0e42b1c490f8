# The kit for users' programs (component kit) in this tree's install: the
# DOS sub-build (platform/CMakeLists.txt) installs it into dos-kit/ as it
# builds, and it is copied from there as it is, so that one `cmake --install`
# (and cpack) gives the board programs, the DOS programs and the kit
# together. Its objects are built only in the DOS configuration, where no
# flag of this tree reaches them.
if(TARGET qbx_dos_programs)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/dos-kit/ DESTINATION . COMPONENT kit USE_SOURCE_PERMISSIONS)
endif()
