#pragma once
// Starting the program's own threads. Every thread the program starts goes through `start_thread`: it
// carries a name (shown by the system's thread tools and in crash texts), an alternate signal stack (so a
// stack overflow can still be reported), and its body runs inside `guarded`, so a failure reaches the
// failure hook instead of std::terminate.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "qm-core/result.hpp"

namespace qm_core {

// Starts a named thread running `body`. Fails (with the system's text) when the thread cannot be
// created; the body is then destroyed without running.
Result<std::thread> start_thread(std::string name, std::function<void()> body);

// The same for a thread that is never joined and needs a stack of its own size (`stack_bytes`, at
// least the system's minimum). It ends with the process unless its body returns.
Status start_detached_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// The name given to the calling thread by `start_thread`, "main" on the program's main thread (the
// thread that first called `mark_main_thread`), or empty for any other thread.
std::string_view current_thread_name() noexcept;

// Records the calling thread as the program's main thread.
void mark_main_thread() noexcept;

// Gives the calling thread an alternate signal stack if it has none yet (start_thread does this for its
// threads; the main thread calls it once at start-up). The stack lives until the thread ends.
void ensure_signal_stack() noexcept;

}  // namespace qm_core
