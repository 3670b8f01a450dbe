# The network's time and frequency layers (GRU, attention), the frame pass and the entry points.
target_sources(qm-native PRIVATE
  gru.cpp
  gru_step_avx2.cpp
  gru_step_avx512vnni.cpp
  attention.cpp
  softmax_int8.cpp
  frame.cpp
  fe_medium.cpp
)
qm_add_test(qm-native-network-tests
  SOURCES
    tests/gru_test.cpp
    tests/attention_test.cpp
    tests/fe_medium_test.cpp
    tests/frame_test.cpp
  LIBS qm-native-avxvnni-evex qm-native qm-native-test-support qm-wav-testing)
target_link_libraries(qm-native-network-tests PRIVATE qm-fp-contract-off)
qm_add_benchmark(qm-native-frame-bench
  SOURCES benchmarks/frame_bench.cpp
  LIBS qm-native qm-native-test-support)
