# Helpers for the project's targets.

# Firmware (lib/, boot/): C-style C++17. It may include only platform/
# headers and lib/ headers.
function(qbx_firmware_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_features(${name} PUBLIC cxx_std_17)
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/platform)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  # Code locking measures each interrupt-time routine from its entry to the
  # empty marker routine defined right behind it (X_end). GCC would emit a
  # unit's functions in an order of its own, move cold ones to other
  # sections, split off cold blocks or the body behind an early return
  # (X.part.0), make specialised clones (X.constprop.0, X.isra.0) and fold
  # identical bodies: keep every routine whole, in one section, in source
  # order. tests/platform/lock_extents checks the linked programs.
  target_compile_options(${name} PRIVATE ${QBX_SOURCE_ORDER_FLAGS})
  if(QBX_DOS)
    # The DOS build: the freestanding flags, the runtime's headers, and the
    # runtime and platform behind every library in the link.
    target_link_libraries(${name} PUBLIC qbx_dos_flags qbx_dos_platform)
  endif()
endfunction()
set(QBX_SOURCE_ORDER_FLAGS
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-toplevel-reorder -fno-reorder-functions -fno-reorder-blocks-and-partition -fno-ipa-icf
      -fno-partial-inlining -fno-ipa-cp-clone -fno-ipa-sra>)

# Virtual board, host tool, tests: modern C++20.
function(qbx_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES CXX_STANDARD 20)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# A GoogleTest executable; each test runs in a process of its own, so the
# firmware's module state starts fresh for every test.
function(qbx_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES CXX_STANDARD 20)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# The DOS programs the emulated board's end-to-end tests run: the build's
# own (the qbx_dos_programs target), or a folder of them given at configure
# time. Where the build has no CPU emulator or no DOS programs, the tests
# run on the hosted CPU only.
set(QBX_DOS_PROGRAMS_DIR "" CACHE PATH "DOS programs for the emulated board's tests (default: the build's)")
function(qbx_emulated_board_tests target)
  if(NOT TARGET qbx_emu)
    return()
  endif()
  if(QBX_DOS_PROGRAMS_DIR)
    target_compile_definitions(${target} PRIVATE QBX_DOS_DIR="${QBX_DOS_PROGRAMS_DIR}")
  elseif(TARGET qbx_dos_programs)
    target_compile_definitions(${target} PRIVATE QBX_DOS_DIR="${CMAKE_BINARY_DIR}/dos")
    add_dependencies(${target} qbx_dos_programs)
  endif()
endfunction()
