#pragma once
// A controller clock for tests: time stands still except inside the command wait, which jumps to the
// deadline, or to the time of the next scheduled action when that comes first (the action runs there,
// and a command it sends ends the wait at that time). Every wait is recorded. Past the limit the wait
// reports the channel closed, so a test without a scheduled shut-down still ends.
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "qm-app/control/controller.hpp"

namespace qm_app::testing {

class FakeClock final : public ControllerClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  explicit FakeClock(duration limit = std::chrono::minutes(10)) : limit_(limit) {}

  // Time since the clock's start.
  duration elapsed() const { return now_ - start_; }

  // Runs the action when the controller's wait reaches this time since the start (actions of the same
  // time run in the order scheduled).
  void at(duration when, std::function<void()> action) { actions_.emplace(start_ + when, std::move(action)); }

  struct Wait {
    duration began;   // since the start
    duration length;  // deadline - began
    duration waited;  // how long the wait really lasted
  };
  const std::vector<Wait>& waits() const { return waits_; }
  bool overran() const { return overran_; }

  time_point now() override { return now_; }

  Received wait(CommandReceiver& commands, time_point deadline) override {
    Wait record{now_ - start_, deadline - now_, {}};
    time_point began = now_;
    Received got = wait_inner(commands, deadline);
    record.waited = now_ - began;
    waits_.push_back(record);
    return got;
  }

 private:
  Received wait_inner(CommandReceiver& commands, time_point deadline) {
    Received got = commands.try_receive();
    if (got.kind != Received::Kind::Timeout) return got;
    while (!actions_.empty() && actions_.begin()->first <= deadline) {
      auto node = actions_.extract(actions_.begin());
      if (node.key() > now_) now_ = node.key();
      node.mapped()();
      got = commands.try_receive();
      if (got.kind != Received::Kind::Timeout) return got;
    }
    if (deadline > now_) now_ = deadline;
    if (now_ - start_ > limit_) {
      overran_ = true;
      return {Received::Kind::Closed, {}};
    }
    return got;
  }

  time_point start_ = time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  duration limit_;
  std::multimap<time_point, std::function<void()>> actions_;
  std::vector<Wait> waits_;
  bool overran_ = false;
};

}  // namespace qm_app::testing
