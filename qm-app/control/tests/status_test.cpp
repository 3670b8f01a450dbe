/*
 * Tests the status model. It covers compact and pretty JSON against golden strings, the
 * peak-to-decibel conversion, the `publish_*` changes to a `Status`, the tooltip text for each run
 * state and `StatusUpdater`. Each update through `StatusUpdater` applies a change to the shared
 * status and copies the in-call flag from a bool the caller owns. It posts a tooltip only when the
 * run state changes. `every_field_set` and `with` build whole expected values, so each transition
 * test compares complete `Status` values. Any field a change touches unexpectedly then fails the
 * comparison.
 */
#include "qm-app/control/status.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace qm_app {
namespace {

// A fresh status has null for every absent optional, "off" for the state and echo, zero restarts,
// and floats written with ".0".
TEST(Status, InitialStatusJson) {
  const Status initial;
  EXPECT_EQ(status_json(initial),
            R"({"state":"off","message":null,"engine":null,"input":null,"appsOutput":null,"inCall":false,)"
            R"("bypass":false,"testOutput":null,"testOnSpeakers":false,"echo":"off","inputDb":0.0,"outputDb":0.0,)"
            R"("health":null,"restarts":0})");
}

// A status with every field away from its initial value.
Status every_field_set() {
  // Values chosen for edge cases: a quote, newline and backslash to escape, non-ASCII input bytes,
  // a large negative level, a NaN health field and the largest 32-bit unsigned restart count.
  Status s;
  s.state = RunState::On;
  s.message = "Restarted because the \"default\" microphone changed.\n";
  s.engine = "FastEnhancer-B \\ CPU";
  s.input = "Microphone (USB Audio) \xC3\xA9";
  s.appsOutput = "CABLE Input";
  s.inCall = true;
  s.testOutput = "Speakers";
  s.testOnSpeakers = true;
  s.echo = EchoState::Standby;
  s.inputDb = -100.0f;
  s.outputDb = 6.02f;
  s.health = Health{1.25, 3.0, 0.0, 1e-7, std::numeric_limits<double>::quiet_NaN()};
  s.restarts = 4294967295u;
  return s;
}

TEST(Status, GoldenJsonBothForms) {
  Status s = every_field_set();
  // NaN becomes null, 1e-7 keeps exponent form, whole floats keep ".0" and the input bytes appear
  // unchanged.
  EXPECT_EQ(status_json(s),
            R"({"state":"on","message":"Restarted because the \"default\" microphone changed.\n",)"
            R"("engine":"FastEnhancer-B \\ CPU","input":"Microphone (USB Audio) )" "\xC3\xA9" R"(",)"
            R"("appsOutput":"CABLE Input","inCall":true,"bypass":false,"testOutput":"Speakers","testOnSpeakers":true,)"
            R"("echo":"standby","inputDb":-100.0,"outputDb":6.02,)"
            R"("health":{"processingAvgMs":1.25,"processingMaxMs":3.0,"underrunMs":0.0,"droppedMs":1e-7,"queuedMs":null},)"
            R"("restarts":4294967295})");
  // The pretty form indents two spaces per level and puts ": " after each key. It escapes the same
  // way as the compact form.
  EXPECT_EQ(status_pretty_json(s),
            "{\n"
            "  \"state\": \"on\",\n"
            "  \"message\": \"Restarted because the \\\"default\\\" microphone changed.\\n\",\n"
            "  \"engine\": \"FastEnhancer-B \\\\ CPU\",\n"
            "  \"input\": \"Microphone (USB Audio) \xC3\xA9\",\n"
            "  \"appsOutput\": \"CABLE Input\",\n"
            "  \"inCall\": true,\n"
            "  \"bypass\": false,\n"
            "  \"testOutput\": \"Speakers\",\n"
            "  \"testOnSpeakers\": true,\n"
            "  \"echo\": \"standby\",\n"
            "  \"inputDb\": -100.0,\n"
            "  \"outputDb\": 6.02,\n"
            "  \"health\": {\n"
            "    \"processingAvgMs\": 1.25,\n"
            "    \"processingMaxMs\": 3.0,\n"
            "    \"underrunMs\": 0.0,\n"
            "    \"droppedMs\": 1e-7,\n"
            "    \"queuedMs\": null\n"
            "  },\n"
            "  \"restarts\": 4294967295\n"
            "}");
  // An infinite level is also written as null, not as a number.
  s.inputDb = std::numeric_limits<float>::infinity();
  EXPECT_NE(status_json(s).find(R"("inputDb":null,)"), std::string::npos);
}

