# The AEC3 shim over the WebRTC build in Debian's libtgowt-dev. Only the static libtg_owt.a and the few
# absl libraries it needs are linked (not its CMake package, which pulls in X11 and ffmpeg).
# libtg_owt.a is not position-independent: everything that links qm-engine is linked with -no-pie, and
# qm-engine must never go into a shared library.
find_path(QM_TG_OWT_INCLUDE_DIR api/audio/echo_canceller3_factory.h PATH_SUFFIXES tg_owt REQUIRED)
find_library(QM_TG_OWT_LIBRARY NAMES libtg_owt.a REQUIRED)
find_package(absl REQUIRED)

# The archive carries weak copies of standard-library templates in members that drag in OpenSSL and the
# network stack. The C++ runtime goes on the link line first, so that references from objects before the
# archive (test frameworks, other libraries) resolve there and only the members AEC3 needs are taken.
add_library(qm-tg-owt-archive STATIC IMPORTED)
set_target_properties(qm-tg-owt-archive PROPERTIES IMPORTED_LOCATION ${QM_TG_OWT_LIBRARY})
add_library(qm-tg-owt INTERFACE)
target_link_libraries(qm-tg-owt INTERFACE
  stdc++ qm-tg-owt-archive absl::strings absl::throw_delegate absl::bad_optional_access Threads::Threads)
target_link_options(qm-tg-owt INTERFACE -no-pie)

target_sources(qm-engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/aec3.cpp)
# The WebRTC headers and their configuration macros only where they are used.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/aec3.cpp PROPERTIES
  COMPILE_OPTIONS "-isystem;${QM_TG_OWT_INCLUDE_DIR}"
  COMPILE_DEFINITIONS "WEBRTC_POSIX;WEBRTC_LINUX;WEBRTC_APM_DEBUG_DUMP=0")
target_link_libraries(qm-engine PUBLIC qm-tg-owt)

qm_add_test(qm-engine-aec3-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aec3_test.cpp
  LIBS qm-engine)

qm_add_benchmark(qm-engine-aec3-bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/aec3_bench.cpp
  LIBS qm-engine)
