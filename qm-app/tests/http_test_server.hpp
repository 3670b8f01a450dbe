#pragma once
// A loopback HTTP(S) server for tests (http_test_server.py), with a self-signed certificate for 127.0.0.1
// made by openssl in the test's folder. Files written to `root()` are served under /file/NAME.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qm-app/platform/child_process.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app::testing {

// Makes a self-signed certificate and key for `host_ip` in `folder` ("<name>.pem", "<name>-key.pem"); a
// `subject_alt_name` other than "IP:<host_ip>" names the host otherwise ("DNS:<name>").
inline bool make_certificate(const std::filesystem::path& folder, const std::string& name, const std::string& host_ip,
                             std::string subject_alt_name = {}) {
  if (subject_alt_name.empty()) subject_alt_name = "IP:" + host_ip;
  auto child = ChildProcess::start(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=" + host_ip, "-addext", "subjectAltName=" + subject_alt_name, "-keyout",
       (folder / (name + "-key.pem")).string(), "-out", (folder / (name + ".pem")).string()},
      folder);
  if (!child) return false;
  auto code = child->wait_for(std::chrono::seconds(60));
  return code && *code && **code == 0;
}

class HttpTestServer {
 public:
  enum class Scheme { Http, Https };

  HttpTestServer(const std::filesystem::path& folder, Scheme scheme) : folder_(folder), scheme_(scheme) {
    std::filesystem::create_directories(root());
    std::vector<std::string> args = {std::string(QM_SOURCE_DIR) + "/qm-app/tests/http_test_server.py",
                                     root().string(), (folder_ / "port").string()};
    if (scheme == Scheme::Https) {
      if (!make_certificate(folder_, "server", "127.0.0.1")) {
        ADD_FAILURE() << "openssl could not make the test certificate";
        return;
      }
      args.push_back(ca_file().string());
      args.push_back((folder_ / "server-key.pem").string());
    }
    auto child = ChildProcess::start(QM_TEST_PYTHON3, args, folder_);
    if (!child) {
      ADD_FAILURE() << "the test server did not start: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      if (std::filesystem::exists(folder_ / "port")) {
        port_ = std::stoi(read_text(folder_ / "port"));
        break;
      }
      auto ended = child_->wait_for(std::chrono::milliseconds(50));
      if (ended && *ended) break;
    }
    if (port_ == 0) ADD_FAILURE() << "the test server did not listen";
  }
  ~HttpTestServer() {
    if (child_) child_->kill_and_wait();
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::filesystem::path root() const { return folder_ / "served"; }
  // The certificate the server presents, which a client trusts as its CA.
  std::filesystem::path ca_file() const { return folder_ / "server.pem"; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::filesystem::path folder_;
  Scheme scheme_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace qm_app::testing
