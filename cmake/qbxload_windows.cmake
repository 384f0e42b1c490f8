# qbxload.exe, cross-built with MinGW-w64 as a part of the native build (a
# build of its own in windows/, from the same sources), so that the test
# command checks it under Wine. One native configuration builds it.
if(WIN32 OR QBX_SANITIZE OR QBX_M32)
  return()
endif()
find_program(QBX_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT QBX_MINGW_CXX)
  message(STATUS "qbxload.exe: no x86_64-w64-mingw32-g++-posix, not built")
  return()
endif()
include(ExternalProject)
set(QBXLOAD_EXE ${CMAKE_BINARY_DIR}/windows/bin/qbxload.exe CACHE INTERNAL "qbxload for Windows")
ExternalProject_Add(qbxload_windows
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target qbxload
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${QBXLOAD_EXE})
