// libFuzzer target of the minisign signature reader (the signature comes with the update manifest). The
// input is read twice: as a signature file of the fixed package against the fixed key, which must give a
// verdict, never a crash; and as a package that the tests' signer signs in the form the first byte picks,
// which must verify, and must not verify for a package with one bit changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "qm-app/fuzz/fuzz_signer.hpp"
#include "qm-app/services/updates/minisign.hpp"

namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

const qm_app::testing::MinisignSigner& signer() {
  static const auto s = qm_app::fuzzing::fixed_signer();
  return s;
}

const qm_app::MinisignPublicKey& key() {
  static const auto k = *qm_app::parse_minisign_public_key(signer().public_key_file());
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)verify_minisign(key(), bytes(fuzzing::signed_package), text);

  // The round trip: the comment is the input's first line (without the carriage return and line feed that
  // a comment line cannot hold), the package all of the input.
  if (size == 0) return 0;
  const bool prehashed = (data[0] & 1) != 0;
  std::string comment(text.substr(0, text.find('\n')));
  std::erase(comment, '\r');
  const std::string package(text);
  const std::string signature = signer().sign(package, prehashed, comment);
  if (auto ok = verify_minisign(key(), bytes(package), signature); !ok) std::abort();
  std::string changed = package;
  changed[size / 2] ^= 0x10;
  if (verify_minisign(key(), bytes(changed), signature)) std::abort();
  return 0;
}
