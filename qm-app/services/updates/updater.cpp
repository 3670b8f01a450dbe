/*
 * Fetches and reads the release manifest, downloads the offered package, checks its signature and
 * starts its installer. Updater::build refuses a config without an https endpoint, a readable
 * public key or a valid running version, so the other methods work on checked settings. check
 * returns a PendingUpdate when a newer release is offered. download takes it to a
 * DownloadedPackage in a new private folder with its digest. verify checks that package against
 * the PendingUpdate's signature and version, and install runs the hooks and starts the installer
 * from it. Every request is built by request from the config's limits and headers.
 */
#include "qm-app/services/updates/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qm-app/platform/child_process.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/services/updates/release_signature.hpp"
#include "qm-app/services/updates/release_version.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/file_handle.hpp"
#include "qm-core/log.hpp"
#include "qm-core/os_error.hpp"

namespace qm_app {

namespace {

// The package is saved under this fixed name inside its private folder, and that file is what the
// installer command runs.
constexpr std::string_view installer_name = "quellmark-installer";

// Compares names ASCII case-insensitively, so "user-agent" matches "User-Agent". Each char is cast
// to unsigned char first, because passing a negative char to tolower is undefined.
bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return h.name.size() == name.size() &&
           std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// Linear search that returns the first pair with this key, so a duplicated key yields its first
// value. Returns null when the key is absent.
const json::Value* member(const json::Object& object, std::string_view name) {
  for (const auto& [key, value] : object)
    if (key == name) return &value;
  return nullptr;
}

// Null both when the member is absent and when it is not a string, so callers treat a wrong type
// as missing.
const std::string* string_member(const json::Object& object, std::string_view name) {
  const auto* v = member(object, name);
  return v ? v->as_string() : nullptr;
}

// Pairs the code with its reason phrase, e.g. 404 becomes "404 Not Found".
std::string status_text(int status) { return fmt::format("{} {}", status, http_reason_phrase(status)); }

// The package file mapped for reading, for a signature that needs the bytes themselves.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // data_ is set only after a successful mmap, so an empty or failed map leaves nothing to unmap.
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  qm_core::Result<std::span<const std::byte>> map(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symbolic link in place of the package. The descriptor is closed when
    // map returns, and the mapping stays valid after that.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) return qm_core::fail(qm_core::io_error_text(errno));
    size_ = static_cast<std::size_t>(st.st_size);
    // An empty file returns an empty span without calling mmap, which refuses a zero length.
    if (size_ == 0) return std::span<const std::byte>{};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (p == MAP_FAILED) return qm_core::fail(qm_core::io_error_text(errno));
    data_ = p;
    return std::span<const std::byte>(static_cast<const std::byte*>(p), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Reads the manifest in a fixed order: JSON, object, version, running version, then the download
// entry, and only then compares versions. So a release that is not newer still fails when its
// entry lacks a url or signature. An empty optional means no newer release.
qm_core::Result<std::optional<PendingUpdate>> read_release_manifest(std::string_view text, std::string_view platform,
                                                                    std::string_view current) {
  auto parsed = json::parse(text);
  if (!parsed) return qm_core::fail(fmt::format("the release information is not valid JSON: {}", parsed.error()));
  const auto* root = parsed->as_object();
  if (!root) return qm_core::fail("the release information is not a JSON object");
  const auto* version_text = string_member(*root, "version");
  if (!version_text) return qm_core::fail("the release information has no version");
  auto version = parse_release_version(*version_text);
  if (!version) return qm_core::fail(fmt::format("the release version {} is not a valid version", *version_text));
  auto running = parse_release_version(current);
  if (!running) return qm_core::fail(fmt::format("the running version {} is not a valid version", current));

  // The top-level object is the fallback entry. It stays in use when there is no platforms table
  // or the table has no entry for this platform, so {"platforms":{}} with a top-level url still
  // works. A table that lists only windows-x86_64 falls back to the root, and the root has no url,
  // which gives "no download for linux-x86_64".
  const json::Object* entry = root;
  if (const auto* platforms = member(*root, "platforms")) {
    const auto* table = platforms->as_object();
    if (!table) return qm_core::fail("the release information's platforms are not a JSON object");
    if (const auto* mine = member(*table, platform)) {
      entry = mine->as_object();
      if (!entry) return qm_core::fail(fmt::format("the release information for {} is not a JSON object", platform));
    }
  }
  const auto* url = string_member(*entry, "url");
  if (!url) return qm_core::fail(fmt::format("the release information has no download for {}", platform));
  const auto* signature = string_member(*entry, "signature");
  if (!signature) return qm_core::fail(fmt::format("the release information has no signature for {}", platform));

  // Equal or older gives "no update": with 2.5.0 running, 2.5.0 compares as 0 and 2.4.9 as
  // negative, and both return an empty optional.
  if (compare_release_versions(*version, *running) <= 0) return std::optional<PendingUpdate>{};
  // The version is kept as written in the manifest, e.g. with a leading v; verify later compares
  // it to the signed comment.
  return std::optional<PendingUpdate>{PendingUpdate{*version_text, *url, *signature, {}}};
}

// Checks the settings once so that check, download and verify can rely on them. The decoded key is
// stored, so the public key text is read only here.
qm_core::Result<Updater> Updater::build(UpdaterConfig config, UpdaterHooks hooks) {
  if (!is_https_url(config.endpoint)) {
    return qm_core::fail(fmt::format("the update endpoint {} does not use the `https` protocol", config.endpoint));
  }
  auto key = decode_minisign_public_key(config.public_key);
  if (!key) return qm_core::fail(fmt::format("the update public key can't be read: {}", key.error()));
  if (!parse_release_version(config.current_version)) {
    return qm_core::fail(fmt::format("the running version {} is not a valid version", config.current_version));
  }
  return Updater(std::move(config), std::move(hooks), *key);
}

// Combines the caller's headers with the updater's defaults and copies the config's connection
// limits. Only the size cap and total timeout differ between manifest and package.
HttpRequest Updater::request(const std::string& url, std::vector<HttpHeader> headers, const char* accept,
                             std::uint64_t max_bytes, std::uint32_t total_timeout_ms) const {
  HttpRequest r;
  r.url = url;
  // Any caller User-Agent is removed whatever its case: each header is tested as a one-element
  // list. The config's agent is appended afterwards.
  std::erase_if(headers, [](const HttpHeader& h) { return has_header({h}, "User-Agent"); });
  if (!has_header(headers, "Accept")) headers.push_back({"Accept", accept});
  headers.push_back({"User-Agent", config_.user_agent});
  r.headers = std::move(headers);
  r.max_body_bytes = max_bytes;
  r.connect_timeout_ms = config_.connect_timeout_ms;
  r.total_timeout_ms = total_timeout_ms;
  r.low_speed_bytes = config_.low_speed_bytes;
  r.low_speed_seconds = config_.low_speed_seconds;
  r.ca_file = config_.ca_file;
  return r;
}

qm_core::Result<std::optional<PendingUpdate>> Updater::check() const {
  auto answer = http_request(
      request(config_.endpoint, {}, "application/json", config_.max_manifest_bytes, config_.check_timeout_ms));
  if (!answer) return qm_core::fail(answer.error());
  // 204 means nothing is offered. It is checked before the 2xx range, so an empty body is never
  // parsed as JSON.
  if (answer->status == 204) return std::optional<PendingUpdate>{};
  // Any other status outside 200–299 is a failure carrying the status and its phrase.
  if (answer->status < 200 || answer->status > 299) {
    return qm_core::fail(fmt::format("the update server answered with status: {}", status_text(answer->status)));
  }
  return read_release_manifest(answer->body, config_.platform, config_.current_version);
}

qm_core::Result<DownloadedPackage> Updater::download(const PendingUpdate& update) const {
  // The manifest is not signed: a plain address would let anyone on the way hold or swap the download.
  if (!is_https_url(update.url)) {
    return qm_core::fail(fmt::format("the update download URL {} does not use the `https` protocol", update.url));
  }
  // The scheme is checked above before this folder exists, so a refused address leaves nothing on
  // disk.
  DownloadedPackage package;
  package.folder = private_folder_path(config_.temp_root, "Quellmark-update", nanoseconds_since_epoch());
  if (auto made = create_private_folder(package.folder); !made) {
    return qm_core::fail(fmt::format("the update could not be stored: {}", made.error()));
  }
  package.file = package.folder / installer_name;
  // Every failure after the folder exists goes through here, so the folder and any partial package
  // are removed.
  auto give_up = [&](std::string text) -> qm_core::Result<DownloadedPackage> {
    remove_folder_quietly(package.folder);
    return qm_core::fail(std::move(text));
  };
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a symbolic link,
  // so only a file made here is written.
  FileHandle file(::open(package.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.fd() < 0) return give_up(fmt::format("the update could not be stored: {}", qm_core::io_error_text(errno)));

  MinisignDigest digest;
  auto r = request(update.url, update.headers, "application/octet-stream", config_.max_package_bytes,
                   config_.download_timeout_ms);
  // Each received piece is written to the file and fed to the digest in the same order. A write
  // failure ends the transfer with errno's text, and size counts only written bytes.
  r.body_sink = [&](std::string_view piece) -> qm_core::Status {
    if (!file.write_all(piece)) {
      return qm_core::fail(fmt::format("the update could not be stored: {}", qm_core::io_error_text(errno)));
    }
    digest.update(std::as_bytes(std::span(piece)));
    package.size += piece.size();
    return {};
  };
  auto answer = http_request(r);
  if (!answer) return give_up(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return give_up(fmt::format("Download request failed with status: {}", status_text(answer->status)));
  }
  // The data is flushed to disk before the installer may run. fchmod sets 0700 exactly, because
  // the mode given to open is narrowed by the process umask.
  if (::fsync(file.fd()) != 0 || ::fchmod(file.fd(), 0700) != 0) {
    return give_up(fmt::format("the update could not be stored: {}", qm_core::io_error_text(errno)));
  }
  package.digest = digest.finish();
  return package;
}

// Checks the signature against the download's digest, then checks that the signed trusted comment
// names this release and platform in the exact form, then checks that the release is newer than
// the running one. The first failed step decides the error.
qm_core::Status Updater::verify(const PendingUpdate& update, const DownloadedPackage& package) const {
  auto signature = decode_base64(update.signature);
  if (!signature) return qm_core::fail("the update's signature is not valid base64");
  // The file is mapped only if verify_minisign_digest calls the callback; the mapping lives until
  // verify returns.
  MappedFile mapped;
  auto checked = verify_minisign_digest(
      key_, package.digest, [&] { return mapped.map(package.file); }, *signature);
  if (!checked) return qm_core::fail(fmt::format("the update's signature does not verify: {}", checked.error()));
  // The manifest is not signed: only the trusted comment says which release and platform the package is, and
  // it must say so in exactly the form the release was signed with.
  if (*checked != release_trusted_comment(update.version, config_.platform)) {
    // Explains a mismatch in order: a comment that is not a release, a wrong platform, a wrong
    // version, and finally a right release in the wrong form. For "v2.6.0" offered as 2.6.0, the
    // version differs, so "signed as version v2.6.0" is returned. For an extra field or a tab,
    // both fields match, so the "names" error is returned.
    auto signed_for = read_release_trusted_comment(*checked);
    if (!signed_for) {
      return qm_core::fail(fmt::format("the update's signature is not for a release: {}", signed_for.error()));
    }
    if (signed_for->platform != config_.platform) {
      return qm_core::fail(
          fmt::format("the update is signed for the platform {}, not for {}", signed_for->platform, config_.platform));
    }
    if (signed_for->version != update.version) {
      return qm_core::fail(fmt::format("the update is signed as version {}, not as the offered {}",
                                       signed_for->version, update.version));
    }
    return qm_core::fail(fmt::format("the update's signature names \"{}\", not \"{}\"", *checked,
                                     release_trusted_comment(update.version, config_.platform)));
  }
  // The signed version equals the offered one here, so the running release is compared with what
  // the key vouched for. 2.5.0 against running 2.5.0 compares as 0 and is refused, and so is
  // either version failing to parse.
  const auto signed_version = parse_release_version(update.version);
  const auto running = parse_release_version(config_.current_version);
  if (!signed_version || !running || compare_release_versions(*signed_version, *running) <= 0) {
    return qm_core::fail(fmt::format("the update's signed version {} is not newer than the running {}",
                                     update.version, config_.current_version));
  }
  return {};
}

qm_core::Status Updater::install(const DownloadedPackage& package) const {
  // before_exit runs before the start, so the program is ready to close while the installer takes
  // over.
  if (hooks_.before_exit) hooks_.before_exit();
  // Through the shell, so that a temporary folder mounted without execution rights does not stop it.
  auto started = ChildProcess::start(config_.shell,
                                     {package.file.string(), "--passive", "--reopen", config_.reopen_program.string()},
                                     package.folder, /*own_session=*/true);
  // On a failed start the program resumes through after_failed_start, and the package folder is
  // removed. The pending update is left to the caller.
  if (!started) {
    if (hooks_.after_failed_start) hooks_.after_failed_start();
    remove_folder_quietly(package.folder);
    return qm_core::fail(fmt::format("the installer could not be started: {}", started.error()));
  }
  // exit_process is expected to end the program. If it returns, as the test hook does, install
  // still reports success.
  if (hooks_.exit_process) hooks_.exit_process(0);
  return {};
}

}  // namespace qm_app
