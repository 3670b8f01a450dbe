/*
 * Tests the DTLN weight-file reader: a random weight set written by the fixture writer must read
 * back as the same 23 arrays, layer input sizes and epsilon, and every malformed file must fail
 * with exactly its expected error text. The malformed files are derived from one valid file by
 * dropping, adding, lengthening or shortening arrays, cutting it short, appending a byte, or
 * overwriting a count with 0xffffffff.
 */
#include "qm-engine/low_power/dtln_weights.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "qm-engine/low_power/testing/dtln_fixtures.hpp"

namespace qm_engine {
namespace {

using testing::dtln_arrays;
using testing::dtln_file;

// Copies exactly n bytes, so zero bytes inside a header literal are kept and the literal's
// terminating zero is not.
std::vector<std::byte> bytes(const char* text, std::size_t n) {
  std::vector<std::byte> out(n);
  std::memcpy(out.data(), text, n);
  return out;
}

TEST(DtlnWeights, ReadsWhatWasWritten) {
  const DtlnWeights w = testing::random_weights(7);
  auto read = read_dtln_weights(dtln_file(w));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(dtln_arrays(*read), dtln_arrays(w));
  EXPECT_EQ(read->lstm1.input, 257u);
  EXPECT_EQ(read->lstm3.input, 256u);
  EXPECT_EQ(read->mask1.input, 128u);
  EXPECT_EQ(read->encoder.input, 512u);
  EXPECT_EQ(read->decoder.input, 256u);
  EXPECT_EQ(read->norm_epsilon, w.norm_epsilon);
}

TEST(DtlnWeights, RejectsEveryMalformedFile) {
  const auto arrays = dtln_arrays(testing::random_weights(1));
  const auto valid = dtln_file(arrays, 23);

  auto with_extra_array = arrays;
  with_extra_array.push_back({1.0f, 2.0f});
  auto with_long_epsilon = arrays;
  // Array 10 holds one value, so two values give the "2 values, expected 1" error.
  with_long_epsilon[10] = {1e-3f, 1e-3f};
  auto with_short_mask = arrays;
  // Array 7 expects 257 values; dropping one gives the 256 named in its expected error.
  with_short_mask[7].pop_back();
  auto too_few = arrays;
  too_few.pop_back();

  // Cut inside array 5: past the four counts and values before it and the count of array 5 itself.
  std::size_t inside_array5 = 12;
  // Each array takes 4 bytes for its count plus 4 bytes per float value, after the 12-byte header
  // of magic and declared count.
  for (int a = 0; a < 4; ++a) inside_array5 += 4 + arrays[a].size() * 4;
  // Adds the fifth array's own count, then 100 bytes, which is 25 of its values.
  inside_array5 += 4 + 100;
  auto trailing = valid;
  trailing.push_back(std::byte{0});
  auto huge_count = valid;
  const std::uint32_t huge = 0xffffffffu;
  // Offset 12 is the value count of the first array; offset 8, written below, is the declared
  // array count that follows the 8-byte magic.
  std::memcpy(huge_count.data() + 12, &huge, 4);
  auto huge_declared = valid;
  std::memcpy(huge_declared.data() + 8, &huge, 4);

  struct Case {
    const char* name;
    std::vector<std::byte> file;
    const char* error;
  } cases[] = {
      {"empty", {}, "dtln.bin is truncated"},
      {"seven bytes, even of a wrong magic", bytes("XXXXXXX", 7), "dtln.bin is truncated"},
      {"wrong magic", bytes("QMDTLN02\0\0\0\0", 12), "dtln.bin has the wrong header"},
      {"magic without count", bytes("QMDTLN01\x17\0\0", 11), "dtln.bin is truncated"},
      {"no arrays", bytes("QMDTLN01\0\0\0\0", 12), "dtln.bin has too few arrays"},
      {"ends inside array 5", {valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(inside_array5)},
       "dtln.bin is truncated"},
      {"one byte after the last array", trailing, "dtln.bin has trailing bytes"},
      {"declared count larger than the file", huge_declared, "dtln.bin is truncated"},
      {"value count larger than the file", huge_count, "dtln.bin is truncated"},
      {"22 arrays", dtln_file(too_few, 22), "dtln.bin has too few arrays"},
      {"a 24th array", dtln_file(with_extra_array, 24), "dtln.bin has extra arrays"},
      {"two epsilons", dtln_file(with_long_epsilon, 23), "dtln.bin array has 2 values, expected 1"},
      {"short mask bias", dtln_file(with_short_mask, 23), "dtln.bin array has 256 values, expected 257"},
      {"arrays after the declared ones", [&] {
         // Declares 22 arrays but writes all 23, so the last one is left over as trailing bytes
         // rather than reported as an extra array.
         auto f = dtln_file(arrays, 22);
         return f;
       }(),
       "dtln.bin has trailing bytes"},
  };
  // Every case must fail and give exactly its message; the case name labels any failure.
  for (const auto& c : cases) {
    auto read = read_dtln_weights(c.file);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qm_engine