TEST(Status, PeakToDb) {
  struct Case {
    float peak;
    float db;
  };
  // The values match 20·log10(peak) with a floor of −100 dB. Zero, negative, NaN and peaks of 1e-5
  // or less give −100. 1e-4 gives −80, 0.5 gives −6.0206, and 2.0 gives +6.0206, so there is no
  // upper clamp.
  for (auto [peak, db] : std::initializer_list<Case>{{0.0f, -100.0f},
                                                      {-0.5f, -100.0f},
                                                      {std::nanf(""), -100.0f},
                                                      {1e-6f, -100.0f},
                                                      {1e-5f, -100.0f},
                                                      {1e-4f, -80.0f},
                                                      {0.5f, -6.0206f},
                                                      {1.0f, 0.0f},
                                                      {2.0f, 6.0206f}})
    EXPECT_NEAR(peak_to_db(peak), db, 1e-4f) << peak;
}

// `shared`, `in_call` and `tooltips` are declared before `update`, so they exist when the updater
// takes them. It holds `in_call` by reference, so changing `h.in_call` between updates changes
// what the next update writes.
struct Harness {
  std::shared_ptr<SharedStatus> shared = std::make_shared<SharedStatus>();
  bool in_call = false;
  std::vector<std::string> tooltips;
  StatusUpdater update{shared, in_call, [this](std::string t) { tooltips.push_back(std::move(t)); }};
  Status now() { return status_snapshot(*shared); }
};

TEST(Status, TooltipIsPostedOnlyWhenTheStateChangesButInCallAlwaysRefreshes) {
  Harness h;
  h.update([](Status& s) { publish_standby(s, true, std::string("CABLE Input")); });
  h.in_call = true;
  // The state is unchanged, so no tooltip is posted, but the new in-call value is still written.
  h.update([](Status& s) { publish_standby(s, true, std::string("CABLE Input")); });
  EXPECT_TRUE(h.now().inCall);
  h.update(publish_starting);
  h.update([](Status& s) { publish_start_error(s, "Could not start: no engine. Retrying in 1 s."); });
  // A second error in a row posts nothing, and its message replaces the first.
  h.update([](Status& s) { publish_start_error(s, "Could not start: no engine. Retrying in 2 s."); });
  h.update(publish_starting);
  // Going back to Starting keeps the last error message.
  EXPECT_EQ(h.now().message, "Could not start: no engine. Retrying in 2 s.");
  h.update([](Status& s) { publish_on(s, "engine", "mic", std::string("CABLE Input"), std::nullopt, false, EchoState::On); });
  h.in_call = false;
  // Levels and health do not change the state, so they post nothing. The peaks 0.5 and 1e-4 become
  // −6.0206 and −80 dB.
  h.update([](Status& s) { publish_levels(s, 0.5f, 1e-4f); });
  h.update([](Status& s) { publish_health(s, Health{1, 2, 3, 4, 5}); });
  EXPECT_FALSE(h.now().inCall);
  EXPECT_EQ(h.tooltips, (std::vector<std::string>{"Quellmark Beta: ready for your calls", "Quellmark Beta: starting",
                                                   "Quellmark Beta: needs attention", "Quellmark Beta: starting",
                                                   "Quellmark Beta: on"}));
  Status s = h.now();
  EXPECT_EQ(s.state, RunState::On);
  // Turning on clears the error message.
  EXPECT_FALSE(s.message);
  EXPECT_NEAR(s.inputDb, -6.0206f, 1e-4f);
  EXPECT_NEAR(s.outputDb, -80.0f, 1e-4f);
  EXPECT_EQ(s.health, (Health{1, 2, 3, 4, 5}));
}

TEST(Status, TooltipTable) {
  const char* expected[] = {"Quellmark Beta: off", "Quellmark Beta: starting", "Quellmark Beta: ready for your calls",
                            "Quellmark Beta: on", "Quellmark Beta: needs attention"};
  // Casting 0 to 4 relies on the enumerators being numbered in this order: off, starting, standby,
  // on, error.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run_state_tooltip(static_cast<RunState>(i)), expected[i]);
}

// Gives the initial status with one change applied, so an expected value reads as "initial plus
// these fields".
Status with(auto change) {
  Status s;
  change(s);
  return s;
}

