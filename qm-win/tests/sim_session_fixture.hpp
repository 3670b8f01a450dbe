#pragma once
// A simulated machine for the stream and session tests: a microphone, the cable, speakers and
// headphones, with the speakers and the microphone as defaults.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "qm-win/testing/sim_backend.hpp"

namespace qm_win::testing {

inline constexpr std::uint64_t kTicksPerFrame = 10'000'000 / 48'000;  // not exact; only for spacing

class SimMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    add(u"mic", layer::DataFlow::Capture, "Desk Microphone", layer::endpoint_form_factor::Microphone);
    add(u"cable", layer::DataFlow::Render, "CABLE Input", layer::endpoint_form_factor::Speakers);
    add(u"spk", layer::DataFlow::Render, "Speakers", layer::endpoint_form_factor::Speakers);
    add(u"hp", layer::DataFlow::Render, "Headphones", layer::endpoint_form_factor::Headphones);
    for (auto role : {layer::Role::Console, layer::Role::Communications}) {
      sim->set_default(layer::DataFlow::Render, role, u"spk");
      sim->set_default(layer::DataFlow::Capture, role, u"mic");
    }
  }

  void add(std::u16string id, layer::DataFlow flow, std::string_view name, std::uint32_t form_factor) {
    sim::SimEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.name = sim::text(name);
    e.form_factor = sim::number(form_factor);
    e.adapter = sim::text("Simulated Audio");
    sim->add_endpoint(std::move(e));
  }

  // Waits (bounded) until the condition holds; the result says whether it did.
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A microphone packet stamped with the device clock, which then moves on by its length.
  void push_mic(std::vector<float> samples) {
    const std::uint64_t qpc = sim->device_clock();
    const std::size_t n = samples.size();
    sim->push_capture(u"mic", sim::SimPacket{std::move(samples), 0, qpc, false});
    sim->advance_clock(n * 10'000'000ull / 48'000);
  }

  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  layer::ScopedBackend installed{sim};
};

}  // namespace qm_win::testing
