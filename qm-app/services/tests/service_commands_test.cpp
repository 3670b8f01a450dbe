// The page commands of the cable setup and of the update installation, through the dispatcher.
#include <gtest/gtest.h>

#include "qm-app/services/cable/cable.hpp"
#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/testing/command_result_printer.hpp"
#include "qm-app/tests/http_test_server.hpp"
#include "qm-app/services/updates/tests/minisign_signer.hpp"
#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/services/updates/updates.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"

namespace qm_app {
namespace {

using testing::HttpTestServer;
using testing::MinisignSigner;
using testing::RecordingShell;
using testing::TestFolder;

// The update-notice thread takes the check as a plain function of the application handle.
static_assert(std::is_constructible_v<std::function<void(const AppHandle&)>, decltype(&check_for_update)>);

// Shared fixture: a recording shell, a task runtime and a dispatcher that routes page commands.
// The application state is handed to the shell before each test.
struct ServiceCommandsTest : ::testing::Test {
  TestFolder folder;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(2, 1);
  CommandDispatcher dispatcher{shell, runtime};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  qm_core::log::ScopedCapture capture;

  // The reopen marker is placed inside the test folder. Finishing controller_end stands for a
  // controller that has already ended.
  void SetUp() override {
    state->update_reopen_marker = folder / "config" / "update-reopen";
    state->controller_end->finish();  // no controller runs in these tests
    // Commands look the state up through the shell, so it must be managed before any call.
    // NothingPending shows the answer when it is not.
    shell->manage(state);
  }
  // Shutting the runtime down in TearDown ends its tasks before the fixture's members are
  // destroyed.
  void TearDown() override { runtime->shutdown(); }
};

TEST_F(ServiceCommandsTest, CableCommands) {
  std::vector<std::string> opened;
  CableCommandSources sources;
  // The machine store is file-backed under the test folder. Writing the uninstall value's file
  // below makes the cable count as registered.
  sources.store = [this] { return linux_machine_store(folder.path()); };
  sources.open = [&](const std::string& address) { opened.push_back(address); };
  sources.context = [this] {
    CableSetupContext context;
    context.exe = folder / "app" / "quellmark";
    context.temp_root = folder.path();
    return context;
  };
  register_cable_commands(dispatcher, sources);

  EXPECT_EQ(dispatcher.call("cable_registered", ""), CommandResult("false"));
  const auto value = machine_value_path(folder.path(), cable_uninstall_key, cable_uninstall_value).value();
  std::filesystem::create_directories(value.parent_path());
  testing::write_text(value, "x");
  EXPECT_EQ(dispatcher.call("cable_registered", ""), CommandResult("true"));

  // The download page's address goes to the open callback, and the command answers null.
  EXPECT_EQ(dispatcher.call("open_cable_download", ""), CommandResult("null"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://vb-audio.com/Cable/"});

  // No setup program sits beside the context's exe, so installing fails with that sentence.
  EXPECT_EQ(dispatcher.call("install_cable", ""),
            CommandResult(qm_core::fail("The cable's setup isn't in this copy of Quellmark.")));
}

TEST_F(ServiceCommandsTest, SetupRunEndingInAFailureGoesToTheFailureHook) {
  CableCommandSources sources;
  // The context source throws. The task running the install turns this into a panic.
  sources.context = []() -> CableSetupContext { throw std::runtime_error("no folder for you"); };
  register_cable_commands(dispatcher, sources);
  std::vector<std::string> failures;
  // The hook is swapped in for the call and restored right after, so later tests see the previous
  // hook.
  auto previous =
      qm_core::set_failure_hook([&](const qm_core::Failure& f) { failures.push_back(std::string(f.message)); });
  auto r = dispatcher.call("install_cable", "");
  qm_core::set_failure_hook(previous);
  // The command answers with the generic panic text. The hook also receives the exception's
  // message.
  EXPECT_EQ(r, CommandResult(qm_core::fail("blocking task panicked")));
  EXPECT_EQ(failures, std::vector<std::string>{"blocking task panicked: no folder for you"});
}

struct UpdateCommandTest : ServiceCommandsTest {
  HttpTestServer server{folder.path() / "server", HttpTestServer::Scheme::Https};
  MinisignSigner signer;
  int restarts = 0;
  std::filesystem::path program = folder / "prefix" / "lib" / "quellmark" / "quellmark";
  // The config lambda reads this member each time it runs, so a test can change it after SetUp and
  // still take effect.
  std::filesystem::path shell_program = "/bin/sh";

  void SetUp() override {
    ServiceCommandsTest::SetUp();
    std::filesystem::create_directories(program.parent_path());
    // The restart callback counts calls. It runs when an installer could not be started and the
    // program resumes.
    register_update_commands(
        dispatcher, [this](const AppHandle&) { ++restarts; },
        [this] {
          UpdaterConfig config;
          config.endpoint = server.url("/file/latest.json");
          config.public_key = signer.public_key_setting();
          config.current_version = "2.5.0";
          config.ca_file = server.ca_file();
          config.temp_root = folder.path();
          config.reopen_program = program;
          config.shell = shell_program;
          return config;
        });
  }

  // Publishes the package on the server and marks 2.6.0 as pending. The signature comes from the
  // test signer, whose public key is in the updater config.
  void offer(const std::string& package) {
    testing::write_text(server.root() / "package", package);
    state->update_state->update.version = "2.6.0";
    state->update_state->pending_update = std::make_shared<PendingUpdate>(PendingUpdate{
        "2.6.0", server.url("/file/package"), signer.sign_release(package, "2.6.0"), {}});
  }
};

// With no pending update, the command answers the failure text, exits nothing and logs nothing.
TEST_F(UpdateCommandTest, NothingPending) {
  EXPECT_EQ(dispatcher.call("install_update", ""), CommandResult(qm_core::fail(std::string(update_failed_text))));
  EXPECT_TRUE(shell->exit_codes().empty());
  EXPECT_TRUE(capture.sink().lines().empty());

  // Before the state is stored the answer is the same text.
  auto bare = std::make_shared<RecordingShell>();
  // This dispatcher's shell never manages a state, yet the command still answers with the same
  // failure text.
  CommandDispatcher early{bare, runtime};
  register_update_commands(early, [](const AppHandle&) {});
  EXPECT_EQ(early.call("install_update", ""), CommandResult(qm_core::fail(std::string(update_failed_text))));
}

TEST_F(UpdateCommandTest, InstallerStartsAndTheProgramExits) {
  const auto args = folder / "installer-args";
  // The installer script writes its arguments to a .tmp file and renames it, so the polled file
  // appears only when complete.
  offer("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + ".tmp' && mv '" + args.string() + ".tmp' '" +
        args.string() + "'\n");
  EXPECT_EQ(dispatcher.call("install_update", ""), CommandResult("null"));
  // The program exits with code 0 so the installer can replace it. The reopen marker is left for
  // the next start.
  EXPECT_EQ(shell->exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(std::filesystem::exists(*state->update_reopen_marker));
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info, "Closing for the update"));
  // Polls for up to 600 × 50 ms = 30 s while the detached installer runs.
  for (int i = 0; i < 600 && !std::filesystem::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(testing::read_text(args), "--passive\n--reopen\n" + program.string() + "\n");
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateCommandTest, InstallerThatCannotStartResumesTheProgram) {
  offer("exit 0\n");
  // The shell does not exist, so the installer cannot start.
  shell_program = folder / "no-shell";
  EXPECT_EQ(dispatcher.call("install_update", ""), CommandResult(qm_core::fail(std::string(update_failed_text))));
  // The program resumes through the restart callback and no reopen marker remains. The update
  // status keeps 2.6.0 with the failure text.
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(std::filesystem::exists(*state->update_reopen_marker));
  EXPECT_TRUE(shell->exit_codes().empty());
  EXPECT_EQ(update_info_snapshot(*state->update_state),
            (UpdateStatus{"2.6.0", false, std::string(update_failed_text)}));
}

}  // namespace
}  // namespace qm_app
