/*
 * Works out which client settings files libpulse would read for this process, then writes a
 * settings file that includes them in that order and turns shared memory off, and points
 * PULSE_CLIENTCONFIG at it. The environment is read once through getenv, with the password
 * database standing in for an empty or unset HOME. The found paths become ".include" lines in the
 * written text. That text goes to a temporary file that is renamed over the target, and only after
 * that is the variable set.
 */
#include "qm-win/pulse_client_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qm_win::pulse {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "PULSE_CLIENTCONFIG";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The user's client.conf as libpulse finds it, whether or not it exists.
std::optional<fs::path> user_file(const ClientConfigEnv& env) {
  // PULSE_CONFIG_PATH wins whenever it is set, even when it is empty; the XDG and HOME variables
  // count only when they are not empty.
  if (env.config_path) return fs::path(*env.config_path) / "client.conf";
  if (env.xdg_config_home && !env.xdg_config_home->empty()) return fs::path(*env.xdg_config_home) / "pulse" / "client.conf";
  if (env.home && !env.home->empty()) return fs::path(*env.home) / ".config" / "pulse" / "client.conf";
  return std::nullopt;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

ClientConfigEnv process_client_config_env() {
  ClientConfigEnv env{variable(kVariable), variable("PULSE_CONFIG_PATH"), variable("XDG_CONFIG_HOME"), variable("HOME")};
  if (!env.home || env.home->empty()) {
    // libpulse falls back to the password database, as here.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // If the lookup fails or the 4096-byte buffer is too small, HOME stays unset, user_file finds
    // nothing, and the system file is used.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) env.home = found->pw_dir;
  }
  return env;
}

}  // namespace

std::vector<fs::path> client_config_files(const ClientConfigEnv& env, const fs::path& system_file) {
  std::optional<fs::path> main_file;
  std::error_code ec;
  if (env.client_config) {
    // A name libpulse cannot open (an empty one among them) gives its built-in settings.
    if (env.client_config->empty()) return {};
    // The path is made absolute against the current directory now, so the written ".include" line
    // and the ".d" folder name do not depend on where the later connection runs.
    main_file = fs::absolute(*env.client_config, ec);
    if (ec) return {};
  } else if (auto user = user_file(env); user && is_file(*user)) {
    main_file = *user;
  } else if (is_file(system_file)) {
    main_file = system_file;
  }
  std::vector<fs::path> files;
  if (!main_file) return files;
  files.push_back(*main_file);
  std::vector<fs::path> extra;
  // A missing ".d" folder sets ec before the first step, so the loop runs zero times. An error
  // partway through stops the loop, and the files gathered so far are kept. For example,
  // "/etc/pulse/client.conf" looks in "/etc/pulse/client.conf.d".
  for (fs::directory_iterator it(main_file->string() + ".d", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf" && is_file(it->path())) extra.push_back(it->path());
  }
  // The sort compares the plain name strings byte by byte, so "10-a.conf" comes before "9-b.conf".
  std::ranges::sort(extra, [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

std::expected<std::string, std::string> client_config_text(std::span<const fs::path> includes) {
  std::string text =
      "# Written by Quellmark for its own connections to the sound server: your settings, then no shared memory.\n";
  for (const fs::path& file : includes) {
    const std::string name = file.string();
    // Inside the settings syntax, '#' or ';' would start a comment and a line break would end the
    // directive, so such a path could not be included whole.
    if (name.find_first_of("#;\n\r") != std::string::npos)
      return std::unexpected("the settings file " + name + " has a name the client settings cannot include");
    text += ".include " + name + "\n";
  }
  text += "enable-shm = no\n";
  return text;
}

std::expected<void, std::string> use_client_config_without_shared_memory(const fs::path& file) {
  ClientConfigEnv env = process_client_config_env();
  std::error_code ec;
  const fs::path target = fs::absolute(file, ec).lexically_normal();
  if (ec) return std::unexpected("cannot place " + file.string() + ": " + ec.message());
  // The target is kept only if it already exists. If the variable names the target but the file is
  // missing, the variable is dropped, and the text is built from the user or system files instead.
  if (env.client_config && fs::absolute(*env.client_config, ec).lexically_normal() == target && !ec) {
    if (is_file(target)) return {};
    env.client_config.reset();  // never a file that includes itself
  }
  auto text = client_config_text(client_config_files(env, kSystemClientConfig));
  if (!text) return std::unexpected(text.error());
  // Written whole under a temporary name first: another copy of the program may be reading the file.
  const fs::path partial = target.string() + ".partial-" + std::to_string(::getpid());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + partial.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
  // errno is saved before close can overwrite it. A short write counts as a failure.
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    fs::remove(partial, ec);
    return std::unexpected("cannot write " + partial.string() + ": " + std::strerror(write_error));
  }
  if (fs::rename(partial, target, ec); ec) {
    fs::remove(partial, ec);
    return std::unexpected("cannot write " + target.string() + ": " + ec.message());
  }
  if (::setenv(kVariable, target.c_str(), 1) != 0) return std::unexpected(std::string("cannot set ") + kVariable);
  return {};
}

}  // namespace qm_win::pulse
