// A program that fails on purpose, for the crash-handling tests: `crash_child MODE FOLDER` installs the
// crash handling with FOLDER as the crashes folder, then fails as MODE says.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "qm-app/crash/crash_handling.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/thread.hpp"

namespace {

// An address in the unmapped first page (not null, which the sanitizers would report themselves).
volatile int* volatile g_nowhere = reinterpret_cast<volatile int*>(64);
volatile int g_deepest = 1 << 30;

[[gnu::noinline]] void write_through_null() {
  *g_nowhere = 42;  // the faulting line
}

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_deepest) return pad[0];
  return recurse(depth + 1) + pad[0];
}

void on_thread(const char* name, void (*body)()) {
  auto thread = qm_core::start_thread(name, body);
  if (!thread) {
    std::fprintf(stderr, "%s\n", thread.error().c_str());
    std::_Exit(3);
  }
  thread->join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  qm_app::install_crash_handling(argv[2]);
  if (mode == "segv-thread") {
    on_thread("qm-faulty", [] { write_through_null(); });
  } else if (mode == "segv-main") {
    write_through_null();
  } else if (mode == "overflow") {
    on_thread("qm-deep", [] { std::printf("%d\n", recurse(0)); });
  } else if (mode == "fatal") {
    on_thread("qm-controller", [] { qm_core::fatal("the plan lost its engine"); });
  } else if (mode == "two-fatals") {
    // The second failure comes while the first one's dump is being written; many threads make the dump
    // take a while.
    static std::filesystem::path folder;
    folder = argv[2];
    for (int i = 0; i < 400; ++i) {
      auto idle = qm_core::start_thread("qm-idle", [] {
        for (;;) ::pause();
      });
      if (!idle) std::_Exit(3);
      idle->detach();
    }
    auto first = qm_core::start_thread("qm-controller", [] { qm_core::fatal("the first failure"); });
    auto second = qm_core::start_thread("qm-worker", [] {
      for (bool writing = false; !writing;) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
          writing = writing || entry.path().native().ends_with(".dmp.tmp");
      }
      qm_core::fatal("the second failure");
    });
    if (!first || !second) std::_Exit(3);
    first->join();
    second->join();
  } else if (mode == "failures") {
    qm_core::report_failure("first");
    qm_core::report_failure("second");
    return 0;
  }
  return 1;
}
