/*
 * Tests the minisign reader and verifier against signatures made by `MinisignSigner` and by the
 * minisign command-line tool. The table test changes one thing at a time (message, key, key id,
 * comment, signature bits or layout) and checks which error comes back first. The digest test
 * counts how often the whole message is read.
 */
#include "qm-app/services/updates/minisign.hpp"

#include <gtest/gtest.h>

#include "qm-app/platform/child_process.hpp"
#include "qm-app/services/updates/tests/minisign_signer.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

using testing::MinisignSigner;

std::span<const std::byte> bytes(const std::string& s) { return MinisignSigner::bytes(s); }

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text ending in "\n" becomes a line, so the input must end with a newline; `at` throws for
  // an index past the last line.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, ReadsKeysInBothForms) {
  MinisignSigner signer;
  auto from_file = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(from_file) << from_file.error();
  auto from_setting = decode_minisign_public_key(signer.public_key_setting());
  ASSERT_TRUE(from_setting) << from_setting.error();
  EXPECT_EQ(from_setting->key, from_file->key);
  EXPECT_EQ(0, std::memcmp(from_file->key.data(), signer.public_key.data(), 32));
  // The key file is 113 characters long (a 55-character comment line, 56 base64 characters and two
  // newlines), and its base64 is ceil(113 / 3) * 4 = 152.
  EXPECT_EQ(signer.public_key_setting().size(), 152u);

  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nnot base64!\n"));
  // "Ed12345678short" decodes, but to 15 bytes, not 42.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\n" + encode_base64(bytes("Ed12345678short")) + "\n"));
  EXPECT_FALSE(decode_minisign_public_key("%%%"));
}

TEST(Minisign, SignatureTable) {
  MinisignSigner signer, other;
  // Sharing the id lets this signature pass the key-id check and fail only at the Ed25519 check.
  other.key_id = signer.key_id;  // same id, another key
  // A copy with the same key pair but one id bit changed, to reach the key-id error.
  MinisignSigner other_id = signer;
  other_id.key_id[0] ^= 1;
  const auto key = *parse_minisign_public_key(signer.public_key_file());
  const std::string message = "the package \x01\x02 bytes";
  std::string flipped = message;
  flipped[3] ^= 0x20;

  const std::string good = signer.sign(message);
  // Changing only the timestamp keeps the signature line valid, so the first check passes and the
  // global one fails.
  const std::string trusted_edit = with_line(good, 2, "trusted comment: timestamp:1700000001\tfile:package");
  std::string sig_flip = good;
  {
    // Flip one bit inside the signature bytes of line 2.
    auto raw = *decode_base64(good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1));
    // Byte 40 lies in the 64-byte signature (bytes 10 to 73), so the algorithm and key id still
    // read correctly.
    raw[40] ^= 1;
    sig_flip = with_line(good, 1, encode_base64(bytes(raw)));
  }

  struct Case {
    const char* what;
    std::string message;
    std::string signature;
    bool ok;
    std::string error;
  } cases[] = {
      {"prehashed", message, good, true, ""},
      {"legacy", message, signer.sign(message, false), true, ""},
      {"empty file", "", signer.sign(""), true, ""},
      {"CRLF lines", message, [&] {
         std::string s;
         // Every line ending becomes "\r\n", which `lines_of` must strip before base64 decoding.
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), true, ""},
      {"flipped message byte", flipped, good, false, "the signature does not match the file"},
      {"flipped legacy", flipped, signer.sign(message, false), false, "the signature does not match the file"},
      {"flipped signature byte", message, sig_flip, false, "the signature does not match the file"},
      {"other key, same id", message, other.sign(message), false, "the signature does not match the file"},
      {"other key id", message, other_id.sign(message), false, "the signature was made with key "},
      {"edited trusted comment", message, trusted_edit, false, "the signature's trusted comment does not match"},
      {"three lines", message, good.substr(0, good.rfind('\n', good.size() - 2) + 1), false,
       "the signature is not in the minisign format"},
      {"unknown algorithm", message, with_line(good, 1, encode_base64(bytes(std::string(74, 'x')))), false,
       "the signature uses an unknown algorithm"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(key, bytes(c.message), c.signature);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok && !r) {
      // Only the start is compared, because the key-id error goes on to name both ids.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    }
  }
}

