# The qbxboot kit: builds programs for the board (DOS programs under a DPMI
# host) against the installed hardware library.
#
#   find_package(qbxboot REQUIRED)
#   qbx_add_dos_program(myprog main.cpp other.cpp)
#
# makes myprog.exe (what goes onto the board, e.g. with `qbxload run`) and
# myprog.elf beside it (the same image with its symbols and debug
# information), checks the image and reports its sizes. The program's main
# is an ordinary `int main(int argc, char** argv)`; the C library functions
# it may call are those declared in the kit's stdio.h, stdlib.h, string.h and
# ctype.h (include/qbxboot/dos/), nothing else.

# This file lives in <prefix>/lib/cmake/qbxboot.
get_filename_component(QBXBOOT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(QBXBOOT_INCLUDE_DIR ${QBXBOOT_PREFIX}/include/qbxboot)
set(QBXBOOT_DOS_DIR ${QBXBOOT_PREFIX}/lib/qbxboot/dos)
set(QBXBOOT_DOS_PROGRAMS_DIR ${QBXBOOT_PREFIX}/share/qbxboot/dos)
set(_qbx_kit_dir ${CMAKE_CURRENT_LIST_DIR})

set(qbxboot_FOUND TRUE)
foreach(file ${QBXBOOT_DOS_DIR}/libqbxboot.a ${QBXBOOT_DOS_DIR}/crt0.o ${QBXBOOT_DOS_DIR}/image.ld
             ${QBXBOOT_DOS_DIR}/stub.exe ${QBXBOOT_INCLUDE_DIR}/common.h ${QBXBOOT_INCLUDE_DIR}/dos/stdio.h)
  if(NOT EXISTS ${file})
    set(qbxboot_FOUND FALSE)
    set(qbxboot_NOT_FOUND_MESSAGE "the qbxboot kit in ${QBXBOOT_PREFIX} is incomplete: ${file} is missing")
    return()
  endif()
endforeach()
find_program(QBX_MKEXE qbx_mkexe HINTS ${QBXBOOT_PREFIX}/bin NO_DEFAULT_PATH)
if(NOT QBX_MKEXE)
  set(qbxboot_FOUND FALSE)
  set(qbxboot_NOT_FOUND_MESSAGE "the qbxboot kit in ${QBXBOOT_PREFIX} has no bin/qbx_mkexe")
  return()
endif()

# The images are compiled by GNU gcc/g++ for i386 without the host's C
# library or headers: only the compiler's own freestanding ones.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LOADED AND NOT CMAKE_${lang}_COMPILER_ID STREQUAL "GNU")
    set(qbxboot_FOUND FALSE)
    set(qbxboot_NOT_FOUND_MESSAGE
        "the board's programs are built with GNU gcc/g++; this project's ${lang} compiler is ${CMAKE_${lang}_COMPILER_ID} (configure with CC=gcc CXX=g++)")
    return()
  endif()
endforeach()
if(NOT CMAKE_CXX_COMPILER_LOADED)
  set(qbxboot_FOUND FALSE)
  set(qbxboot_NOT_FOUND_MESSAGE "qbxboot needs a project with the CXX language enabled")
  return()
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE _qbx_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(QBX_OBJCOPY NAMES objcopy HINTS ${CMAKE_OBJCOPY})
find_program(QBX_NM NAMES nm HINTS ${CMAKE_NM})
find_program(QBX_READELF NAMES readelf)

if(NOT TARGET qbxboot::dos_flags)
  add_library(qbxboot::dos_flags INTERFACE IMPORTED)
  set_target_properties(qbxboot::dos_flags PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS QBX_DOS
    INTERFACE_COMPILE_OPTIONS
      "-m32;-march=i586;-ffreestanding;-fno-pic;-fno-pie;-fno-stack-protector;-fno-asynchronous-unwind-tables;-fno-unwind-tables;-fno-delete-null-pointer-checks;-fno-jump-tables;$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>;-nostdinc;-isystem;${_qbx_gcc_include}"
    INTERFACE_INCLUDE_DIRECTORIES "${QBXBOOT_INCLUDE_DIR}/dos;${QBXBOOT_INCLUDE_DIR}")
endif()

# qbx_add_dos_program(NAME SOURCES...): NAME.exe and NAME.elf (with NAME.map)
# in the current binary folder; target NAME.
function(qbx_add_dos_program name)
  if(NOT ARGN)
    message(FATAL_ERROR "qbx_add_dos_program(${name}): no sources")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  add_executable(${name} ${QBXBOOT_DOS_DIR}/crt0.o ${ARGN})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name} SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${dir}
    CXX_STANDARD 17 CXX_EXTENSIONS OFF
    LINK_DEPENDS "${QBXBOOT_DOS_DIR}/image.ld;${QBXBOOT_DOS_DIR}/libqbxboot.a")
  target_link_libraries(${name} PRIVATE qbxboot::dos_flags ${QBXBOOT_DOS_DIR}/libqbxboot.a)
  # NAME.elf is the debugger's view of the program whatever the build type;
  # the .exe carries no debug information either way.
  target_compile_options(${name} PRIVATE -g)
  target_link_options(${name} PRIVATE
    -m32 -nostdlib -static -no-pie
    -Wl,-T,${QBXBOOT_DOS_DIR}/image.ld -Wl,-Map,${dir}/${name}.map -Wl,--orphan-handling=error
    -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DELF=${dir}/${name}.elf -DMAP=${dir}/${name}.map -DNM=${QBX_NM}
      -DWORKDIR=${dir} -DKIT=${QBXBOOT_DOS_DIR} -P ${_qbx_kit_dir}/check_image.cmake
    COMMAND ${QBX_OBJCOPY} -O binary ${dir}/${name}.elf ${dir}/${name}.img
    COMMAND ${CMAKE_COMMAND} -DELF=${dir}/${name}.elf -DNAME=${name}.exe -DREADELF=${QBX_READELF}
      -P ${_qbx_kit_dir}/size_report.cmake
    COMMAND ${QBX_MKEXE} join ${QBXBOOT_DOS_DIR}/stub.exe ${dir}/${name}.img ${dir}/${name}.exe
    COMMAND ${QBX_MKEXE} check ${dir}/${name}.exe
    BYPRODUCTS ${dir}/${name}.img ${dir}/${name}.exe ${dir}/${name}.map
    COMMENT "DOS program ${name}.exe"
    VERBATIM)
endfunction()
