# The ONNX Runtime wrapper (fe_ entry points), the standard engine and its CPU/GPU latency calibration.
# ONNX Runtime is opened at run time: first libonnxruntime.so.1 beside the program, then the cache.
target_sources(qm-engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/calibrate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onnx_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ort_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
)
set(ort_api_definitions "QM_ORT_CACHE_LIBRARY=\"${QM_CACHE_DIR}/onnxruntime-1.30.0/libonnxruntime.so.1\"")
if(QM_SANITIZE)
  # Every sanitizer-built program that loads ONNX Runtime reads the suppressions of the runtime's own leaks.
  list(APPEND ort_api_definitions "QM_LSAN_SUPPRESSIONS=\"${CMAKE_CURRENT_LIST_DIR}/lsan.supp\"")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ort_api.cpp PROPERTIES COMPILE_DEFINITIONS "${ort_api_definitions}")
target_link_libraries(qm-engine PUBLIC ${CMAKE_DL_LIBS})

# Small ONNX models for the tests, generated with Debian's python3-onnx.
set(QM_ORT_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/onnx-fixtures)
add_custom_command(
  OUTPUT ${QM_ORT_FIXTURE_DIR}/good.onnx
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tests/make_onnx_fixtures.py ${QM_ORT_FIXTURE_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/make_onnx_fixtures.py
  COMMENT "Generating ONNX test models")
add_custom_target(qm-engine-onnx-fixtures DEPENDS ${QM_ORT_FIXTURE_DIR}/good.onnx)

add_library(qm-fake-old-ort SHARED ${CMAKE_CURRENT_LIST_DIR}/tests/fake_old_ort.cpp)
target_include_directories(qm-fake-old-ort PRIVATE ${PROJECT_SOURCE_DIR})


qm_add_test(qm-engine-standard-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/calibrate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/fake_fe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/onnx_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/real_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/standard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/utf8_test.cpp
  LIBS qm-engine qm-tools)
add_dependencies(qm-engine-standard-tests qm-engine-onnx-fixtures qm-fake-old-ort)
target_compile_definitions(qm-engine-standard-tests PRIVATE
  QM_ORT_FIXTURE_DIR="${QM_ORT_FIXTURE_DIR}"
  QM_FAKE_OLD_ORT="$<TARGET_FILE:qm-fake-old-ort>")

qm_add_benchmark(qm-engine-standard-bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/standard_bench.cpp
  LIBS qm-engine)
