#pragma once
// RealtimeKit: the system bus service through which a desktop user's process has its threads scheduled
// in real time when the kernel refuses the process itself (RLIMIT_RTPRIO 0 for normal users).
#include <cstdint>

namespace qm_win {

// Asks RealtimeKit to schedule the thread (its kernel thread id) round-robin real-time at `priority`,
// lowered to the most the service grants. First limits the process's RLIMIT_RTTIME to what the service
// requires; a real-time thread that then runs half that long without sleeping drops back to normal
// scheduling (SIGXCPU) before the kernel's hard limit would end the process. False when there is no
// system bus or no service, or it refuses.
bool rtkit_make_thread_realtime(std::uint64_t thread_id, std::uint32_t priority);

}  // namespace qm_win
