/*
 * Tests for the app-wide state: the update-info snapshot and its JSON, `apply_settings`,
 * `LatestWork` and the toggle item's text. The fixture gives each test an `AppState` whose
 * controller sender is paired with `rx`, a settings path inside a fresh test folder, and a
 * recording shell that manages the state. Each `apply_settings` is checked on four outputs
 * together: the stored record, the saved file, the tray toggle's text and the command queued for
 * the controller. Two tests race applies from worker threads against a toggle posted to the main
 * loop, and expect all four outputs to end in agreement.
 */
#include "qm-app/control/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/testing/test_folder.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;
using testing::TestFolder;

// A fresh state snapshots as the default `UpdateStatus` and writes the three keys in order, with
// null for an absent version or error. The second half checks that quotes inside the error text
// come out escaped.
TEST(UpdateInfo, FreshStateIsEmptyAndWritesInKeyOrder) {
  UpdateState state;
  UpdateStatus snapshot = update_info_snapshot(state);
  EXPECT_EQ(snapshot, UpdateStatus{});
  json::Writer out(json::Writer::Style::Compact);
  write_update_status(out, snapshot);
  EXPECT_EQ(out.text(), R"({"version":null,"installing":false,"error":null})");

  // The aggregate fills version, installing and error in that order, which is the order the
  // expected JSON below names them.
  state.update = {"2.6.0", true, "No \"space\" left."};
  json::Writer full(json::Writer::Style::Compact);
  write_update_status(full, update_info_snapshot(state));
  EXPECT_EQ(full.text(), R"({"version":"2.6.0","installing":true,"error":"No \"space\" left."})");
}

// Each test gets its own folder, shell and state. `rx` keeps the controller's receiving end, so
// commands that `apply_settings` sends can be read back with the non-blocking `try_receive`.
struct ApplyTest : ::testing::Test {
  TestFolder folder;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandReceiver rx;

  // The channel is wired before the shell manages the state. Nothing here creates the "config"
  // folder under the test folder.
  void SetUp() override {
    auto [tx, receiver] = controller_channel();
    state->controller_tx = std::move(tx);
    rx = std::move(receiver);
    state->settings_path = folder / "config" / "settings.json";
    shell->manage(state);
  }
};

// For both values of `enabled`, one apply stores the record, writes exactly `write_settings_json`
// of it, titles the toggle from it (enabled gives "Turn off") and queues one `UpdateSettings`
// command carrying the same record.
TEST_F(ApplyTest, StoresSavesRetitlesAndTellsTheController) {
  for (bool enabled : {false, true}) {
    Settings next;
    next.enabled = enabled;
    next.quality = "off";
    apply_settings(shell, next);
    EXPECT_EQ(settings_snapshot(*state), next);
    EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));
    EXPECT_EQ(shell->menu_text("toggle"), enabled ? "Turn off" : "Turn on");
    // `try_receive` does not wait, so a `Timeout` here would mean the command had not been queued
    // by the time `apply_settings` returned.
    Received got = rx.try_receive();
    ASSERT_EQ(got.kind, Received::Kind::Command);
    EXPECT_EQ(got.command.kind, ControllerCommand::Kind::UpdateSettings);
    EXPECT_EQ(got.command.settings, next);
  }
}

// Replacing `rx` drops the channel's receiving end, so the send to the controller fails. The
// record must still be stored and saved.
TEST_F(ApplyTest, StillStoresAndSavesAfterTheControllerEndedOrWithoutAPath) {
  rx = CommandReceiver();
  Settings next;
  next.echo = false;
  apply_settings(shell, next);
  EXPECT_EQ(settings_snapshot(*state), next);
  EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));

  // Without a path nothing is written, and only the stored record is checked.
  state->settings_path.reset();
  next.echo = true;
  apply_settings(shell, next);
  EXPECT_EQ(settings_snapshot(*state), next);
}

// A failed save keeps the new record in use and leaves its error text in `settings_save_error`,
// which is read under `settings_mutex`. The next save that works writes the file and clears the
// error.
TEST_F(ApplyTest, ASaveThatFailsIsKeptForThePageUntilOneWorks) {
  // A folder in the file's place stands for any write that fails (read-only or full disk).
  std::filesystem::create_directories(*state->settings_path / "x");
  Settings next;
  next.echo = false;
  apply_settings(shell, next);
  EXPECT_EQ(settings_snapshot(*state), next) << "the change is still in use";
  {
    std::lock_guard lock(state->settings_mutex);
    ASSERT_TRUE(state->settings_save_error);
    EXPECT_NE(state->settings_save_error->find("(os error "), std::string::npos) << *state->settings_save_error;
  }
  // Removing the folder lets the same record save on the next apply.
  std::filesystem::remove_all(*state->settings_path);
  apply_settings(shell, next);
  EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));
  std::lock_guard lock(state->settings_mutex);
  EXPECT_FALSE(state->settings_save_error);
}

