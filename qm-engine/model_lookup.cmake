# Model file lookup. The development folder sits two levels below the source root, so its relative
# fallbacks reach <root>/models and <root>/../shared/models.
target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/model_lookup.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/model_lookup.cpp PROPERTIES
  COMPILE_DEFINITIONS "QM_DEV_DIR=\"${PROJECT_SOURCE_DIR}/qm-engine/tests\"")

qm_add_test(qm-engine-lookup-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/model_lookup_test.cpp LIBS qm-engine)
