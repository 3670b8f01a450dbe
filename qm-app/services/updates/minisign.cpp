/*
 * Reads minisign public keys and signature files and verifies them with libsodium. Both readers
 * split the text with `lines_of`, drop trailing blank lines and decode with `decode_base64`.
 * `read_signature_file` then checks the layout, the algorithm and the key id. `check_signature`
 * verifies the signature over the message or its BLAKE2b digest, then the global signature over
 * that signature and the trusted comment. `verify_minisign` hashes the message itself, while
 * `verify_minisign_digest` takes a digest made with `MinisignDigest`.
 */
#include "qm-app/services/updates/minisign.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace qm_app {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // A function-local static, so sodium_init runs once even across threads; it returns 0 or 1 when
  // ready and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits the text into lines, dropping a carriage return before each line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stopping on empty text means a final "\n" adds no empty line, but inner blank lines stay:
  // "a\n\nb\n" gives "a", "", "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

qm_core::Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return qm_core::fail("libsodium could not be initialised");
  // Three bytes per four characters plus slack; the 56-character key line gets 45 bytes, and
  // `length` later trims this to the 42 actually decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignore set, whitespace or any stray character stops decoding; the `end` check makes
  // such a stop fail instead of returning a shorter prefix.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return qm_core::fail("the text is not valid base64");
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::span<const std::byte> bytes) {
  (void)sodium_ready();
  // The length counts the terminating NUL libsodium writes (57 for 42 bytes); strlen trims the
  // string back to its 56 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // Bytes are printed last to first, so {0x01, ..., 0xEF} reads "EFCDAB8967452301".
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

qm_core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return qm_core::fail("the public key is not in the minisign format");
  }
  auto raw = decode_base64(key_line);
  // The 42 bytes are "Ed", the key id at offset 2 and the 32-byte key at offset 10; only "Ed" is
  // accepted for keys.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return qm_core::fail("the public key is not in the minisign format");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

qm_core::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file_text) {
  auto text = decode_base64(base64_file_text);
  if (!text) return qm_core::fail("the public key is not valid base64");
  return parse_minisign_public_key(*text);
}

namespace {

// A signature file read and matched to the key: its algorithm, its 64-byte signature and its trusted comment.
struct SignatureFile {
  bool prehashed = false;
  std::string signature;  // the 74 bytes: algorithm, key id, signature
  std::string global;     // the signature over the signature and the trusted comment
  std::string_view trusted;
};

qm_core::Result<SignatureFile> read_signature_file(const MinisignPublicKey& key, std::string_view text) {
  if (!sodium_ready()) return qm_core::fail("libsodium could not be initialised");
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return qm_core::fail("the signature is not in the minisign format");
  }
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return qm_core::fail("the signature is not in the minisign format");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data());
  // The first two bytes name the algorithm; the key id follows at bytes 2 to 9 and the signature
  // at 10 to 73.
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  const bool legacy = sig[0] == 'E' && sig[1] == 'd';
  if (!prehashed && !legacy) return qm_core::fail("the signature uses an unknown algorithm");

  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), sig + 2, 8);
  // The id is compared before any signature check, so a file from another key fails with both ids
  // named; a different key that shares the id passes here and fails in `check_signature`.
  if (key_id != key.key_id) {
    return qm_core::fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                     minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));
  }
  // `trusted` views the caller's text just after "trusted comment: ", so this result must not
  // outlive `signature_file_text`.
  return SignatureFile{prehashed, std::move(*signature), std::move(*global), lines[2].substr(trusted_prefix.size())};
}

// Checks the signature over `signed_bytes` (the digest or the message itself), then the trusted comment.
qm_core::Result<std::string> check_signature(const MinisignPublicKey& key, const SignatureFile& file,
                                             std::span<const unsigned char> signed_bytes) {
  const auto* sig = reinterpret_cast<const unsigned char*>(file.signature.data());
  // sig + 10 skips the algorithm and the key id to reach the 64-byte signature.
  if (crypto_sign_verify_detached(sig + 10, signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0) {
    return qm_core::fail("the signature does not match the file");
  }
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, so editing either one fails here.
  std::string signed_part(reinterpret_cast<const char*>(sig + 10), crypto_sign_BYTES);
  signed_part.append(file.trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(file.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return qm_core::fail("the signature's trusted comment does not match");
  }
  // Copied because `file.trusted` points into the signature text.
  return std::string(file.trusted);
}

}  // namespace

MinisignDigest::MinisignDigest() {
  // The libsodium state is built in place in the fixed buffer; the assertion stops the build if
  // the library's state outgrows its size or alignment.
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_) && alignof(crypto_generichash_state) <= 64);
  (void)sodium_ready();
  // No key and a 64-byte output give the unkeyed BLAKE2b-512 that the "ED" algorithm signs.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void MinisignDigest::update(std::span<const std::byte> piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<std::uint8_t, 64> MinisignDigest::finish() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(), digest.size());
  return digest;
}

qm_core::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::span<const std::byte> message,
                                std::string_view signature_file_text) {
  auto file = read_signature_file(key, signature_file_text);
  if (!file) return qm_core::fail(file.error());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // Legacy signatures cover the bytes themselves; prehashed ones cover the 64-byte digest, taken
  // here in one piece.
  if (!file->prehashed) return check_signature(key, *file, {data, message.size()});
  MinisignDigest digest;
  digest.update(message);
  const auto hashed = digest.finish();
  return check_signature(key, *file, hashed);
}

qm_core::Result<std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                    const std::array<std::uint8_t, 64>& digest,
                                                    const std::function<MinisignMessageReader>& whole_message,
                                                    std::string_view signature_file_text) {
  auto file = read_signature_file(key, signature_file_text);
  if (!file) return qm_core::fail(file.error());
  // A prehashed signature needs only the digest, so the reader is never called and a failing
  // reader does not matter.
  if (file->prehashed) return check_signature(key, *file, digest);
  auto message = whole_message();
  // The reader's error is returned as it is, with no added words.
  if (!message) return qm_core::fail(message.error());
  return check_signature(key, *file, {reinterpret_cast<const unsigned char*>(message->data()), message->size()});
}

}  // namespace qm_app