TEST(Status, ChangesKeepTheRestartCountAndSetTheirFields) {
  Status s;
  publish_restart(s, 3, false, "Restarted because x.");
  // With `false`, only the restart count is set and the message is left out.
  EXPECT_EQ(s, with([](Status& x) { x.restarts = 3; }));  // only the count when the plan is not noise suppression
  publish_restart(s, 4, true, "Restarted because x.");
  EXPECT_EQ(s.message, "Restarted because x.");

  // A standby that is not ready leaves the state off and sets bypass. Both forms clear the restart
  // message.
  publish_standby(s, false, std::string("CABLE Input"));
  EXPECT_EQ(s, with([](Status& x) { x.appsOutput = "CABLE Input"; x.bypass = true; x.restarts = 4; }));
  publish_standby(s, true, std::string("CABLE Input"));
  EXPECT_EQ(s, with([](Status& x) { x.state = RunState::Standby; x.appsOutput = "CABLE Input"; x.restarts = 4; }));
  // Idle resets everything except the restart count.
  publish_idle(s);
  EXPECT_EQ(s, with([](Status& x) { x.restarts = 4; }));

  publish_starting(s);
  publish_on(s, "e", "mic", std::nullopt, std::string("Speakers"), true, EchoState::On);
  publish_health(s, Health{});
  // Losing the microphone clears what `publish_on` and `publish_health` set and keeps only the
  // error state, its message and the count.
  publish_no_microphone(s);
  EXPECT_EQ(s, with([](Status& x) { x.state = RunState::Error; x.message = std::string(no_microphone_message); x.restarts = 4; }));

  // Leaves the error state. Peaks 0 and 1 become −100 and 0 dB.
  publish_original_microphone(s, std::string("CABLE Input"), std::string("Headphones"), false, 0.0f, 1.0f);
  EXPECT_EQ(s, with([](Status& x) { x.appsOutput = "CABLE Input"; x.bypass = true; x.testOutput = "Headphones"; x.inputDb = -100.0f; x.outputDb = 0.0f; x.restarts = 4; }));
  // Starting keeps both outputs, clears bypass and resets both levels to −100 dB.
  publish_starting(s);
  EXPECT_EQ(s, with([](Status& x) { x.state = RunState::Starting; x.appsOutput = "CABLE Input"; x.testOutput = "Headphones"; x.inputDb = -100.0f; x.outputDb = -100.0f; x.restarts = 4; }));
}

TEST(Status, OnReplacesTheSessionFieldsClearsMessageAndHealthAndKeepsTheRest) {
  Status s = every_field_set();
  s.state = RunState::Starting;
  s.bypass = true;
  // Turning on replaces engine, input, apps output, test output, test-on-speakers and echo. A
  // `nullopt` apps output clears the field. In-call, bypass, levels and the restart count are
  // kept.
  publish_on(s, "engine", "mic", std::nullopt, std::string("Headphones"), false, EchoState::On);
  EXPECT_FALSE(s.health.has_value());
  EXPECT_EQ(s, with([](Status& x) {
              x.state = RunState::On;
              x.engine = "engine";
              x.input = "mic";
              x.inCall = true;
              x.bypass = true;
              x.testOutput = "Headphones";
              x.echo = EchoState::On;
              x.inputDb = -100.0f;
              x.outputDb = 6.02f;
              x.restarts = 4294967295u;
            }));
}

TEST(Status, UpdaterReadsTheCallersFlagAndRefusesATemporary) {
  using Poster = TooltipPoster;
  // The flag is bound by lvalue reference, const or not. Only rvalues are rejected.
  EXPECT_TRUE((std::is_constructible_v<StatusUpdater, std::shared_ptr<SharedStatus>, bool&, Poster>));
  EXPECT_TRUE((std::is_constructible_v<StatusUpdater, std::shared_ptr<SharedStatus>, const bool&, Poster>));
  // A temporary would be gone by the first update.
  EXPECT_FALSE((std::is_constructible_v<StatusUpdater, std::shared_ptr<SharedStatus>, bool, Poster>));
  EXPECT_FALSE((std::is_constructible_v<StatusUpdater, std::shared_ptr<SharedStatus>, bool&&, Poster>));
}

TEST(Status, ControllerFailureSetsOnlyStateAndMessage) {
  Harness h;
  h.update([](Status& s) { publish_on(s, "e", "mic", std::nullopt, std::nullopt, false, EchoState::Off); });
  h.tooltips.clear();
  Status before = h.now();
  // Acts on the shared status directly rather than through the updater, and posts no tooltip.
  set_controller_failed(*h.shared);
  Status after = h.now();
  EXPECT_EQ(after.state, RunState::Error);
  EXPECT_EQ(after.message, std::string(controller_failed_message));
  after.state = before.state;
  after.message = before.message;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(h.tooltips.empty());
}

}  // namespace
}  // namespace qm_app
