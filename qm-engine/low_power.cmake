# The low-power DTLN engine: the "dtln.bin" reader, the engine, its matrix-vector kernels and its FFT
# (FFTW, single precision). Also turns the public DTLN ONNX stages into build/models/dtln.bin when the
# shared models are present.
pkg_check_modules(QM_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

target_sources(qm-engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dtln_weights.cpp
  ${CMAKE_CURRENT_LIST_DIR}/low_power_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matvec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_fft.cpp
)
target_link_libraries(qm-engine PUBLIC PkgConfig::QM_FFTW3F)

# models/dtln.bin from the two public stages. The converter needs Debian's python3 with python3-onnx.
set(QM_DTLN_ONNX_1 ${QM_SHARED_DIR}/models/dtln/model_1.onnx)
set(QM_DTLN_ONNX_2 ${QM_SHARED_DIR}/models/dtln/model_2.onnx)
set(QM_DTLN_BIN ${CMAKE_BINARY_DIR}/models/dtln.bin)
find_program(QM_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QM_SYSTEM_PYTHON3)
  find_program(QM_SYSTEM_PYTHON3 python3)
endif()
if(EXISTS ${QM_DTLN_ONNX_1} AND EXISTS ${QM_DTLN_ONNX_2} AND QM_SYSTEM_PYTHON3)
  add_custom_command(
    OUTPUT ${QM_DTLN_BIN}
    COMMAND ${QM_SYSTEM_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/dtln_convert.py
            ${QM_DTLN_ONNX_1} ${QM_DTLN_ONNX_2} ${QM_DTLN_BIN}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/dtln_convert.py ${QM_DTLN_ONNX_1} ${QM_DTLN_ONNX_2}
    COMMENT "Converting the DTLN stages to models/dtln.bin"
    VERBATIM)
  add_custom_target(qm-dtln-model ALL DEPENDS ${QM_DTLN_BIN})
else()
  add_custom_target(qm-dtln-model)
endif()

# ONNX Runtime, loaded at run time by the reference comparison and the benchmark.
set(QM_ORT_LIBRARY ${QM_CACHE_DIR}/onnxruntime-1.30.0/libonnxruntime.so.1)

add_library(qm-dtln-reference STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_reference.cpp)
target_link_libraries(qm-dtln-reference PUBLIC qm-engine qm-tools)
target_compile_definitions(qm-dtln-reference PUBLIC
  QM_ORT_LIBRARY="${QM_ORT_LIBRARY}" QM_DTLN_BIN="${QM_DTLN_BIN}")

qm_add_test(qm-engine-low-power-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_weights_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/low_power_engine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/matvec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_onnx_test.cpp
  LIBS qm-engine qm-dtln-reference)
add_dependencies(qm-engine-low-power-tests qm-dtln-model)

qm_add_benchmark(qm-engine-low-power-bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/dtln_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_fixtures.cpp
  LIBS qm-engine qm-dtln-reference)
if(TARGET qm-engine-low-power-bench)
  add_dependencies(qm-engine-low-power-bench qm-dtln-model)
endif()
