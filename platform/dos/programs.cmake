# The DOS programs: the two boot loaders (each installed on the board as
# _qbxboot.exe) and the example user programs (each uploaded as
# _zembrio.exe). Included by the top level in the DOS build, after lib/
# and boot/.

set(QBX_DOS_DIR ${CMAKE_SOURCE_DIR}/platform/dos)
set(QBX_DOS_WORK_DIR ${CMAKE_BINARY_DIR}/dos-images)  # ELF, map and flat image of each program
file(MAKE_DIRECTORY ${QBX_DOS_WORK_DIR})

# The stub every program starts with (platform/dos/stub).
if(TARGET qbx_dos_stub)
  set(QBX_DOS_STUB_FILE ${QBX_DOS_STUB})  # where platform/dos/stub puts it
  set(QBX_DOS_STUB_TARGET qbx_dos_stub)
else()
  set(QBX_DOS_STUB_FILE "")
  message(STATUS "DOS programs: no real-mode stub (platform/dos/stub); the images are built, the .exe files are not")
endif()

add_custom_target(qbx_dos_programs ALL)
set(QBX_DOS_PROGRAMS "")

# qbx_dos_image(NAME DIR SOURCES ... LIBS ...): the linked image NAME.elf
# with its map NAME.map in DIR, target NAME_image.
function(qbx_dos_image name dir)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_image $<TARGET_OBJECTS:qbx_dos_crt0> ${A_SOURCES})
  set_target_properties(${name}_image PROPERTIES
    OUTPUT_NAME ${name} SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${dir}
    CXX_STANDARD 17 LINK_DEPENDS ${QBX_DOS_DIR}/image.ld)
  target_link_libraries(${name}_image PRIVATE qbx_dos_flags ${A_LIBS} qbx_dos_platform)
  target_link_options(${name}_image PRIVATE
    -m32 -nostdlib -static -no-pie
    -Wl,-T,${QBX_DOS_DIR}/image.ld -Wl,-Map,${dir}/${name}.map -Wl,--orphan-handling=error
    -Wl,--build-id=none -Wl,-z,noexecstack
    # One block of memory holds code and data alike, as the DPMI host gives it.
    -Wl,--no-warn-rwx-segments)
endfunction()

