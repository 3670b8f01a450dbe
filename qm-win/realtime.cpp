/*
 * Sets up real-time scheduling for audio threads and the process through the layer backend. Each
 * refusal is logged, either directly or through the posted log, and never stops the program.
 * MmcssGuard keeps the backend that made a registration so that the same backend reverts it when
 * the guard is dropped.
 */
#include "qm-win/realtime.hpp"

#include <utility>

#include "qm-core/log.hpp"
#include "qm-core/posted_log.hpp"
#include "qm-win/windows_error.hpp"

namespace qm_win {

namespace {
constexpr std::string_view kTarget = "qm_win::realtime";

// This has to run right after the call that failed, before anything else can change the last
// error.
std::string last_error_text() { return WindowsError::from_win32(layer::get_last_error()).text(); }

void log_refused(MmcssTask task);
}  // namespace

std::u16string_view mmcss_task_name(MmcssTask task) { return task == MmcssTask::ProAudio ? u"Pro Audio" : u"Audio"; }

std::string_view mmcss_task_text(MmcssTask task) { return task == MmcssTask::ProAudio ? "ProAudio" : "Audio"; }

namespace {
// Posted, not written: the refused thread is an audio thread (or a stream connection's, holding its loop's
// lock), which takes none of the logging locks.
void log_refused(MmcssTask task) {
  qm_core::log::FixedText text;
  text.append("MMCSS registration ({}) failed: {}; running at normal priority", mmcss_task_text(task),
              last_error_text());
  qm_core::log::post(qm_core::log::Level::Warn, kTarget, text.view());
}
}  // namespace

// The source is left unregistered with handle 0, so its destructor does nothing.
MmcssGuard::MmcssGuard(MmcssGuard&& other) noexcept
    : registered_(std::exchange(other.registered_, false)),
      handle_(std::exchange(other.handle_, 0)),
      backend_(std::move(other.backend_)) {}

MmcssGuard& MmcssGuard::operator=(MmcssGuard&& other) noexcept {
  if (this != &other) {
    // Any registration this guard already holds is reverted before it takes over the other
    // guard's.
    drop();
    registered_ = std::exchange(other.registered_, false);
    handle_ = std::exchange(other.handle_, 0);
    backend_ = std::move(other.backend_);
  }
  return *this;
}

void MmcssGuard::drop() {
  if (!registered_) return;
  registered_ = false;
  // registered_ is cleared first and the backend is moved out, so a second drop returns at once
  // and the guard holds no backend afterwards.
  const auto backend = std::move(backend_);
  (void)backend->av_revert_mm_thread_characteristics(std::exchange(handle_, 0));
}

MmcssGuard register_realtime_thread(MmcssTask task) {
  const auto backend = layer::backend();
  // A control mask with execution speed set and a state of 0 asks that the thread never be
  // throttled.
  const layer::PowerThrottlingState thread_opt_out{layer::THREAD_POWER_THROTTLING_CURRENT_VERSION,
                                                   layer::THREAD_POWER_THROTTLING_EXECUTION_SPEED, 0};
  if (!backend->set_thread_power_throttling(thread_opt_out)) {
    qm_core::log::debug(kTarget, "thread power throttling opt-out failed: {}", last_error_text());
  }
  std::uint32_t task_index = 0;
  const layer::TaskHandle handle = backend->av_set_mm_thread_characteristics(mmcss_task_name(task), task_index);
  // Both 0 and the invalid handle count as a refusal. The empty guard returned here reverts
  // nothing.
  if (handle == 0 || handle == layer::kInvalidHandle) {
    log_refused(task);
    return MmcssGuard();
  }
  return MmcssGuard(backend, handle);
}

void raise_thread_for_life(MmcssTask task) {
  // No guard is returned, so the registration is never reverted.
  if (!layer::set_thread_realtime(mmcss_task_name(task))) log_refused(task);
}

qm_core::Status opt_out_of_process_throttling() {
  const auto backend = layer::backend();
  const layer::PowerThrottlingState first{
      layer::PROCESS_POWER_THROTTLING_CURRENT_VERSION,
      layer::PROCESS_POWER_THROTTLING_EXECUTION_SPEED | layer::PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0};
  if (backend->set_process_power_throttling(first)) return {};
  // Used only after the first request is refused: it asks for execution speed alone, without the
  // timer-resolution flag. The error text comes from this second refusal.
  const layer::PowerThrottlingState second{layer::PROCESS_POWER_THROTTLING_CURRENT_VERSION,
                                           layer::PROCESS_POWER_THROTTLING_EXECUTION_SPEED, 0};
  if (backend->set_process_power_throttling(second)) return {};
  return qm_core::fail(fmt::format("process power throttling opt-out failed: {}", last_error_text()));
}

}  // namespace qm_win
