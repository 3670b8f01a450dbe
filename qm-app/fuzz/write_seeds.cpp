// Writes the seed corpora of the application's fuzz targets: FOLDER/corpus-<target>/ for each target,
// with real manifests, versions, keys, signatures in both minisign forms, second-start messages, feedback
// requests and upload answers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qm-app/fuzz/fuzz_signer.hpp"
#include "qm-app/services/updates/minisign.hpp"
#include "qm-app/shell/single_instance.hpp"

namespace {

namespace fs = std::filesystem;
using Seeds = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

// A view over the string's own bytes, not a copy: the string must outlive the span, which each
// caller here keeps within one expression.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

Seeds manifest_seeds(const std::string& signature) {
  // The manifests carry the signature file base64-encoded, so the first three seeds all hold this
  // one text.
  const std::string sig = qm_app::encode_base64(bytes(signature));
  return {
      {"platforms.json", R"({"version":"2.6.0","notes":"Fixes \u00e9 and \"quotes\"","pub_date":"2024-05-01T10:00:00Z",)"
                         R"("platforms":{"linux-x86_64":{"url":"https://updates.example/q-2.6.0.bin","signature":")" +
                             sig + R"("},"windows-x86_64":{"url":"https://u/w","signature":"x"}}})"},
      {"top-level.json", R"({"version":"v3.0.0-rc.1+build.7","url":"https://updates.example/q.bin","signature":")" + sig +
                             R"("})"},
      {"older.json", "{\n  \"version\": \"2.4.9\",\n  \"url\": \"https://u/q\",\n  \"signature\": \"" + sig + "\"\n}\n"},
      {"numbers.json", R"({"version":"2.6.0","size":[1,-0.5,1e300,2.5E-7,0,true,false,null],"url":"u","signature":"s"})"},
      {"other-platform.json", R"({"version":"9.0.0","platforms":{"darwin":{}},"url":"u","signature":"s"})"},
  };
}

Seeds version_seeds() {
  // Each seed is two versions split at the first line feed, as the version target reads them; the
  // last pair puts the largest unsigned 64-bit value in the major field and differs only by a
  // trailing pre-release part.
  return {{"plain", "2.6.0\n2.5.0"},
          {"pre", "v1.0.0-alpha.1+build.5\n1.0.0-alpha.beta"},
          {"rc", "1.0.0-rc.1\n1.0.0"},
          {"numeric", "1.0.0-2\n1.0.0-10"},
          {"big", "18446744073709551615.0.1-x-y.0\n18446744073709551615.0.1-x-y"}};
}

Seeds key_seeds(const qm_app::testing::MinisignSigner& signer) {
  const std::string file = signer.public_key_file();
  // Taking the file as a comment line, then the key line, then one line feed: for "C\nK\n" the
  // start is |C|+1 and the length size-|C|-2 = |K|, so this is the key's base64 line alone.
  const std::string line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  // "padded" is a short base64 text that ends in padding, for the decoder alone.
  return {{"file", file}, {"setting", signer.public_key_setting()}, {"line", line}, {"padded", "QQ=="}};
}