// A settings file that could not be read at start and is flagged as still in place must not be
// overwritten. The first save moves it aside within the same folder, writes the new file and
// clears the flag.
TEST_F(ApplyTest, AnUnreadableFileLeftInPlaceAtStartIsMovedAsideBeforeTheFirstSave) {
  std::filesystem::create_directories(state->settings_path->parent_path());
  testing::write_text(*state->settings_path, "{\"enab");
  state->damaged_settings_in_place = true;
  Settings next;
  next.quality = "high";
  apply_settings(shell, next);
  EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));
  // Every other file in the folder is collected. Exactly one, holding the damaged text, shows that
  // the old content was kept.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(state->settings_path->parent_path()))
    if (e.path().filename() != "settings.json") kept.push_back(testing::read_text(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{"{\"enab"});
  EXPECT_FALSE(state->damaged_settings_in_place);
}

// With the loop running, the worker's apply must still reach the toggle item, whose text is
// expected by the time the worker has joined.
TEST_F(ApplyTest, FromAnotherThreadTheTextIsSetOnTheMainThread) {
  shell->start_loop();
  Settings off;
  off.enabled = false;
  std::thread worker([&] { apply_settings(shell, off); });
  worker.join();
  EXPECT_EQ(shell->menu_text("toggle"), "Turn on");
  shell->stop_loop();
}

// The tray toggle (main thread) and the page's changes (workers) racing: whoever applies last wins
// everywhere at once, so the stored record, the file, the controller's copy and the item's text agree.
TEST_F(ApplyTest, TogglesAndPageChangesInParallelEndInAgreement) {
  // Each round, three workers and one poster spin until `ready` reaches 4, so their calls overlap.
  // The posted toggle flips whatever record is stored when it runs on the main thread.
  shell->start_loop();
  auto toggle = [this] {
    Settings copy = settings_snapshot(*state);
    copy.enabled = !copy.enabled;
    apply_settings(shell, state, copy);
  };
  std::optional<Settings> controller_copy;
  // 150 rounds give the overlap many chances to interleave differently.
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 3; ++worker) {
      threads.emplace_back([&, worker] {
        Settings next;
        // `enabled` alternates across workers and rounds, and each quality string is unique to its
        // worker and round, so any mismatch between outputs shows up as a different record.
        next.enabled = (round + worker) % 2 == 0;
        next.quality = "q" + std::to_string(worker) + "-" + std::to_string(round);
        next.echo = worker == 1;
        // Start together, so the calls overlap.
        ++ready;
        while (ready < 4) std::this_thread::yield();
        apply_settings(shell, state, next);
      });
    }
    threads.emplace_back([&] {
      ++ready;
      while (ready < 4) std::this_thread::yield();
      shell->post(toggle);
    });
    for (auto& t : threads) t.join();
    // The empty function runs on the main loop after the toggle posted before it, so when the call
    // returns true the toggle has been applied.
    ASSERT_TRUE(run_on_main_thread(*shell, [] {}));  // the posted toggle has run

    Settings stored = settings_snapshot(*state);
    auto saved = parse_settings(testing::read_text(*state->settings_path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, stored);
    // The queue is drained and the last command is the record the controller would hold.
    // `controller_copy` lives across rounds but is overwritten by every command received.
    for (Received got = rx.try_receive(); got.kind == Received::Kind::Command; got = rx.try_receive()) {
      controller_copy = got.command.settings;
    }
    ASSERT_TRUE(controller_copy);
    EXPECT_EQ(*controller_copy, stored);
    // A second trip through the loop flushes the toggle texts posted by the workers' applies
    // before the item is compared.
    ASSERT_TRUE(run_on_main_thread(*shell, [] {}));  // the texts posted by the workers have run
    EXPECT_EQ(shell->menu_text("toggle"), toggle_item_text(stored.enabled));
  }
  shell->stop_loop();
}

