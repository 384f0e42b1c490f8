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
endfunction()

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
