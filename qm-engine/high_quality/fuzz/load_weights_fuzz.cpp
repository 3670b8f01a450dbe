// libFuzzer target: load_weights on arbitrary bytes must return 0, -1 or -3 without reading outside
// the input or leaking, and a successful load must free cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qm-engine/high_quality/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_engine::native;
  if (size > UINT32_MAX) return 0;
  FeMediumModel model;
  const std::int32_t result = load_weights(model, data, static_cast<std::uint32_t>(size));
  if (result != 0 && result != -1 && result != -3) std::abort();
  if (result == 0 && size != kBlobBytes) std::abort();
  free_weights(model);
  return 0;
}
