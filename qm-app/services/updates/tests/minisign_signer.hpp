#pragma once
// Makes minisign keys and signatures with libsodium, for tests.
#include <array>
#include <cstring>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "qm-app/services/updates/minisign.hpp"
#include "qm-app/services/updates/release_signature.hpp"

namespace qm_app::testing {

struct MinisignSigner {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<unsigned char, 8> key_id{};

  MinisignSigner() {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium could not be initialised";
    crypto_sign_keypair(public_key.data(), secret_key.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  static std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

  // The public key file's text.
  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), key_id.data(), 8);
    return "untrusted comment: minisign public key " + minisign_key_id_text(id) + "\n" + encode_base64(bytes(raw)) +
           "\n";
  }

  // The setting form: the base64 of the key file's text.
  std::string public_key_setting() const { return encode_base64(bytes(public_key_file())); }

  // A signature file's text for `message`; "ED" signs its BLAKE2b-512 digest, "Ed" the message itself.
  std::string sign(const std::string& message, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key.data());
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           secret_key.data());
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_key.data());
    return "untrusted comment: signature from minisign secret key\n" + encode_base64(bytes(raw)) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           encode_base64(bytes(std::string(reinterpret_cast<const char*>(global), sizeof global))) + "\n";
  }

  // The manifest's form of a release package's signature: the base64 of its signature file, whose trusted
  // comment names the release's version and platform.
  std::string sign_release(const std::string& package, const std::string& version,
                           std::string_view platform = release_platform) const {
    return encode_base64(bytes(sign(package, true, release_trusted_comment(version, platform))));
  }
};

}  // namespace qm_app::testing
