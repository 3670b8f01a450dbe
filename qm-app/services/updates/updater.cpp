#include "qm-app/services/updates/updater.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "qm-app/platform/child_process.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/services/updates/release_signature.hpp"
#include "qm-app/services/updates/release_version.hpp"
#include "qm-app/support/json.hpp"
#include "qm-core/log.hpp"

namespace qm_app {

namespace {

constexpr std::string_view installer_name = "quellmark-installer";

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return h.name.size() == name.size() &&
           std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

const json::Value* member(const json::Object& object, std::string_view name) {
  for (const auto& [key, value] : object)
    if (key == name) return &value;
  return nullptr;
}

const std::string* string_member(const json::Object& object, std::string_view name) {
  const auto* v = member(object, name);
  return v ? v->as_string() : nullptr;
}

std::string status_text(int status) { return fmt::format("{} {}", status, http_reason_phrase(status)); }

}  // namespace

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

  if (compare_release_versions(*version, *running) <= 0) return std::optional<PendingUpdate>{};
  return std::optional<PendingUpdate>{PendingUpdate{*version_text, *url, *signature, {}}};
}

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

HttpRequest Updater::request(const std::string& url, std::vector<HttpHeader> headers, const char* accept,
                             std::uint64_t max_bytes) const {
  HttpRequest r;
  r.url = url;
  std::erase_if(headers, [](const HttpHeader& h) { return has_header({h}, "User-Agent"); });
  if (!has_header(headers, "Accept")) headers.push_back({"Accept", accept});
  headers.push_back({"User-Agent", config_.user_agent});
  r.headers = std::move(headers);
  r.max_body_bytes = max_bytes;
  r.connect_timeout_ms = config_.connect_timeout_ms;
  r.low_speed_bytes = config_.low_speed_bytes;
  r.low_speed_seconds = config_.low_speed_seconds;
  r.ca_file = config_.ca_file;
  return r;
}

qm_core::Result<std::optional<PendingUpdate>> Updater::check() const {
  auto answer = http_request(request(config_.endpoint, {}, "application/json", config_.max_manifest_bytes));
  if (!answer) return qm_core::fail(answer.error());
  if (answer->status == 204) return std::optional<PendingUpdate>{};
  if (answer->status < 200 || answer->status > 299) {
    return qm_core::fail(fmt::format("the update server answered with status: {}", status_text(answer->status)));
  }
  return read_release_manifest(answer->body, config_.platform, config_.current_version);
}

qm_core::Result<std::vector<std::byte>> Updater::download(const PendingUpdate& update) const {
  auto r = request(update.url, update.headers, "application/octet-stream", config_.max_package_bytes);
  if (!is_https_url(update.url) && !is_http_url(update.url)) {
    return qm_core::fail(fmt::format("the update download URL {} is not an http or https address", update.url));
  }
  if (!is_https_url(update.url)) {
    qm_core::log::warn(updater_log_target, "the update download URL {} does not use the `https` protocol", update.url);
    // A plain address is still fetched (the package is checked against its signature); redirects need https.
    r.allow_http = true;
  }
  auto answer = http_request(r);
  if (!answer) return qm_core::fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return qm_core::fail(fmt::format("Download request failed with status: {}", status_text(answer->status)));
  }
  const auto* data = reinterpret_cast<const std::byte*>(answer->body.data());
  return std::vector<std::byte>(data, data + answer->body.size());
}

qm_core::Status Updater::verify(const PendingUpdate& update, const std::vector<std::byte>& package) const {
  auto signature = decode_base64(update.signature);
  if (!signature) return qm_core::fail("the update's signature is not valid base64");
  auto checked = verify_minisign(key_, package, *signature);
  if (!checked) return qm_core::fail(fmt::format("the update's signature does not verify: {}", checked.error()));
  // The manifest is not signed: only the trusted comment says which release and platform the package is.
  auto signed_for = read_release_trusted_comment(*checked);
  if (!signed_for) return qm_core::fail(fmt::format("the update's signature is not for a release: {}", signed_for.error()));
  if (signed_for->platform != config_.platform) {
    return qm_core::fail(
        fmt::format("the update is signed for the platform {}, not for {}", signed_for->platform, config_.platform));
  }
  if (signed_for->version != update.version) {
    return qm_core::fail(
        fmt::format("the update is signed as version {}, not as the offered {}", signed_for->version, update.version));
  }
  const auto signed_version = parse_release_version(signed_for->version);
  const auto running = parse_release_version(config_.current_version);
  if (!signed_version || !running || compare_release_versions(*signed_version, *running) <= 0) {
    return qm_core::fail(fmt::format("the update's signed version {} is not newer than the running {}",
                                     signed_for->version, config_.current_version));
  }
  return {};
}

qm_core::Status Updater::install(const std::vector<std::byte>& package) const {
  const auto folder = private_folder_path(config_.temp_root, "Quellmark-update", nanoseconds_since_epoch());
  if (auto made = create_private_folder(folder); !made) {
    return qm_core::fail(fmt::format("the update could not be stored: {}", made.error()));
  }
  const auto installer = folder / installer_name;
  if (auto written = write_new_file(installer, package, 0700); !written) {
    remove_folder_quietly(folder);
    return qm_core::fail(fmt::format("the update could not be stored: {}", written.error()));
  }
  if (hooks_.before_exit) hooks_.before_exit();
  auto started = ChildProcess::start(installer, {"--passive", "--reopen", config_.reopen_program.string()}, folder,
                                     /*own_session=*/true);
  if (!started) {
    if (hooks_.after_failed_start) hooks_.after_failed_start();
    remove_folder_quietly(folder);
    return qm_core::fail(fmt::format("the installer could not be started: {}", started.error()));
  }
  if (hooks_.exit_process) hooks_.exit_process(0);
  return {};
}

}  // namespace qm_app
