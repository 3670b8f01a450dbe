#pragma once
// Real-time settings of the audio threads and the process: MMCSS registration and the opt-outs from
// power throttling. None of it ever stops the program; a refusal leaves normal scheduling.
#include <cstdint>
#include <memory>
#include <string_view>

#include "qm-core/result.hpp"
#include "qm-win/audio_layer.hpp"

namespace qm_win {

enum class MmcssTask : std::uint8_t { ProAudio = 0, Audio = 1 };

// The task name passed to MMCSS: "Pro Audio" or "Audio".
std::u16string_view mmcss_task_name(MmcssTask task);
// The name in log lines: "ProAudio" or "Audio".
std::string_view mmcss_task_text(MmcssTask task);

// A thread's MMCSS registration; reverted when dropped, on the thread that registered.
class MmcssGuard {
 public:
  MmcssGuard() = default;
  // A registration made through the backend, which also reverts it.
  MmcssGuard(std::shared_ptr<layer::Backend> backend, layer::TaskHandle handle)
      : registered_(true), handle_(handle), backend_(std::move(backend)) {}
  MmcssGuard(MmcssGuard&& other) noexcept;
  MmcssGuard& operator=(MmcssGuard&& other) noexcept;
  MmcssGuard(const MmcssGuard&) = delete;
  MmcssGuard& operator=(const MmcssGuard&) = delete;
  ~MmcssGuard() { drop(); }

  // Reverts the registration (a failure is ignored); afterwards the guard is unregistered.
  void drop();

  bool registered() const { return registered_; }
  layer::TaskHandle handle() const { return handle_; }

 private:
  bool registered_ = false;
  layer::TaskHandle handle_ = 0;
  std::shared_ptr<layer::Backend> backend_;
};

// Opts the calling thread out of power throttling and registers it with MMCSS under the task.
MmcssGuard register_realtime_thread(MmcssTask task);

// For a library's thread that serves the audio threads and ends with its owner (the sound server
// connection's loop): the registration's real-time scheduling for the rest of the thread's life, with
// nothing to revert. A refusal is logged as a registration's is.
void raise_thread_for_life(MmcssTask task);

// Opts the whole process out of power throttling; the error text when both attempts are refused.
qm_core::Status opt_out_of_process_throttling();

}  // namespace qm_win
