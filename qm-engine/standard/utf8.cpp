/*
 * Validates and repairs UTF-8 by walking the bytes one sequence at a time. sequence_length judges
 * the sequence at a position. is_valid_utf8 stops at the first ill-formed sequence. lossy_utf8
 * copies well-formed sequences and writes one U+FFFD per maximal ill-formed subpart, skipping the
 * byte count that sequence_length leaves in bad.
 */
#include "qm-engine/standard/utf8.hpp"

#include <cstddef>

namespace qm_engine {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there are ill-formed; `bad`
// receives how many bytes the maximal ill-formed subpart spans (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte gets narrowed bounds. E0 needs A0..BF so overlong forms fail, ED stops at
  // 9F to exclude surrogates, F0 starts at 90, and F4 stops at 8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // bad grows with each accepted continuation byte. For E2 82 41, the 82 passes and sets bad to
    // 2, then 41 fails, so lossy_utf8 writes one U+FFFD and resumes at the 41.
    bad = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0, bad = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0, bad = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qm_engine
