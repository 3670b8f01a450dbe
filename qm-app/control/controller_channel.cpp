/*
 * A command queue shared by many senders and one receiver through a mutex-guarded `ChannelState`
 * holding the queue, the live-sender count and whether the receiver lives. Each sender copy raises
 * the count and its destructor lowers it. The last one to go wakes the receiver, whose waits then
 * end as `Closed` once the queue is drained.
 */
#include "qm-app/control/controller_channel.hpp"

namespace qm_app {

CommandSender::CommandSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender::~CommandSender() {
  if (!state_) return;
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = --state_->senders == 0;
  }
  // Notified outside the lock so the woken receiver can see `senders == 0` at once.
  if (closed) state_->cv.notify_all();
}

bool CommandSender::send(ControllerCommand command) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    // Once the receiver is destroyed, sends report false and queue nothing.
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(command));
  }
  state_->cv.notify_all();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

namespace {
Received take(detail::ChannelState& state) {
  // Queued commands win over `Closed`, so commands sent before the last sender went are still
  // delivered.
  if (!state.queue.empty()) {
    Received received{Received::Kind::Command, std::move(state.queue.front())};
    state.queue.pop_front();
    return received;
  }
  if (state.senders == 0) return {Received::Kind::Closed, {}};
  return {Received::Kind::Timeout, {}};
}
}  // namespace

Received CommandReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return {Received::Kind::Closed, {}};
  std::unique_lock lock(state_->mutex);
  // The predicate absorbs spurious wakeups. On reaching the deadline with an empty queue and live
  // senders, `take` yields `Timeout`.
  state_->cv.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  return take(*state_);
}

Received CommandReceiver::try_receive() {
  if (!state_) return {Received::Kind::Closed, {}};
  std::lock_guard lock(state_->mutex);
  return take(*state_);
}

std::pair<CommandSender, CommandReceiver> controller_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {CommandSender(state), CommandReceiver(state)};
}

}  // namespace qm_app
