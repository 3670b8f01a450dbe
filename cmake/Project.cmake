# Shared build rules: warnings, sanitizers, and the helpers that add tests and benchmarks.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
if(QM_BENCHMARKS AND NOT QM_SANITIZE AND NOT QM_TSAN)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)

add_compile_options(-Wall -Wextra)
if(QM_SANITIZE AND QM_TSAN)
  message(FATAL_ERROR "QM_SANITIZE and QM_TSAN need separate build trees")
endif()
if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(QM_BENCHMARKS OFF)
endif()
if(QM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(QM_BENCHMARKS OFF)
endif()

# The system's python3 (Debian's, with python3-onnx and numpy), for the build steps that generate models.
find_program(QM_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QM_SYSTEM_PYTHON3)
  find_program(QM_SYSTEM_PYTHON3 python3 REQUIRED)
endif()

# Code whose results must not depend on the compiler fusing products and sums links this: products and sums
# are rounded separately wherever the code does not ask for a fused multiply-add.
add_library(qm-fp-contract-off INTERFACE)
target_compile_options(qm-fp-contract-off INTERFACE -ffp-contract=off)

# Test and benchmark drivers carry line tables only: enough for backtraces, sanitizer reports and stepping by
# line, at about half the compile time of full debug information. The code they drive keeps its full -g.
set(QM_DRIVER_DEBUG_INFO $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)

# Where the program finds its development model folders and test data: the source tree.
set(QM_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(QM_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared)

# qm_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [WRAPPER command] [SERIAL]): one GoogleTest executable, its
# cases registered with CTest under the given labels; with a WRAPPER, the executable is listed and run through that
# command (scripts/with-desktop for a virtual display). "threaded" marks tests of code that runs several threads:
# the `threaded-tests` target builds just those, and the ThreadSanitizer tree (QM_TSAN) runs them. SERIAL runs
# each case alone (tests of real-time audio on a sound server). "pulse" marks tests on a live sound server
# (scripts/with-pulseaudio): they are registered twice, the second time on PipeWire (label "pipewire").
function(qm_add_test name)
  cmake_parse_arguments(T "SERIAL" "WRAPPER" "SOURCES;LIBS;LABELS" ${ARGN})
  if("threaded" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QM_THREADED_TEST_TARGETS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QM_DRIVER_DEBUG_INFO})
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${QM_SOURCE_DIR}" QM_SHARED_DIR="${QM_SHARED_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  # The discovery script passes properties on as words, so a test carries its labels as one label joined by
  # commas ("pulse,threaded"); ctest's -L and -LE match it by regular expression, as they would each label.
  string(JOIN "," labels_arg ${T_LABELS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${serial} LABELS "${labels_arg}")
  # The live tests run on a PipeWire graph too, as Debian's desktops have it: the same cases named
  # "pipewire:..." and labelled "pipewire" instead of "pulse".
  if("pulse" IN_LIST T_LABELS)
    set(labels ${T_LABELS})
    list(TRANSFORM labels REPLACE "^pulse$" "pipewire")
    string(JOIN "," labels_arg ${labels})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pipewire:"
      PROPERTIES TIMEOUT 600 ${serial} ENVIRONMENT QM_SOUND_SERVER=pipewire LABELS "${labels_arg}")
  endif()
endfunction()

# qm_add_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark executable that `make bench` runs.
function(qm_add_benchmark name)
  if(NOT QM_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(${name} PRIVATE ${QM_DRIVER_DEBUG_INFO})
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${QM_SOURCE_DIR}" QM_SHARED_DIR="${QM_SHARED_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY QM_BENCHMARK_TARGETS ${name})
endfunction()

# The `threaded-tests` target builds the test executables labelled "threaded" and nothing else.
function(qm_finish_tests)
  get_property(targets GLOBAL PROPERTY QM_THREADED_TEST_TARGETS)
  add_custom_target(threaded-tests DEPENDS ${targets})
endfunction()

# The `bench` target runs every benchmark in turn.
function(qm_finish_benchmarks)
  if(NOT QM_BENCHMARKS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QM_BENCHMARK_TARGETS)
  set(commands COMMAND ${CMAKE_COMMAND} -E echo "Quellmark benchmarks")
  foreach(t ${targets})
    list(APPEND commands COMMAND $<TARGET_FILE:${t}>)
  endforeach()
  add_custom_target(bench ${commands} DEPENDS ${targets} USES_TERMINAL
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} COMMENT "Running benchmarks")
endfunction()