# qbx_dos_program(NAME SOURCES ... LIBS ...): NAME.exe in QBX_DOS_OUTPUT_DIR.
# The image is linked as NAME.elf (with NAME.map) in QBX_DOS_WORK_DIR,
# flattened to NAME.img and joined with the stub; the build prints the
# image's code, data and BSS sizes. NAME.elf, with its debug information,
# is also kept beside NAME.exe for the debugger: its addresses are the
# program's offsets on the board.
function(qbx_dos_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(elf ${QBX_DOS_WORK_DIR}/${name}.elf)
  set(img ${QBX_DOS_WORK_DIR}/${name}.img)
  qbx_dos_image(${name} ${QBX_DOS_WORK_DIR} SOURCES ${A_SOURCES} LIBS ${A_LIBS})
  add_custom_command(TARGET ${name}_image POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${img}
    COMMAND ${CMAKE_COMMAND} -DELF=${elf} -DNAME=${name}.exe -P ${QBX_DOS_DIR}/size_report.cmake
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${elf} ${QBX_DOS_OUTPUT_DIR}/${name}.elf
    VERBATIM)
  if(QBX_DOS_STUB_FILE)
    set(exe ${QBX_DOS_OUTPUT_DIR}/${name}.exe)
    add_custom_command(OUTPUT ${exe}
      COMMAND qbx_mkexe join ${QBX_DOS_STUB_FILE} ${img} ${exe}
      DEPENDS ${name}_image qbx_mkexe ${QBX_DOS_STUB_TARGET} ${QBX_DOS_STUB_FILE}
      COMMENT "DOS program ${name}.exe"
      VERBATIM)
    add_custom_target(${name}_exe DEPENDS ${exe})
    add_dependencies(qbx_dos_programs ${name}_exe)
  else()
    add_dependencies(qbx_dos_programs ${name}_image)
  endif()
  set(QBX_DOS_PROGRAMS ${QBX_DOS_PROGRAMS} ${name} PARENT_SCOPE)
endfunction()

# boot/dos_main.cpp is the boot loader's main on the board.
target_link_libraries(qbx_boot_entry PRIVATE qbx_dos_flags)
foreach(variant ri gp)
  qbx_dos_program(qbxboot_${variant} SOURCES $<TARGET_OBJECTS:qbx_boot_entry> LIBS qbx_boot_${variant})
endforeach()

foreach(example usb_echo uart_loopback can_ping blink)
  qbx_dos_program(${example}
    SOURCES ${CMAKE_SOURCE_DIR}/examples/${example}/${example}.cpp $<TARGET_OBJECTS:qbx_dos_user_entry>
    LIBS qbx_com)
endforeach()

# The probe of what the firmware takes from DOS and the DPMI host, run
# under a real host by the dosbox tests. It is no program of the board's
# and goes to a folder of its own.
set(QBX_DOS_SHIPPING_DIR ${QBX_DOS_OUTPUT_DIR})
set(QBX_DOS_OUTPUT_DIR ${QBX_DOS_SHIPPING_DIR}-tests)
file(MAKE_DIRECTORY ${QBX_DOS_OUTPUT_DIR})
qbx_dos_program(dosprobe SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/dosbox/probe.cpp LIBS qbx_com)
target_include_directories(dosprobe_image PRIVATE ${QBX_DOS_DIR})
set(QBX_DOS_OUTPUT_DIR ${QBX_DOS_SHIPPING_DIR})
list(REMOVE_ITEM QBX_DOS_PROGRAMS dosprobe)

# The image check of every program, and of every finished .exe; every
# routine locked for interrupt time measured whole in the images, as in the
# hosted programs, and free of jump tables (tests/platform/lock_extents).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(QBX_LOCK_EXTENTS ${CMAKE_SOURCE_DIR}/tests/platform/lock_extents/check_lock_extents.py)
set(QBX_CORE_LOCKED get_irq_wrappers,dos_shared_irq_wrapper,i8259_SendEOI,io_DisableINT,io_RestoreINT,ClearQueue,PushQueue,PopQueue)
set(QBX_USB_LOCKED USB_ISR,usb_Reset,SetEPnDLR,EP0_SetupHandler,EP2_OutHandler,EP2_InHandler,RX_LED_ON,RX_LED_OFF,TX_LED_ON,TX_LED_OFF)
set(QBX_LOCKED_qbxboot_ri ${QBX_CORE_LOCKED},${QBX_USB_LOCKED})
set(QBX_LOCKED_qbxboot_gp ${QBX_CORE_LOCKED},${QBX_USB_LOCKED})
set(QBX_LOCKED_usb_echo ${QBX_CORE_LOCKED},${QBX_USB_LOCKED},usb_boot_request_tick,USB_Disconnect)
set(QBX_LOCKED_uart_loopback ${QBX_CORE_LOCKED},UART_ISR,isr_receive,isr_transmit)
set(QBX_LOCKED_can_ping ${QBX_CORE_LOCKED},CAN_ISR,can_RoundRobin)
foreach(name ${QBX_DOS_PROGRAMS})
  if(DEFINED QBX_LOCKED_${name})
    add_test(NAME dos_lock_extents.${name}
      COMMAND ${Python3_EXECUTABLE} ${QBX_LOCK_EXTENTS} ${CMAKE_NM} ${QBX_DOS_WORK_DIR}/${name}.elf
        --require "${QBX_LOCKED_${name}}" --objdump ${CMAKE_OBJDUMP})
  endif()
endforeach()
foreach(name ${QBX_DOS_PROGRAMS})
  add_test(NAME dos_image_check.${name}
    COMMAND ${CMAKE_COMMAND} -DELF=${QBX_DOS_WORK_DIR}/${name}.elf -DMAP=${QBX_DOS_WORK_DIR}/${name}.map
      -DNM=${CMAKE_NM} -DWORKDIR=${CMAKE_BINARY_DIR} -P ${QBX_DOS_DIR}/check_image.cmake)
  if(QBX_DOS_STUB_FILE)
    add_test(NAME dos_exe_check.${name} COMMAND qbx_mkexe check ${QBX_DOS_OUTPUT_DIR}/${name}.exe)
  endif()
endforeach()

# The image check must fail where it should: on an image with a weak
# symbol left undefined, and on one with the host's libgcc in its link.
set(QBX_DOS_FIXTURES ${CMAKE_BINARY_DIR}/dos-image-fixtures)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -print-libgcc-file-name
  OUTPUT_VARIABLE QBX_HOST_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
qbx_dos_image(weak_undefined ${QBX_DOS_FIXTURES}
  SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/dos_image_check/weak_undefined.cpp)
qbx_dos_image(host_library ${QBX_DOS_FIXTURES}
  SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/dos_image_check/host_library.cpp LIBS ${QBX_HOST_LIBGCC})
foreach(fixture weak_undefined host_library)
  add_dependencies(qbx_dos_programs ${fixture}_image)
  add_test(NAME dos_image_check_refuses.${fixture}
    COMMAND ${CMAKE_COMMAND} -DELF=${QBX_DOS_FIXTURES}/${fixture}.elf -DMAP=${QBX_DOS_FIXTURES}/${fixture}.map
      -DNM=${CMAKE_NM} -DWORKDIR=${CMAKE_BINARY_DIR} -P ${QBX_DOS_DIR}/check_image.cmake)
  set_tests_properties(dos_image_check_refuses.${fixture} PROPERTIES WILL_FAIL ON)
endforeach()
