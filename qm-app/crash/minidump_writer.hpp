#pragma once
// A minidump ("MDMP") of the running process, as debuggers read them: system information, every
// thread with its registers and the memory of its stack (bounded), the loaded modules with their build
// ids, the fault (when there is one), process information and the memory map. No environment block is
// written. Memory is read with process_vm_readv, so an address that went away mid-dump gives zeros, not
// a second fault.
//
// The writer allocates all its working memory when it is built; `write` allocates nothing, so it can
// run while another thread is stopped anywhere, the allocator's lock held included.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <signal.h>
#include <ucontext.h>

namespace qm_app {

// What the dump is about.
struct DumpRequest {
  pid_t thread_id = 0;                  // the thread that failed or faulted
  const ucontext_t* context = nullptr;  // its registers, when known
  const siginfo_t* fault = nullptr;     // the signal of a fault; null for a failure without one
};

struct MinidumpScratch;

class MinidumpWriter {
 public:
  // Sets up the working memory; `ready()` is false when that failed.
  MinidumpWriter();
  ~MinidumpWriter();
  MinidumpWriter(const MinidumpWriter&) = delete;
  MinidumpWriter& operator=(const MinidumpWriter&) = delete;

  bool ready() const { return scratch_ != nullptr; }

  // Writes the dump of this process into `fd` (open for writing, empty). False when a write failed.
  bool write(int fd, const DumpRequest& request);

 private:
  MinidumpScratch* scratch_ = nullptr;
};

}  // namespace qm_app
