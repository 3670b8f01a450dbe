#pragma once
// The controller's channel: any number of senders, one receiver, messages in the order sent. The
// channel closes when every sender is gone; the receiver then sees `Closed` once the queue is empty.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qm-app/control/settings.hpp"

namespace qm_app {

struct ControllerCommand {
  enum class Kind : std::uint8_t { UpdateSettings, Shutdown };
  Kind kind = Kind::Shutdown;
  Settings settings;  // UpdateSettings only

  static ControllerCommand update_settings(Settings settings) { return {Kind::UpdateSettings, std::move(settings)}; }
  static ControllerCommand shutdown() { return {Kind::Shutdown, {}}; }
};

// What a wait for a command gave.
struct Received {
  enum class Kind : std::uint8_t { Command, Timeout, Closed };
  Kind kind = Kind::Timeout;
  ControllerCommand command;  // Command only
};

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ControllerCommand> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::ChannelState> state);
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}
  CommandSender& operator=(CommandSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~CommandSender();

  // False when the receiver is gone (the controller has ended) or the sender is empty.
  bool send(ControllerCommand command) const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class CommandReceiver {
 public:
  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  // The receiver replaced is released as by its destructor.
  CommandReceiver& operator=(CommandReceiver&& other) noexcept {
    CommandReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~CommandReceiver();

  // The next command at once if one is queued; else waits until `deadline` on the steady clock.
  Received wait_until(std::chrono::steady_clock::time_point deadline);
  // The next command if one is queued, `Closed` when none is and every sender is gone, else `Timeout`.
  Received try_receive();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// A new channel with one sender.
std::pair<CommandSender, CommandReceiver> controller_channel();

}  // namespace qm_app
