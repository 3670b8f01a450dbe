#pragma once
// The signer the signature fuzz target and its seed corpus share: the tests' minisign signer with a fixed
// key, so that the seeds written once keep verifying in every later run.
#include <sodium.h>

#include "qm-app/services/updates/tests/minisign_signer.hpp"

namespace qm_app::fuzzing {

inline testing::MinisignSigner fixed_signer() {
  testing::MinisignSigner signer;
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  crypto_sign_seed_keypair(signer.public_key.data(), signer.secret_key.data(), seed.data());
  signer.key_id = {0x51, 0x4d, 0x46, 0x55, 0x5a, 0x5a, 0x30, 0x31};
  return signer;
}

// The package the signature seeds sign.
inline constexpr std::string_view signed_package = "the package \x01\x02\x03 bytes";

}  // namespace qm_app::fuzzing
