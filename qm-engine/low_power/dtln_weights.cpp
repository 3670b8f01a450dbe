#include "qm-engine/low_power/dtln_weights.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace qm_engine {
namespace {

static_assert(std::endian::native == std::endian::little, "dtln.bin is read in the machine's byte order");

std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The arrays of a file whose framing has been checked: value counts and where their floats start.
struct ArrayView {
  std::uint32_t count;
  const std::byte* values;
};

class ArrayReader {
 public:
  explicit ArrayReader(std::vector<ArrayView> arrays) : arrays_(std::move(arrays)) {}

  // The next array, which must hold the value count the file layout gives its place.
  qm_core::Status take_array(std::vector<float>& out) {
    if (next_ == arrays_.size()) return qm_core::fail("dtln.bin has too few arrays");
    const std::uint32_t expected = next_ < kDtlnArraySizes.size() ? kDtlnArraySizes[next_] : 0;
    const ArrayView& a = arrays_[next_++];
    if (a.count != expected) return qm_core::fail(fmt::format("dtln.bin array has {} values, expected {}", a.count, expected));
    out.resize(a.count);
    std::memcpy(out.data(), a.values, std::size_t{a.count} * 4);
    return {};
  }

  bool exhausted() const { return next_ == arrays_.size(); }

 private:
  std::vector<ArrayView> arrays_;
  std::size_t next_ = 0;
};

// Input weights, recurrent weights, biases.
qm_core::Status read_lstm(ArrayReader& reader, LstmWeights& lstm, std::size_t input) {
  lstm.input = input;
  qm_core::Status s = reader.take_array(lstm.w_ih);
  if (s) s = reader.take_array(lstm.w_hh);
  if (s) s = reader.take_array(lstm.bias);
  return s;
}

// Weights, then biases.
qm_core::Status read_dense(ArrayReader& reader, DenseWeights& dense, std::size_t input) {
  dense.input = input;
  qm_core::Status s = reader.take_array(dense.w);
  if (s) s = reader.take_array(dense.bias);
  return s;
}

}  // namespace

qm_core::Result<DtlnWeights> read_dtln_weights(std::span<const std::byte> file) {
  if (file.size() <= 7) return qm_core::fail("dtln.bin is truncated");
  if (std::memcmp(file.data(), kDtlnMagic, 8) != 0) return qm_core::fail("dtln.bin has the wrong header");
  if (file.size() <= 11) return qm_core::fail("dtln.bin is truncated");

  // Framing first: every declared array must lie wholly inside the file, and end it exactly.
  const std::uint32_t declared = load_u32(file.data() + 8);
  std::vector<ArrayView> arrays;
  arrays.reserve(std::min<std::uint32_t>(declared, 64));
  std::size_t offset = 12;
  for (std::uint32_t a = 0; a < declared; ++a) {
    if (file.size() - offset < 4) return qm_core::fail("dtln.bin is truncated");
    const std::uint32_t count = load_u32(file.data() + offset);
    offset += 4;
    // Compared as a division so that a huge count cannot overflow the byte arithmetic.
    if ((file.size() - offset) / 4 < count) return qm_core::fail("dtln.bin is truncated");
    arrays.push_back({count, file.data() + offset});
    offset += std::size_t{count} * 4;
  }
  if (offset != file.size()) return qm_core::fail("dtln.bin has trailing bytes");

  ArrayReader reader(std::move(arrays));
  DtlnWeights w;
  std::vector<float> epsilon;
  qm_core::Status s = read_lstm(reader, w.lstm1, kDtlnBins);
  if (s) s = read_lstm(reader, w.lstm2, kDtlnUnits);
  if (s) s = read_dense(reader, w.mask1, kDtlnUnits);
  if (s) s = read_dense(reader, w.encoder, kDtlnWindow);
  if (s) s = reader.take_array(epsilon);
  if (s) s = reader.take_array(w.norm_scale);
  if (s) s = reader.take_array(w.norm_offset);
  if (s) s = read_lstm(reader, w.lstm3, kDtlnFeatures);
  if (s) s = read_lstm(reader, w.lstm4, kDtlnUnits);
  if (s) s = read_dense(reader, w.mask2, kDtlnUnits);
  if (s) s = read_dense(reader, w.decoder, kDtlnFeatures);
  if (!s) return std::unexpected(s.error());
  if (!reader.exhausted()) return qm_core::fail("dtln.bin has extra arrays");
  w.norm_epsilon = epsilon[0];
  return w;
}

}  // namespace qm_engine