Seeds signature_seeds(const qm_app::testing::MinisignSigner& signer) {
  const std::string package(qm_app::fuzzing::signed_package);
  std::string crlf;
  // Every line feed becomes CR LF, so the reader meets the same one-argument signature with
  // Windows line ends.
  for (char c : signer.sign(package)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return {{"prehashed", signer.sign(package)},
          {"legacy", signer.sign(package, false)},
          {"crlf", crlf},
          {"version-comment", signer.sign(package, true, "version:2.6.0 platform:linux-x86_64")}};
}

Seeds second_start_seeds() {
  using qm_app::SecondStart;
  // Made by the real encoder, so each is a message the decoder must read back; the length 3 keeps
  // the NUL inside the argument, where a plain literal would end the string at it.
  return {{"none", qm_app::encode_second_start(SecondStart{{}, "/home/user"})},
          {"args", qm_app::encode_second_start(SecondStart{{"--minimized", "--reopen", "/opt/quellmark"}, "/tmp"})},
          {"unicode", qm_app::encode_second_start(SecondStart{{"caf\xc3\xa9", std::string("a\0b", 3)}, ""})}};
}

Seeds request_seeds() {
  return {
      {"object", R"({"kind":"bug","title":"It crashes","description":"When I click.\n","email":"a@b.c",)"
                 R"("includeDiagnostics":true})"},
      {"unit-variant", R"({"kind":{"feature":null},"title":"","description":"d","includeDiagnostics":false,"x":[1]})"},
      {"array", R"(["general","t","d",null,false])"},
      {"duplicate", R"({"kind":"bug","kind":"bug","title":"t","description":"d","includeDiagnostics":true})"},
  };
}

// An upload seed in the layout the target reads: the payload text and each file's name and bytes from the
// front (each ended by a backslash and another byte), the server's answer in the middle, and from the end
// the file count, each file's content type and the clock.
std::string upload_seed(const std::string& payload, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& answer) {
  // ConsumeRandomLengthString ends a string at a backslash followed by any other byte, so each
  // "\\|" closes one string and the bar itself is dropped.
  std::string front = payload + "\\|";
  std::string back;
  for (const auto& [name, content] : files) {
    front += name + "\\|" + content + "\\|";
    // The target takes each file's content type from the end with ConsumeBool after reading its
    // name; inserting at the front keeps the first file's byte next to the count, and 1 reads as
    // true, text/plain.
    back.insert(back.begin(), '\x01');  // text/plain
  }
  // The count is the very last byte, read first from the end: ConsumeIntegralInRange(0, 3) takes
  // one byte and reduces it modulo 4, so 2 files give 2.
  back += static_cast<char>(files.size());
  const std::string clock = "\x00\x00\x00\x00\x18\x7e\x2b\x01";
  return front + answer + std::string(clock.data(), 8) + back;
}

Seeds upload_seeds() {
  const std::vector<std::pair<std::string, std::string>> none, two = {{"diagnostics.txt", "=== SYSTEM ===\nOS\n"},
                                                                      {"crash-1.dmp", "MDMP\x93\xa7"}};
  // The answers cover an empty success, a body, rate limiting, a server error, an interim 100,
  // chunking and three redirects; the https one stays on loopback through the target's proxy
  // setting.
  return {
      {"no-content", upload_seed("hello", none, "HTTP/1.1 204 No Content\r\n\r\n")},
      {"ok-form", upload_seed("report", two, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")},
      {"too-many", upload_seed("x", two, "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5\r\n\r\n")},
      {"server-error", upload_seed("x", none, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")},
      {"continue", upload_seed("x", two, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")},
      {"redirect-https", upload_seed("x", two, "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/next\r\n"
                                               "Content-Length: 0\r\n\r\n")},
      {"redirect-host", upload_seed("x", none, "HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                                               "https://hooks.example/api/webhooks/2/t\r\n\r\n")},
      {"redirect-http", upload_seed("x", none, "HTTP/1.1 301 Moved Permanently\r\nLocation: /other\r\n\r\n")},
      {"chunked", upload_seed("x", none, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
  };
}

bool write_seeds(const fs::path& folder, const Seeds& seeds) {
  std::error_code ec;
  // A folder that cannot be made is not reported here; the first fopen into it fails instead and
  // names the path.
  fs::create_directories(folder, ec);
  for (const auto& [name, content] : seeds) {
    const fs::path path = folder / name;
    // Binary mode writes bytes such as CR LF and NUL unchanged; an existing seed of that name is
    // replaced.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered data may only fail to reach the file when it is
    // flushed on close.
    if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 2 for a wrong call, 1 when a seed cannot be written, 0 once every corpus is
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // The same fixed signer as the signature target, so the seeded signatures verify against the key
  // that target checks with.
  const auto signer = qm_app::fuzzing::fixed_signer();
  // Signed once here and reused by the manifest seeds.
  const std::string signature = signer.sign(std::string(qm_app::fuzzing::signed_package));
  const std::pair<const char*, Seeds> corpora[] = {
      {"manifest", manifest_seeds(signature)},
      {"release-version", version_seeds()},
      {"minisign-key", key_seeds(signer)},
      {"minisign-signature", signature_seeds(signer)},
      {"second-start", second_start_seeds()},
      {"feedback-request", request_seeds()},
      {"upload", upload_seeds()},
  };
  // Stops at the first corpus that fails; corpora written before it stay on disk.
  for (const auto& [target, seeds] : corpora)
    if (!write_seeds(root / (std::string("corpus-") + target), seeds)) return 1;
  return 0;
}
