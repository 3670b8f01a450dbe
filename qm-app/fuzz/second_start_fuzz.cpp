// libFuzzer target of the second-start message reader (bytes from the local socket). Any bytes give a
// message or an error, never a crash; a message that reads encodes back to the same bytes. The input is
// also taken as the arguments and folder of a second start: within the limits the encoded message reads
// back equal, beyond them it is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "qm-app/shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto start = decode_second_start(bytes)) {
    if (encode_second_start(*start) != bytes) std::abort();
  }

  FuzzedDataProvider input(data, size);
  SecondStart start;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, max_instance_args + 2);
  for (std::size_t i = 0; i < count && input.remaining_bytes() > 0; ++i)
    start.args.push_back(input.ConsumeRandomLengthString());
  start.cwd = input.ConsumeRemainingBytesAsString();
  const std::string message = encode_second_start(start);
  auto read = decode_second_start(message);
  const bool within = start.args.size() <= max_instance_args && message.size() <= max_instance_message;
  if (within != read.has_value() || (read && *read != start)) std::abort();
  return 0;
}
