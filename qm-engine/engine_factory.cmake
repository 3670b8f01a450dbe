# The engine factory: builds the engine of a kind with its status label.
target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine_factory.cpp)

qm_add_test(qm-engine-factory-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_factory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_fixtures.cpp
  LIBS qm-engine)
if(QM_SANITIZE)
  # ONNX Runtime keeps its process-wide environment until exit.
  target_sources(qm-engine-factory-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/lsan_options.cpp)
  target_compile_definitions(qm-engine-factory-tests PRIVATE
    QM_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/tests/lsan.supp")
endif()
