# The engine factory: builds the engine of a kind with its status label.
target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine_factory.cpp ${CMAKE_CURRENT_LIST_DIR}/file_bytes.cpp)

qm_add_test(qm-engine-factory-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_factory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dtln_fixtures.cpp
  LIBS qm-engine)
