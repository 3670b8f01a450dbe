/*
 * Implements the session helpers over an FeApi table. open_fe_session checks the model path and
 * creates a wrapper handle for the device. It then wraps the handle in an FeSession that destroys
 * it through the same table, and rejects any hop other than kFeHop. run_samples turns a failed or
 * short process call into a Status.
 */
#include "qm-engine/standard/fe_session.hpp"

#include <system_error>

#include <fmt/format.h>

#include "qm-core/utf8.hpp"

namespace qm_engine {

using qm_core::fail;
using qm_core::Result;

std::string ComputeDevice::display() const {
  return is_cpu() ? std::string("CPU") : fmt::format("GPU (DirectML adapter {})", adapter);
}

FeSession& FeSession::operator=(FeSession&& other) noexcept {
  if (this != &other) {
    // Releases this session's own handle first. The exchange then leaves the other session empty,
    // so each handle is destroyed exactly once.
    reset();
    fe_ = other.fe_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void FeSession::reset() {
  // Destroys the handle through the table that created it. Clearing the pointer makes a second
  // reset or the destructor a no-op.
  if (handle_ != nullptr) fe_->destroy(handle_);
  handle_ = nullptr;
}

std::string fe_error_text(const FeApi& fe) {
  const char* text = fe.last_error();
  return text != nullptr ? qm_core::lossy_utf8(text) : std::string();
}

qm_core::Status run_samples(const FeApi& fe, FastEnhancerSession* handle, std::span<const float> input, float* output) {
  auto n = static_cast<std::int32_t>(input.size());
  std::int32_t got = fe.process(handle, input.data(), n, output);
  // Only a return equal to the full count succeeds. A negative return carries the wrapper's error
  // text, and any other count is reported as a mismatch.
  if (got == n) return {};
  if (got < 0) return fail(fe_error_text(fe));
  return fail(fmt::format("returned {} samples; expected {}", got, n));
}

Result<OpenSession> open_fe_session(const FeApi& fe, const std::filesystem::path& model_path, ComputeDevice device,
                                    bool verbose) {
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  if (ec) return fail(fmt::format("FastEnhancer model not found: {}", model_path.string()));
  std::string path = qm_core::lossy_utf8(model_path.native());
  // An embedded NUL would cut short the C string passed to create.
  if (path.find('\0') != std::string::npos) return fail("FastEnhancer model path contains NUL");
  // Any GPU maps to provider 1, and the adapter index is passed only in that case.
  FastEnhancerSession* handle = fe.create(path.c_str(), device.is_cpu() ? 0 : 1,
                                          device.is_cpu() ? 0 : static_cast<std::int32_t>(device.adapter), verbose ? 1 : 0);
  if (handle == nullptr)
    return fail(fmt::format("FastEnhancer failed to initialize on {}: {}", device.display(), fe_error_text(fe)));
  // The handle is owned before the hop check, so returning on a mismatch destroys the session.
  FeSession session(fe, handle);
  std::int32_t hop = fe.hop_size(handle);
  if (hop != static_cast<std::int32_t>(kFeHop))
    return fail(fmt::format("FastEnhancer hop size mismatch: expected {}, got {}", kFeHop, hop));
  return OpenSession{std::move(session), static_cast<std::uint32_t>(hop)};
}

}  // namespace qm_engine
