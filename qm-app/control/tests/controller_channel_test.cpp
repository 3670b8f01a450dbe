/*
 * Tests for the controller command channel: a paired sender and receiver passing commands in
 * order. `try_receive` and `wait_until` report `Timeout` when nothing is queued, and `Closed` once
 * every sender is gone and the queue has drained. A send returns false once the receiver is gone,
 * or from a default-constructed sender.
 */
#include "qm-app/control/controller_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm_app {
namespace {

using Kind = Received::Kind;

TEST(ControllerChannel, DeliversInOrderThenTimesOut) {
  auto [tx, rx] = controller_channel();
  Settings off;
  off.enabled = false;
  ASSERT_TRUE(tx.send(ControllerCommand::update_settings(off)));
  ASSERT_TRUE(tx.send(ControllerCommand::shutdown()));

  Received first = rx.try_receive();
  ASSERT_EQ(first.kind, Kind::Command);
  EXPECT_EQ(first.command.kind, ControllerCommand::Kind::UpdateSettings);
  EXPECT_FALSE(first.command.settings.enabled);
  EXPECT_EQ(rx.try_receive().command.kind, ControllerCommand::Kind::Shutdown);
  EXPECT_EQ(rx.try_receive().kind, Kind::Timeout);
  // A deadline that has already passed gives `Timeout` without blocking.
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now()).kind, Kind::Timeout);
}

TEST(ControllerChannel, ClosesWhenEverySenderIsGoneAfterTheQueueDrains) {
  auto [tx, rx] = controller_channel();
  {
    CommandSender copy = tx;
    // `copy` is the only sender left, and leaving the block drops it. The command it queued is
    // still delivered before `Closed`.
    tx = CommandSender();
    ASSERT_TRUE(copy.send(ControllerCommand::shutdown()));
  }
  EXPECT_EQ(rx.try_receive().kind, Kind::Command);
  EXPECT_EQ(rx.try_receive().kind, Kind::Closed);
  // A closed channel answers at once despite the hour-long deadline.
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)).kind, Kind::Closed);
}

TEST(ControllerChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = controller_channel();
  { CommandReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(ControllerCommand::shutdown()));
  // A sender that was never paired has no channel, so its send fails as well.
  EXPECT_FALSE(CommandSender().send(ControllerCommand::shutdown()));
}

TEST(ControllerChannel, WaitWakesForACommandFromAnotherThread) {
  auto [tx, rx] = controller_channel();
  std::thread sender([tx = tx] { tx.send(ControllerCommand::shutdown()); });
  Received got = rx.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
  sender.join();
  EXPECT_EQ(got.kind, Kind::Command);
}

}  // namespace
}  // namespace qm_app
