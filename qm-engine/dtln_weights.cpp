/*
 * Parses dtln.bin, a flat file of float arrays, into the DTLN weight set. read_dtln_weights first
 * checks the framing. The file must hold an 8-byte magic, a 32-bit array count, then for each
 * array a 32-bit value count and that many floats, together filling the file exactly. Only then
 * does an ArrayReader hand out the arrays in file order, each checked against the size
 * kDtlnArraySizes gives for its position. read_lstm, read_dense and read_vector fill the layers in
 * one fixed order that the file must follow.
 */
#include "qm-engine/dtln_weights.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace qm_engine {
namespace {

// Counts and floats are copied straight from the bytes, so their byte order must be the machine's.
static_assert(std::endian::native == std::endian::little, "dtln.bin is read in the machine's byte order");

std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v;
  // memcpy rather than a pointer cast, because the bytes need not be aligned for a uint32_t.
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

  // Hands out the next array, failing when none is left or its count differs. The floats are
  // copied, so the result does not point into the file.
  qm_core::Result<std::vector<float>> take_array(std::uint32_t expected) {
    if (next_ == arrays_.size()) return qm_core::fail("dtln.bin has too few arrays");
    const ArrayView& a = arrays_[next_++];
    if (a.count != expected) return qm_core::fail(fmt::format("dtln.bin array has {} values, expected {}", a.count, expected));
    std::vector<float> values(a.count);
    std::memcpy(values.data(), a.values, std::size_t{a.count} * 4);
    return values;
  }

  // The size the array at the current position must have. Past the end of the table it is 0, so
  // any non-empty extra array fails.
  std::uint32_t expected() const { return next_ < kDtlnArraySizes.size() ? kDtlnArraySizes[next_] : 0; }
  bool exhausted() const { return next_ == arrays_.size(); }

 private:
  std::vector<ArrayView> arrays_;
  std::size_t next_ = 0;
};

// Arrays in file order: input weights, recurrent weights, bias. input only records the layer's
// width; the arrays are checked against kDtlnArraySizes alone.
qm_core::Status read_lstm(ArrayReader& reader, LstmWeights& lstm, std::size_t input) {
  lstm.input = input;
  auto w_ih = reader.take_array(reader.expected());
  if (!w_ih) return std::unexpected(w_ih.error());
  auto w_hh = reader.take_array(reader.expected());
  if (!w_hh) return std::unexpected(w_hh.error());
  auto bias = reader.take_array(reader.expected());
  if (!bias) return std::unexpected(bias.error());
  // Moved in only after all three reads succeed, so a failure leaves the layer's vectors
  // unchanged.
  lstm.w_ih = std::move(*w_ih);
  lstm.w_hh = std::move(*w_hh);
  lstm.bias = std::move(*bias);
  return {};
}

qm_core::Status read_dense(ArrayReader& reader, DenseWeights& dense, std::size_t input) {
  dense.input = input;
  auto w = reader.take_array(reader.expected());
  if (!w) return std::unexpected(w.error());
  auto bias = reader.take_array(reader.expected());
  if (!bias) return std::unexpected(bias.error());
  dense.w = std::move(*w);
  dense.bias = std::move(*bias);
  return {};
}

qm_core::Status read_vector(ArrayReader& reader, std::vector<float>& out) {
  auto v = reader.take_array(reader.expected());
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace

qm_core::Result<DtlnWeights> read_dtln_weights(std::span<const std::byte> file) {
  // The 8 magic bytes must be present before the header is compared.
  if (file.size() <= 7) return qm_core::fail("dtln.bin is truncated");
  if (std::memcmp(file.data(), kDtlnMagic, 8) != 0) return qm_core::fail("dtln.bin has the wrong header");
  // 4 more bytes are needed for the array count.
  if (file.size() <= 11) return qm_core::fail("dtln.bin is truncated");

  // Framing first: every declared array must lie wholly inside the file, and end it exactly.
  const std::uint32_t declared = load_u32(file.data() + 8);
  std::vector<ArrayView> arrays;
  // Capped so that a huge declared count cannot reserve memory before the framing is checked.
  arrays.reserve(std::min<std::uint32_t>(declared, 64));
  std::size_t offset = 12;
  for (std::uint32_t a = 0; a < declared; ++a) {
    // offset never exceeds file.size() here, so the subtraction cannot wrap.
    if (file.size() - offset < 4) return qm_core::fail("dtln.bin is truncated");
    const std::uint32_t count = load_u32(file.data() + offset);
    offset += 4;
    // Compared as a division so that a huge count cannot overflow the byte arithmetic.
    if ((file.size() - offset) / 4 < count) return qm_core::fail("dtln.bin is truncated");
    arrays.push_back({count, file.data() + offset});
    offset += std::size_t{count} * 4;
  }
  // A file that runs on after its declared arrays is rejected.
  if (offset != file.size()) return qm_core::fail("dtln.bin has trailing bytes");

  ArrayReader reader(std::move(arrays));
  DtlnWeights w;
  qm_core::Status s;
  // The order of these reads is the order of arrays in the file; moving one shifts every later
  // size check.
  if (!(s = read_lstm(reader, w.lstm1, kDtlnBins))) return std::unexpected(s.error());
  if (!(s = read_lstm(reader, w.lstm2, kDtlnUnits))) return std::unexpected(s.error());
  if (!(s = read_dense(reader, w.mask1, kDtlnUnits))) return std::unexpected(s.error());
  if (!(s = read_dense(reader, w.encoder, kDtlnWindow))) return std::unexpected(s.error());
  std::vector<float> epsilon;
  if (!(s = read_vector(reader, epsilon))) return std::unexpected(s.error());
  // Only the first value of this array is kept, as a scalar.
  w.norm_epsilon = epsilon[0];
  if (!(s = read_vector(reader, w.norm_scale))) return std::unexpected(s.error());
  if (!(s = read_vector(reader, w.norm_offset))) return std::unexpected(s.error());
  if (!(s = read_lstm(reader, w.lstm3, kDtlnFeatures))) return std::unexpected(s.error());
  if (!(s = read_lstm(reader, w.lstm4, kDtlnUnits))) return std::unexpected(s.error());
  if (!(s = read_dense(reader, w.mask2, kDtlnUnits))) return std::unexpected(s.error());
  if (!(s = read_dense(reader, w.decoder, kDtlnFeatures))) return std::unexpected(s.error());
  // Every array must be used. A file with more arrays than the layers need is rejected even when
  // each size matched.
  if (!reader.exhausted()) return qm_core::fail("dtln.bin has extra arrays");
  return w;
}

}  // namespace qm_engine
