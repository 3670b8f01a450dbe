// The program's entry point: the data folder, the log and the crash handling, the start line, then the
// desktop shell with its facilities (one running copy, notifications, the page's commands), the window,
// the setup step and the event loop, which runs until the program ends.
//
// Exit codes: 0 after a quit or a second start that handed over to the running copy; 2 for a second start
// whose running copy holds the lock but does not answer (a line in the log and on standard error, a desktop
// notification or, with no notification service, a small dialog; no crash report); 101 when the start
// fails (after the failure hook has logged it and written its crash text).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qm-app/app_setup.hpp"
#include "qm-app/commands/app_commands.hpp"
#include "qm-app/commands/command_dispatcher.hpp"
#include "qm-app/commands/task_runtime.hpp"
#include "qm-app/control/controller.hpp"
#include "qm-app/control/live_session.hpp"
#include "qm-app/control/shutdown.hpp"
#include "qm-app/crash/crash_files.hpp"
#include "qm-app/crash/crash_handling.hpp"
#include "qm-app/platform/autostart.hpp"
#include "qm-app/platform/data_dir.hpp"
#include "qm-app/platform/private_folder.hpp"
#include "qm-app/platform/file_logger.hpp"
#include "qm-app/platform/system_info.hpp"
#include "qm-app/services/cable/cable.hpp"
#include "qm-app/services/feedback/feedback_command.hpp"
#include "qm-app/services/updates/updates.hpp"
#include "qm-app/shell/gtk_shell.hpp"
#include "qm-app/shell/page_files.hpp"
#include "qm-app/shell/single_instance.hpp"
#include "qm-app/shell/start_notice.hpp"
#include "qm-app/support/version.hpp"
#include "qm-app/update_notice.hpp"
#include "qm-core/fatal.hpp"
#include "qm-core/log.hpp"
#include "qm-core/os_error.hpp"
#include "qm-core/thread.hpp"
#include "qm-win/audio_layer.hpp"
#include "qm-win/pulse_backend.hpp"

