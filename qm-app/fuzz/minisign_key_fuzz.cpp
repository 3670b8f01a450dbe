// libFuzzer target of the minisign public key readers and the base64 decoder (the key comes with the
// build, the decoder also reads the signature that comes with the manifest). Any bytes give a key or an
// error, never a crash. Decoded bytes encode and decode back to themselves, and a key that reads writes
// back to a key file that reads to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qm-app/services/updates/minisign.hpp"

namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

bool same(const qm_app::MinisignPublicKey& a, const qm_app::MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

void check_key(const qm_app::MinisignPublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  const std::string file = "untrusted comment: minisign public key " + qm_app::minisign_key_id_text(key.key_id) +
                           "\n" + qm_app::encode_base64(bytes(raw)) + "\n";
  auto again = qm_app::parse_minisign_public_key(file);
  auto setting = qm_app::decode_minisign_public_key(qm_app::encode_base64(bytes(file)));
  if (!again || !same(*again, key) || !setting || !same(*setting, key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm_app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = decode_base64(text)) {
    auto again = decode_base64(encode_base64(bytes(*decoded)));
    if (!again || *again != *decoded) std::abort();
  }
  // Any bytes encode to text that decodes back to them.
  auto back = decode_base64(encode_base64(bytes(text)));
  if (!back || *back != text) std::abort();

  if (auto key = parse_minisign_public_key(text)) check_key(*key);
  if (auto key = decode_minisign_public_key(text)) check_key(*key);
  return 0;
}
