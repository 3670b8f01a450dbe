#pragma once
// A report context for tests: everything below one test folder (data folder "data", an empty hardware
// root), no audio devices, a fixed boundary, and an upload that records each post and answers as told.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "qm-app/services/feedback/feedback_report.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app::testing {

struct RecordedUploads {
  std::vector<UploadPost> posts;
  qm_core::Result<int> answer = 204;
  int marked = 0;
};

inline ReportContext test_report_context(const std::filesystem::path& folder,
                                         const std::shared_ptr<RecordedUploads>& uploads) {
  ReportContext c;
  c.data_folder = folder / "data";
  c.machine = linux_machine_store();
  c.diagnostics.machine = c.machine;
  c.diagnostics.hardware_root = folder / "root";
  c.diagnostics.logs = folder / "data/logs";
  c.diagnostics.list_devices = [] { return DiagnosticsDevices{}; };
  c.upload.url = "https://hooks.example/api/webhooks/1/secret";
  c.upload.boundary = [] { return std::string("quellmark-b0"); };
  c.upload.send = [uploads](const UploadPost& post) {
    uploads->posts.push_back(post);
    return uploads->answer;
  };
  c.upload.mark_crashes_seen = [uploads] { ++uploads->marked; };
  return c;
}

}  // namespace qm_app::testing
