/*
 * Builds a simulated audio backend with named capture and render endpoints and default devices for
 * application tests. The backend is held in a `ScopedBackend` for as long as the struct lives.
 * `add` fills one endpoint and registers it. `mic` and `output` set the flow and form factor, and
 * `default_mic`/`default_output` set the console-role default for a flow. `usual` builds a common
 * layout, and `other_app` scripts whether some other process has an active session on an endpoint.
 */
#pragma once
// Scripted audio endpoints on the simulated backend for the application's tests.
#include <memory>
#include <string>
#include <string_view>

#include "qm-win/testing/sim_backend.hpp"

namespace qm_app::testing {

namespace form_factor = qm_win::layer::endpoint_form_factor;

// `sim` must stay declared before `installed`, because members initialise in declaration order and
// `installed` is built from `sim`.
struct SimDevices {
  std::shared_ptr<qm_win::sim::SimBackend> sim = std::make_shared<qm_win::sim::SimBackend>();
  qm_win::layer::ScopedBackend installed{sim};

  qm_win::sim::SimEndpoint& add(std::u16string id, qm_win::layer::DataFlow flow, std::string_view name,
                                std::uint32_t form) {
    qm_win::sim::SimEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.name = qm_win::sim::text(name);
    e.form_factor = qm_win::sim::number(form);
    // Every endpoint gets an empty adapter text.
    e.adapter = qm_win::sim::text("");
    return sim->add_endpoint(std::move(e));
  }
  qm_win::sim::SimEndpoint& mic(std::u16string id, std::string_view name) {
    return add(std::move(id), qm_win::layer::DataFlow::Capture, name, form_factor::Microphone);
  }
  qm_win::sim::SimEndpoint& output(std::u16string id, std::string_view name, std::uint32_t form = form_factor::Speakers) {
    return add(std::move(id), qm_win::layer::DataFlow::Render, name, form);
  }
  // Passing `std::nullopt` clears the default capture endpoint for the console role.
  void default_mic(std::optional<std::u16string> id) {
    sim->set_default(qm_win::layer::DataFlow::Capture, qm_win::layer::Role::Console, std::move(id));
  }
  void default_output(std::optional<std::u16string> id) {
    sim->set_default(qm_win::layer::DataFlow::Render, qm_win::layer::Role::Console, std::move(id));
  }

  // Microphone "mic" (default), the cable's two sides, speakers "spk" (default) and headphones "hp".
  void usual() {
    mic(u"mic", "Microphone (USB Audio)");
    mic(u"cable-rec", "CABLE Output (VB-Audio Virtual Cable)");
    output(u"spk", "Speakers (Realtek(R) Audio)");
    output(u"hp", "Headphones (WH-1000)", form_factor::Headphones);
    output(u"cable-play", "CABLE Input (VB-Audio Virtual Cable)");
    default_mic(u"mic");
    default_output(u"spk");
  }

  // Another process records from (or stops recording from) the endpoint.
  void other_app(std::u16string_view id, bool active) {
    // Existing sessions are cleared first, so repeated calls leave at most one session and `active
    // == false` leaves none.
    auto& sessions = sim->endpoint(id).sessions;
    sessions.clear();
    if (active) sessions.push_back({qm_win::layer::AudioSessionState::Active, 9999u, {}});
  }
};

}  // namespace qm_app::testing
