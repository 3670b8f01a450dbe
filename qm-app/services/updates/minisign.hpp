#pragma once
// Ed25519 signatures in the minisign format, checked with libsodium.
//
// A public key file is an "untrusted comment:" line and a base64 line of 42 bytes: the algorithm "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file has four lines: an untrusted comment, the base64
// of 74 bytes (algorithm, key id, 64-byte signature), "trusted comment: <text>", and the base64 of the 64-byte
// global signature over the signature and the trusted comment's text. The algorithm "ED" signs the BLAKE2b-512
// digest of the file, the legacy "Ed" the file itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qm-core/result.hpp"

namespace qm_app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from its file text, or from its base64 line alone.
qm_core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Reads a public key given as the base64 of its whole file text (the form the update settings carry).
qm_core::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file_text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `message` against the signature file text; the result is the verified trusted comment's text. Fails
// with a sentence saying what did not match.
qm_core::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::span<const std::byte> message,
                                std::string_view signature_file_text);

// The BLAKE2b-512 digest of a message, taken piece by piece as it arrives: what the prehashed algorithm signs.
class MinisignDigest {
 public:
  MinisignDigest();
  void update(std::span<const std::byte> piece);
  // The digest of every piece so far; the object is used up.
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

// Reads the whole message, for a signature made with the legacy algorithm (which signs the bytes themselves).
using MinisignMessageReader = qm_core::Result<std::span<const std::byte>>();

// As `verify_minisign`, for a message known by its digest; `whole_message` is called only for a legacy signature.
qm_core::Result<std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                    const std::array<std::uint8_t, 64>& digest,
                                                    const std::function<MinisignMessageReader>& whole_message,
                                                    std::string_view signature_file_text);

// Base64 (standard alphabet, with padding) in and out; decoding refuses anything else.
qm_core::Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::byte> bytes);

}  // namespace qm_app
