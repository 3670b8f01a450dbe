# The native high-quality engine: its own static library, linked into qm-engine.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/native ${CMAKE_CURRENT_BINARY_DIR}/native)
target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/native/tier_info.cpp)
target_link_libraries(qm-engine PUBLIC qm-native)
