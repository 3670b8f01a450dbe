# The high-quality engine's adapter: the native network behind the Engine interface.
target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/high_quality.cpp)

qm_add_test(qm-engine-high-quality-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/high_quality_test.cpp
  LIBS qm-engine qm-native-test-support)
qm_add_benchmark(qm-engine-high-quality-bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/high_quality_bench.cpp
  LIBS qm-engine qm-native-test-support)
