#pragma once
// The self-updater: finds a release in the update server's manifest, downloads its package, checks the
// package's minisign signature against the built-in public key and starts the package's installer.
//
// Manifest ("latest.json"): {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}; "url" and "signature" may stand at the top level instead. "signature" is the base64 of
// the minisign signature file of the package. Only a release newer than the running version is offered.
//
// Download: the package goes straight into a private folder (mode 0700, its file created new with mode 0700
// and never through a link) while its digest is taken; nothing of it is held in memory. The check and the
// download each have an overall deadline, a low-speed abort and a size cap.
//
// Installation: the before-exit hook runs, the package is started as the installer through /bin/sh (so a
// temporary folder mounted without execution rights does not stop it) with "--passive" and
// "--reopen <program>" in a session of its own, and the process ends with code 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm-app/services/updates/minisign.hpp"
#include "qm-app/services/updates/release_signature.hpp"
#include "qm-app/support/http.hpp"
#include "qm-core/result.hpp"

namespace qm_app {

// The release found by a check: what an installation consumes.
struct PendingUpdate {
  std::string version;
  std::string url;                  // the package
  std::string signature;            // base64 of the package's minisign signature file
  std::vector<HttpHeader> headers;  // extra request headers for the download (the program adds none)
};

struct UpdaterConfig {
  std::string endpoint;        // the manifest's https address
  std::string public_key;      // base64 of the minisign public key file
  std::string current_version; // the running release
  std::string platform = std::string(release_platform);
  std::string user_agent = "quellmark-updater/1.0";
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
  std::uint32_t connect_timeout_ms = 30'000;
  // The whole check ends after this long, whatever the server sends.
  std::uint32_t check_timeout_ms = 60'000;
  // The whole download ends after this long: the largest package at about 100 kB/s.
  std::uint32_t download_timeout_ms = 90 * 60'000;
  // A transfer slower than this many bytes per second for `low_speed_seconds` is ended.
  std::uint32_t low_speed_bytes = 1024;
  std::uint32_t low_speed_seconds = 60;
  std::optional<std::filesystem::path> ca_file;  // test-only: trusted instead of the system's CA store
  std::filesystem::path temp_root;               // the folder for the installer's private folder
  std::filesystem::path reopen_program;          // the program the installer reopens
  std::filesystem::path shell = "/bin/sh";       // what runs the installer
};

// What the program does around the installer's start.
struct UpdaterHooks {
  // Runs before the installer starts (the program stops its audio, writes the reopen marker, flushes the log).
  std::function<void()> before_exit;
  // Runs when the installer could not be started after `before_exit`: the program takes up its work again.
  std::function<void()> after_failed_start;
  // Ends the process; returns only in tests.
  std::function<void(int)> exit_process;
};

// A package downloaded into a private folder of its own, and the BLAKE2b-512 digest of its bytes.
struct DownloadedPackage {
  std::filesystem::path folder;  // mode 0700; whoever gives up on the package removes it
  std::filesystem::path file;    // mode 0700
  std::uint64_t size = 0;
  std::array<std::uint8_t, 64> digest{};
};

class Updater {
 public:
  // Checks the configuration: an https endpoint, a readable public key and running version.
  static qm_core::Result<Updater> build(UpdaterConfig config, UpdaterHooks hooks);

  // Fetches the manifest: a newer release, none (status 204, or no newer version), or the failure's text.
  qm_core::Result<std::optional<PendingUpdate>> check() const;

  // Downloads the package into a new private folder under `temp_root` (only from an https address). On
  // failure nothing is left behind.
  qm_core::Result<DownloadedPackage> download(const PendingUpdate& update) const;

  // Checks the package against the update's signature with the configured key, and that the signature's
  // trusted comment is exactly `release_trusted_comment(offered version, this platform)`, of a release newer
  // than the running one.
  qm_core::Status verify(const PendingUpdate& update, const DownloadedPackage& package) const;

  // Runs the before-exit hook, starts the installer and ends the process with code 0. Returns an error when
  // the installer cannot be started; the package's folder is then removed.
  qm_core::Status install(const DownloadedPackage& package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, UpdaterHooks hooks, MinisignPublicKey key)
      : config_(std::move(config)), hooks_(std::move(hooks)), key_(key) {}
  HttpRequest request(const std::string& url, std::vector<HttpHeader> headers, const char* accept,
                      std::uint64_t max_bytes, std::uint32_t total_timeout_ms) const;

  UpdaterConfig config_;
  UpdaterHooks hooks_;
  MinisignPublicKey key_;
};

// Reads a manifest: the release for `platform` when it is newer than `current`, else nothing.
qm_core::Result<std::optional<PendingUpdate>> read_release_manifest(std::string_view text, std::string_view platform,
                                                                    std::string_view current);

}  // namespace qm_app