// A tray toggle on the main thread while a page change on a worker is still writing start at login:
// the toggle does not wait for the worker's write, and both end with the toggle's record everywhere.
TEST_F(ApplyTest, ATrayToggleDoesNotWaitForAPageChangesFileWrites) {
  // `release` holds back the first launch-at-login write, and `writing` tells the test that the
  // worker has reached it. The watchdog releases it after 20 s so the test cannot hang, and marks
  // that as `released_late`.
  std::promise<void> release, writing;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> release_done{false}, released_late{false};
  auto release_once = [&] {
    if (!release_done.exchange(true)) release.set_value();
  };
  std::mutex mutex;
  std::vector<bool> entries;
  // Only the first call blocks. The flag sits in a `shared_ptr` so that copies of the lambda share
  // it. Every call then records its argument under `mutex`.
  state->launch_at_login = [&, first = std::make_shared<std::atomic<bool>>(true)](bool enabled) {
    if (first->exchange(false)) {
      writing.set_value();
      released.wait();
    }
    std::lock_guard lock(mutex);
    entries.push_back(enabled);
  };
  shell->start_loop();
  Settings page;
  page.quality = "high";
  page.launchAtLogin = false;
  std::thread worker([&] { apply_settings(shell, state, page); });
  // From here on, the worker is stuck inside its launch-at-login write.
  writing.get_future().wait();
  std::thread watchdog([&] {
    if (released.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      released_late = true;
      release_once();
    }
  });
  Settings toggled = page;
  toggled.enabled = !page.enabled;
  toggled.launchAtLogin = true;
  std::promise<void> toggle_done;
  // The toggle runs on the main thread, and the test waits for it. If it waited for the worker's
  // blocked write, only the watchdog could end that wait after 20 s, and `released_late` would be
  // set.
  ASSERT_TRUE(shell->post([&] {
    apply_settings(shell, state, toggled);
    toggle_done.set_value();
  }));
  toggle_done.get_future().wait();
  EXPECT_FALSE(released_late) << "the toggle waited for the page change";
  release_once();
  worker.join();
  watchdog.join();

  EXPECT_EQ(settings_snapshot(*state), toggled);
  EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(toggled));
  // The page's write (false) ran first and the toggle's (true) second, and the toggle's record
  // wins in the state, the file, the item and the controller.
  EXPECT_EQ(entries, (std::vector<bool>{false, true}));
  ASSERT_TRUE(run_on_main_thread(*shell, [] {}));
  EXPECT_EQ(shell->menu_text("toggle"), toggle_item_text(toggled.enabled));
  std::optional<Settings> controller_copy;
  for (Received got = rx.try_receive(); got.kind == Received::Kind::Command; got = rx.try_receive())
    controller_copy = got.command.settings;
  EXPECT_EQ(controller_copy, toggled);
  shell->stop_loop();
}

// Work numbered below what already ran is dropped. Work that arrives while other work runs is left
// to the running caller, and only the newest of it runs. Trace: 2 runs; inside it, 3 is queued and
// then replaced by 4; after 2 returns, the same caller runs 4; 1 is older than 4 and skipped; 5
// runs. The result is 2, 4, 5.
TEST(LatestWork, SkipsOvertakenWorkAndLeavesWaitingWorkToTheRunningCaller) {
  LatestWork work;
  std::vector<int> ran;
  work.run(2, [&] {
    ran.push_back(2);
    work.run(3, [&] { ran.push_back(3); });  // comes while 2 runs: left to this caller
    work.run(4, [&] { ran.push_back(4); });  // overtakes 3
  });
  work.run(1, [&] { ran.push_back(1); });    // older than what ran
  work.run(5, [&] { ran.push_back(5); });
  EXPECT_EQ(ran, (std::vector<int>{2, 4, 5}));
}

// Work that came while newer work was already running is overtaken: it never runs, and what it holds is
// let go (a record whose work holds its owner would otherwise keep both alive for good).
TEST(LatestWork, LetsGoOfWorkThatTheRunningWorkOvertook) {
  // 6 arrives while 7 runs and is older, so it never runs. Its lambda, which holds a copy of
  // `held`, must be destroyed, bringing the count back to 1.
  LatestWork work;
  auto held = std::make_shared<int>(0);
  bool older_ran = false;
  work.run(7, [&] { work.run(6, [&older_ran, held] { older_ran = true; }); });
  EXPECT_FALSE(older_ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ToggleText, FollowsEnabled) {
  EXPECT_EQ(toggle_item_text(true), "Turn off");
  EXPECT_EQ(toggle_item_text(false), "Turn on");
}

}  // namespace
}  // namespace qm_app
