#pragma once
// The interface every noise-suppression engine implements, and the records it exchanges.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_core {

enum class EngineKind : std::uint8_t { Standard = 0, High = 1, LowPower = 2, Off = 3 };

// Parses the quality setting; ASCII letters compare without case, nothing is trimmed.
Result<EngineKind> parse_engine_kind(std::string_view text);

// The device the standard engine is asked for, and the one it ends up using.
enum class DeviceChoice : std::uint8_t { Cpu = 0, Gpu = 1, Auto = 2 };

struct EngineInfo {
  std::uint64_t sample_rate;
  std::uint64_t hop;    // samples per internal engine step
  std::uint64_t block;  // samples per process call; a whole multiple of hop, at least 1
};

struct EngineError {
  struct InputCount {
    std::uint64_t count;
    std::uint64_t hop;
  };
  struct Failed {
    std::string text;
  };
  std::variant<InputCount, Failed> kind;

  static EngineError input_count(std::uint64_t count, std::uint64_t hop) { return {InputCount{count, hop}}; }
  static EngineError failed(std::string text) { return {Failed{std::move(text)}}; }

  // "Speech enhancer input count {} is not a multiple of hop size {}." or the failure text.
  std::string display() const;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual EngineInfo info() const = 0;
  // One block in, exactly as many enhanced samples out, or an error.
  virtual std::expected<std::vector<float>, EngineError> process(std::span<const float> input) = 0;
  // The same into `output` (replaced; its storage kept). Engines that can write in place override it so
  // that the audio path does not allocate; the default copies the result of `process`.
  virtual std::expected<void, EngineError> process_into(std::span<const float> input, std::vector<float>& output) {
    auto result = process(input);
    if (!result) return std::unexpected(result.error());
    output.assign(result->begin(), result->end());
    return {};
  }
};

// The check every engine makes first: a count of 0 or not a multiple of the hop is refused.
inline bool valid_input_count(std::size_t count, std::uint64_t hop) { return count != 0 && hop != 0 && count % hop == 0; }

}  // namespace qm_core