TEST(Minisign, KeyIdText) {
  std::array<std::uint8_t, 8> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(minisign_key_id_text(id), "EFCDAB8967452301");
}

std::uint32_t run(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  auto child = ChildProcess::start("/usr/bin/minisign", args, folder);
  if (!child) {
    ADD_FAILURE() << "minisign did not start: " << child.error();
    return 255;
  }
  auto code = child->wait_for(std::chrono::seconds(60));
  // Any outcome other than a reported exit code becomes 255, which the checks against 0 treat as
  // failure.
  return code && *code ? **code : 255;
}

// Signatures of the minisign tool pass this verifier, and this project's signatures pass the tool.
TEST(Minisign, AgreesWithTheMinisignTool) {
  testing::TestFolder folder;
  const std::string message(100000, 'q');
  testing::write_text(folder / "package", message);
  ASSERT_EQ(0u, run({"-G", "-W", "-f", "-p", "tool.pub", "-s", "tool.key"}, folder.path()));
  ASSERT_EQ(0u, run({"-S", "-s", "tool.key", "-m", "package", "-x", "package.minisig", "-t", "release 9.9"},
                    folder.path()));
  auto key = parse_minisign_public_key(testing::read_text(folder / "tool.pub"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(verify_minisign(*key, bytes(message), testing::read_text(folder / "package.minisig")));
  // One appended byte makes the tool's own signature fail.
  EXPECT_FALSE(verify_minisign(*key, bytes(message + "x"), testing::read_text(folder / "package.minisig")));

  MinisignSigner signer;
  testing::write_text(folder / "ours.pub", signer.public_key_file());
  testing::write_text(folder / "ours.minisig", signer.sign(message));
  testing::write_text(folder / "ours-legacy.minisig", signer.sign(message, false));
  // The tool must accept both the prehashed and the legacy signature from this project's signer.
  EXPECT_EQ(0u, run({"-V", "-q", "-p", "ours.pub", "-m", "package", "-x", "ours.minisig"}, folder.path()));
  EXPECT_EQ(0u, run({"-V", "-q", "-p", "ours.pub", "-m", "package", "-x", "ours-legacy.minisig"}, folder.path()));
  testing::write_text(folder / "package", message + "x");
  EXPECT_NE(0u, run({"-V", "-q", "-p", "ours.pub", "-m", "package", "-x", "ours.minisig"}, folder.path()));
}

// A message known by the digest taken while it arrived, in pieces: a prehashed signature needs nothing more, a
// legacy one reads the message whole.
TEST(Minisign, DigestTakenInPieces) {
  MinisignSigner signer;
  auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string message(200000, 'm');
  MinisignDigest digest;
  // The 200000 bytes go in as pieces of 65536, 65536, 65536 and 3392 bytes.
  for (std::size_t at = 0; at < message.size(); at += 65536) {
    digest.update(bytes(message.substr(at, 65536)));
  }
  const auto taken = digest.finish();
  int reads = 0;
  const std::function<MinisignMessageReader> whole = [&]() -> qm_core::Result<std::span<const std::byte>> {
    ++reads;
    return bytes(message);
  };
  EXPECT_TRUE(verify_minisign_digest(*key, taken, whole, signer.sign(message)));
  // The prehashed signature was checked against the digest alone.
  EXPECT_EQ(reads, 0);
  // This fails on the digest alone, still without reading the message.
  EXPECT_FALSE(verify_minisign_digest(*key, taken, whole, signer.sign(message + "x")));
  EXPECT_TRUE(verify_minisign_digest(*key, taken, whole, signer.sign(message, false)));
  // Only the legacy signature read the whole message.
  EXPECT_EQ(reads, 1);
  const std::function<MinisignMessageReader> unreadable = []() -> qm_core::Result<std::span<const std::byte>> {
    return qm_core::fail("cannot read");
  };
  auto failed = verify_minisign_digest(*key, taken, unreadable, signer.sign(message, false));
  ASSERT_FALSE(failed);
  // The reader's error comes back word for word.
  EXPECT_EQ(failed.error(), "cannot read");
}

}  // namespace
}  // namespace qm_app
