# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
# The -posix compilers: std::thread needs their threading model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QBX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QBX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QBX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QBX_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QBX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