namespace {

using namespace qm_app;

constexpr int failed_start_code = 101;
// A copy holds the lock but did not take the second start's message (stopped, or hanging): this start
// ends without a crash report, since nothing failed in it.
constexpr int unreachable_copy_code = 2;

// Ends the process at once: the log is flushed, but no destructor runs, so nothing joins or waits for
// the threads that are still running (the controller among them).
[[noreturn]] void end_process(int code) {
  qm_core::log::flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// A start that cannot go on: the failure hook logs it and writes its crash text, then the process ends.
[[noreturn]] void start_failed(const std::string& reason) {
  qm_core::report_failure(fmt::format("Quellmark failed to start: {}", reason));
  end_process(failed_start_code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qm_core::mark_main_thread();
  // Before any thread or child exists: a start by the installer after an update that failed.
  const std::optional<std::string> update_failure = take_update_failure();

  // 1-3: the data folder's "logs" and "crashes", and the ten newest crash files kept.
  const std::filesystem::path data = data_dir();
  // The folders are the user's alone (0700), as are the files in them (0600).
  auto logs_made = create_private_folders(data / "logs");
  (void)create_private_folders(data / "crashes");
  prune_crash_dumps(data / "crashes");

  // 4: the log. A log that cannot be written is said once, on standard error and in the page's
  // diagnostics; the logger goes on trying at every line.
  std::optional<std::string> log_problem;
  if (!qm_core::log::current_sink()) {
    std::optional<OpenedLog> log_file = open_log_file();
    const int open_error = errno;
    if (!log_file) {
      log_problem = fmt::format("{}: {}", (data / "logs").string(),
                                logs_made ? qm_core::io_error_text(open_error) : logs_made.error());
      std::fprintf(stderr, "Quellmark cannot write its log in %s\n", log_problem->c_str());
    }
    qm_core::log::set_sink(std::make_shared<FileLogger>(data / "logs", std::move(log_file), log_rotation_limit, false));
  }

  // 5-7: the failure hook, the minidump writer and the fault handlers.
  install_crash_handling(data / "crashes");

  // 8
  qm_core::log::info(app_log_target, "Quellmark {} starting on {}, {}", version_text, windows_version(), arch_text());

  // 9-11: the shell. One running copy per user comes first: a second start hands over and ends here.
  char cwd_buffer[4096];
  std::string cwd = ::getcwd(cwd_buffer, sizeof cwd_buffer) ? cwd_buffer : "";
  auto instance_folder = instance_dir(process_env());
  if (!instance_folder) start_failed(instance_folder.error());
  auto claim = claim_instance(*instance_folder, SecondStart{args, cwd});
  if (!claim) start_failed(claim.error());
  if (std::holds_alternative<HandedOver>(*claim)) {
    qm_core::log::info(app_log_target, "Handed over to the running copy");
    end_process(0);
  }
  if (const auto* unreachable = std::get_if<RunningCopyUnreachable>(&*claim)) {
    qm_core::log::warn(app_log_target, "Quellmark is already running but did not answer: {}", unreachable->reason);
    std::string text = fmt::format(
        "Quellmark is already running but did not answer ({}). If it stays unresponsive, end it and start Quellmark "
        "again.",
        unreachable->reason);
    std::fprintf(stderr, "%s\n", text.c_str());
    // A start from the menu shows no standard error.
    if (auto shown = show_start_notice("Quellmark is not responding", text); !shown)
      qm_core::log::warn(app_log_target, "The explanation could not be shown: {}", shown.error());
    end_process(unreachable_copy_code);
  }
  auto instance = std::make_shared<InstanceServer>(std::move(std::get<InstanceServer>(*claim)));

  // The sound server's audio devices, for the controller and the page. Nothing connects yet: the first
  // listing does, and a server that is not there (or goes away) is tried again on every later use. The
  // connections' settings file (no shared memory) is written here, before any thread reads the environment.
  qm_win::layer::install_backend(qm_win::pulse::make_pulse_backend({.client_config = data / "pulse-client.conf"}));

  auto made = GtkShell::create("Quellmark");
  if (!made) start_failed(made.error());
  std::shared_ptr<GtkShell> shell = *made;
  std::weak_ptr<GtkShell> weak = shell;

  // Second starts are read on a thread of their own (a client that connects and stays silent holds its
  // reader for a while); the window is shown from the main thread.
  auto instance_reader = qm_core::start_thread("qm-instance", [weak, instance] {
    for (;;) {
      if (!instance->wait_for_client(std::chrono::hours(1))) continue;
      while (auto message = instance->accept_one()) {
        if (!*message) {
          qm_core::log::warn(app_log_target, "Refused a second-start message: {}", message->error());
          continue;
        }
        auto s = weak.lock();
        if (!s) return;
        (void)s->post([weak, start = std::move(**message)] {
          if (auto target = weak.lock()) on_second_instance(*target, start.args, start.cwd);
        });
      }
    }
  });
  if (!instance_reader) start_failed(instance_reader.error());
  instance_reader->detach();

  auto runtime = std::make_shared<TaskRuntime>();
  auto dispatcher = std::make_shared<CommandDispatcher>(shell, runtime);
  AppCommandSources sources;
  sources.unseen_crash = [] { return has_unseen_crash(); };
  sources.mark_crashes_seen = [] { mark_crashes_seen(); };
  sources.log_problem = log_problem;
  register_app_commands(*dispatcher, sources);
  register_tutorial_commands(*dispatcher);
  register_cable_commands(*dispatcher);
  // After an update's installer could not be started, the audio the update stopped comes back.
  register_update_commands(*dispatcher, [](const AppHandle& app) {
    auto state = app ? app->app_state() : nullptr;
    if (!state) return;
    auto started = start_controller(app, *state, settings_snapshot(*state), std::make_shared<LiveSessionFactory>());
    if (!started) qm_core::log::error(app_log_target, "The audio controller could not be started again: {}", started.error());
  });
  register_feedback_commands(*dispatcher);
  shell->set_page_commands([dispatcher](std::string command, std::string args_json, GtkShell::Reply reply) {
    dispatcher->dispatch(std::move(command), std::move(args_json), std::move(reply));
  });
  shell->set_close_handler([weak](std::string_view label) {
    auto s = weak.lock();
    return s && on_main_window_event(*s, label);
  });

  WindowConfig window;
  window.title = "Quellmark";
  window.storage_dir = (data / "webview").string();
  if (auto created = shell->create_window(window); !created) start_failed(created.error());

  SetupParts parts;
  parts.args = args;
  std::string_view png = tray_image_png();
  parts.tray_png.assign(png.begin(), png.end());
  auto sessions = std::make_shared<LiveSessionFactory>();
  parts.start_controller = [sessions](const AppHandle& app, AppState& state, const Settings& settings) {
    return start_controller(app, state, settings, sessions);
  };
  parts.quit = quit_application;
  parts.installed = [] { return is_installed(); };
  parts.update_notifier = [](const AppHandle& app) {
    run_update_notifier(app, check_for_update, [](std::chrono::seconds period) {
      std::this_thread::sleep_for(period);
      return true;
    });
  };
  parts.launch_at_login = [](bool enabled) { update_launch_at_login(enabled); };
  if (auto ready = setup_app(shell, parts); !ready) start_failed(ready.error());
  // The update's installer reopened this copy after it could not put the new one in place: the window shows,
  // as after an update, with the update's error on the page.
  if (auto state = shell->app_state(); update_failure && state) {
    note_update_failure(*state->update_state, *update_failure);
    show_main_window(*shell);
  }

  // 12
  int code = shell->run();
  end_process(code);
}
