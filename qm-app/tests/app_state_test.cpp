/*
 * Tests the app state helpers: the update status snapshot and its compact JSON form, and
 * apply_settings. apply_settings stores the settings, writes them to the settings path, retitles
 * the "toggle" menu item and sends an UpdateSettings command through the controller channel. The
 * ApplyTest fixture wires an AppState to a RecordingShell and keeps the receiving end of the
 * channel, so each apply can be checked for the command it sent.
 */
#include "qm-app/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qm-app/testing/recording_shell.hpp"
#include "qm-app/tests/test_folder.hpp"

namespace qm_app {
namespace {

using testing::RecordingShell;
using testing::TestFolder;

TEST(UpdateInfo, FreshStateIsEmptyAndWritesInKeyOrder) {
  UpdateState state;
  UpdateStatus snapshot = update_info_snapshot(state);
  EXPECT_EQ(snapshot, UpdateStatus{});
  json::Writer out(json::Writer::Style::Compact);
  write_update_status(out, snapshot);
  // The keys come in the order version, installing, error, and a missing optional string is
  // written as null.
  EXPECT_EQ(out.text(), R"({"version":null,"installing":false,"error":null})");

  // The quotes in the error text check that write_update_status escapes them as \".
  state.update = {"2.6.0", true, "No \"space\" left."};
  json::Writer full(json::Writer::Style::Compact);
  write_update_status(full, update_info_snapshot(state));
  EXPECT_EQ(full.text(), R"({"version":"2.6.0","installing":true,"error":"No \"space\" left."})");
}

struct ApplyTest : ::testing::Test {
  TestFolder folder;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandReceiver rx;

  void SetUp() override {
    // The sender goes into the state for apply_settings to use; the receiver stays in the fixture
    // for try_receive.
    auto [tx, receiver] = controller_channel();
    state->controller_tx = std::move(tx);
    rx = std::move(receiver);
    state->settings_path = folder / "config" / "settings.json";
    shell->manage(state);
  }
};

TEST_F(ApplyTest, StoresSavesRetitlesAndTellsTheController) {
  // Both values are applied, so the menu text is checked in each direction.
  for (bool enabled : {false, true}) {
    Settings next;
    next.enabled = enabled;
    next.quality = "off";
    apply_settings(shell, next);
    EXPECT_EQ(settings_snapshot(*state), next);
    EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));
    EXPECT_EQ(shell->menu_text("toggle"), enabled ? "Turn off" : "Turn on");
    Received got = rx.try_receive();
    ASSERT_EQ(got.kind, Received::Kind::Command);
    EXPECT_EQ(got.command.kind, ControllerCommand::Kind::UpdateSettings);
    EXPECT_EQ(got.command.settings, next);
  }
}

TEST_F(ApplyTest, StillStoresAndSavesAfterTheControllerEndedOrWithoutAPath) {
  // Replacing rx drops the receiving end, like a controller that has ended; apply must still store
  // and save.
  rx = CommandReceiver();
  Settings next;
  next.echo = false;
  apply_settings(shell, next);
  EXPECT_EQ(settings_snapshot(*state), next);
  EXPECT_EQ(testing::read_text(*state->settings_path), write_settings_json(next));

  // With no path the settings are still stored in memory; the file is not read back here.
  state->settings_path.reset();
  next.echo = true;
  apply_settings(shell, next);
  EXPECT_EQ(settings_snapshot(*state), next);
}

TEST_F(ApplyTest, FromAnotherThreadTheTextIsSetOnTheMainThread) {
  // The loop runs so that work posted from the worker thread can reach the main thread before the
  // menu text is read.
  shell->start_loop();
  Settings off;
  off.enabled = false;
  std::thread worker([&] { apply_settings(shell, off); });
  worker.join();
  EXPECT_EQ(shell->menu_text("toggle"), "Turn on");
  shell->stop_loop();
}

TEST(ToggleText, FollowsEnabled) {
  EXPECT_EQ(toggle_item_text(true), "Turn off");
  EXPECT_EQ(toggle_item_text(false), "Turn on");
}

}  // namespace
}  // namespace qm_app
