/*
 * Tests the endpoint queries against a scripted SimBackend: listing the active endpoints of a
 * direction with their properties and default flags, the per-thread device enumerator, the default
 * endpoint id of a role, finding an endpoint by id or name text, opening one by id, and counting
 * the audio sessions of other processes on an endpoint. Most tests build a fresh backend per table
 * row, script one property or call to fail, and check whether the query falls back to a default
 * value or fails with the scripted code (E_POINTER where a call succeeds without handing out its
 * object).
 */
#include "qm-win/endpoints.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qm-core/fatal.hpp"
#include "qm-win/testing/sim_backend.hpp"

namespace qm_win {
namespace {

using layer::DataFlow;
using layer::HResult;
using layer::Role;
using sim::Call;
using sim::Failure;
using sim::SimEndpoint;

// Tests compare returned error codes with this one to show that a scripted failure is passed
// through unchanged.
constexpr HResult kFail = layer::hresult(0x80070005);  // access denied

class EndpointsTest : public ::testing::Test {
 protected:
  // Builds an endpoint with text name and adapter and a numeric form factor, and returns the
  // backend's own copy, so a test can go on scripting its state or failures after adding it.
  SimEndpoint& add(std::u16string id, DataFlow flow, std::string_view name, std::uint32_t form_factor,
                   std::string_view adapter = "") {
    SimEndpoint e;
    e.id = std::move(id);
    e.flow = flow;
    e.name = sim::text(name);
    e.form_factor = sim::number(form_factor);
    e.adapter = sim::text(adapter);
    return sim->add_endpoint(std::move(e));
  }

  // Two microphones, the cable's recording side, speakers, headphones and the cable's playback side.
  void add_usual() {
    // The order of adding is the order the listing returns. The capture roles get different
    // defaults so a test can tell Console from Communications; the speakers are the render default
    // for both.
    add(u"{c.mic}", DataFlow::Capture, "Microphone (USB Audio)", 4, "USB Audio");
    add(u"{c.array}", DataFlow::Capture, "Mikrofonarray (Intel\u00AE Smart Sound)", 4, "Intel");
    add(u"{c.cable}", DataFlow::Capture, "CABLE Output (VB-Audio Virtual Cable)", 4, "VB-Audio Virtual Cable");
    add(u"{r.spk}", DataFlow::Render, "Speakers (Realtek(R) Audio)", 1, "Realtek(R) Audio");
    add(u"{r.hp}", DataFlow::Render, "Headphones (WH-1000)", 3, "WH-1000");
    add(u"{r.cable}", DataFlow::Render, "CABLE Input (VB-Audio Virtual Cable)", 1, "VB-Audio Virtual Cable");
    sim->set_default(DataFlow::Capture, Role::Console, u"{c.array}");
    sim->set_default(DataFlow::Capture, Role::Communications, u"{c.mic}");
    sim->set_default(DataFlow::Render, Role::Console, u"{r.spk}");
    sim->set_default(DataFlow::Render, Role::Communications, u"{r.spk}");
  }

  // Declared before `installed`, so the backend exists when the member that installs it is built.
  std::shared_ptr<sim::SimBackend> sim = std::make_shared<sim::SimBackend>();
  layer::ScopedBackend installed{sim};
};

TEST_F(EndpointsTest, ListsActiveEndpointsInOrderWithDefaults) {
  add_usual();
  // State 4 is not DEVICE_STATE_ACTIVE, so the listing leaves this endpoint out and still finds
  // three capture endpoints.
  SimEndpoint& unplugged = add(u"{c.off}", DataFlow::Capture, "Line In", 2);
  unplugged.state = 4;  // unplugged

  auto capture = list_endpoints(Direction::Capture);
  ASSERT_TRUE(capture) << capture.error().text();
  ASSERT_EQ(capture->size(), 3u);
  // Fields in order: id, name, adapter, form factor, default for Console, default for
  // Communications; the USB microphone is only the Communications default.
  EXPECT_EQ((*capture)[0], (Endpoint{"{c.mic}", "Microphone (USB Audio)", "USB Audio",
                                     FormFactor{FormFactor::Kind::Microphone, 0}, false, true}));
  EXPECT_EQ((*capture)[1].name, "Mikrofonarray (Intel\u00AE Smart Sound)");
  EXPECT_TRUE((*capture)[1].is_default);
  EXPECT_FALSE((*capture)[1].is_default_communications);
  EXPECT_FALSE((*capture)[2].is_default);

  auto render = list_endpoints(Direction::Render);
  ASSERT_TRUE(render);
  ASSERT_EQ(render->size(), 3u);
  EXPECT_EQ((*render)[0].id, "{r.spk}");
  EXPECT_TRUE((*render)[0].is_default && (*render)[0].is_default_communications);
  EXPECT_EQ((*render)[1].form_factor.kind, FormFactor::Kind::Headphones);
}

TEST_F(EndpointsTest, UnreadablePropertiesGetDefaults) {
  // A lone low surrogate after 'X': the case expects an empty name, not the unnamed placeholder,
  // so text that fails to convert differs from a missing name.
  const char16_t bad_name[] = {u'X', 0xDC00};
  struct Case {
    const char* what;
    std::function<void(SimEndpoint&)> script;
    const char* name;
    FormFactor form_factor;
    const char* adapter;
  };
  const FormFactor mic{FormFactor::Kind::Microphone, 0};
  const FormFactor unknown{};
  // A name that is missing, not text or unreadable becomes "(unnamed device)"; a form factor that
  // is not a number becomes Unknown; an adapter that is not text becomes empty. A property store
  // that fails or hands out nothing gives all three defaults at once, and the endpoint is still
  // listed.
  const std::vector<Case> cases = {
      {"name missing", [](SimEndpoint& e) { e.name = {}; }, "(unnamed device)", mic, "Adapter"},
      {"name a number", [](SimEndpoint& e) { e.name = sim::number(3); }, "(unnamed device)", mic, "Adapter"},
      {"name of another type", [](SimEndpoint& e) { e.name = sim::other_type(); }, "(unnamed device)", mic,
       "Adapter"},
      {"name unreadable",
       [](SimEndpoint& e) { e.property_failures[layer::PropertyKey::DeviceFriendlyName] = kFail; },
       "(unnamed device)", mic, "Adapter"},
      {"name not valid UTF-16",
       [&](SimEndpoint& e) {
         e.name.type = layer::PropVariant::Type::Text;
         e.name.text = std::u16string(bad_name, 2);
       },
       "", mic, "Adapter"},
      {"handset", [](SimEndpoint& e) { e.form_factor = sim::number(6); }, "Mic",
       FormFactor{FormFactor::Kind::Other, 6}, "Adapter"},
      {"form factor missing", [](SimEndpoint& e) { e.form_factor = {}; }, "Mic", unknown, "Adapter"},
      {"form factor as text", [](SimEndpoint& e) { e.form_factor = sim::text("4"); }, "Mic", unknown, "Adapter"},
      {"form factor unreadable",
       [](SimEndpoint& e) { e.property_failures[layer::PropertyKey::AudioEndpointFormFactor] = kFail; }, "Mic",
       unknown, "Adapter"},
      {"adapter a number", [](SimEndpoint& e) { e.adapter = sim::number(1); }, "Mic", mic, ""},
      {"adapter unreadable",
       [](SimEndpoint& e) { e.property_failures[layer::PropertyKey::DeviceInterfaceFriendlyName] = kFail; },
       "Mic", mic, ""},
      {"store fails", [](SimEndpoint& e) { e.failures.set(Call::OpenPropertyStore, {kFail}); },
       "(unnamed device)", unknown, ""},
      {"store without object",
       [](SimEndpoint& e) { e.failures.set(Call::OpenPropertyStore, {layer::S_OK}); }, "(unnamed device)",
       unknown, ""},
  };
  for (const Case& c : cases) {
    // A fresh backend per case, so the scripting of one case cannot carry into the next.
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    SimEndpoint e;
    e.id = u"{mic}";
    e.flow = DataFlow::Capture;
    e.name = sim::text("Mic");
    e.form_factor = sim::number(4);
    e.adapter = sim::text("Adapter");
    // The script edits the endpoint before add_endpoint, which takes it by value.
    c.script(e);
    fresh->add_endpoint(std::move(e));
    fresh->set_default(DataFlow::Capture, Role::Console, u"{mic}");
    auto listed = list_endpoints(Direction::Capture);
    ASSERT_TRUE(listed) << c.what;
    ASSERT_EQ(listed->size(), 1u) << c.what;
    const Endpoint& got = listed->front();
    EXPECT_EQ(got.id, "{mic}") << c.what;
    EXPECT_EQ(got.name, c.name) << c.what;
    EXPECT_EQ(got.form_factor, c.form_factor) << c.what;
    EXPECT_EQ(got.adapter, c.adapter) << c.what;
    EXPECT_TRUE(got.is_default) << c.what;
  }
}

TEST_F(EndpointsTest, ListingFailures) {
  // A lone high surrogate: an id that cannot be converted fails the whole listing, unlike a bad
  // name, which only becomes empty.
  const char16_t bad_id[] = {u'{', 0xD800, u'}'};
  struct Case {
    const char* what;
    std::function<void(sim::SimBackend&)> script;
    HResult expected;  // S_OK: the listing succeeds
  };
  // Failures of the enumerator, the enumeration, the count, an item or its id fail the listing
  // with their code, and a call without its object gives E_POINTER; a failed default lookup only
  // leaves every endpoint unmarked.
  const std::vector<Case> cases = {
      {"enumerator not created", [](auto& s) { s.failures().set(Call::CreateDeviceEnumerator, {kFail}); }, kFail},
      {"enumerator without object",
       [](auto& s) { s.failures().set(Call::CreateDeviceEnumerator, {layer::S_OK}); }, layer::E_POINTER},
      {"enumeration fails", [](auto& s) { s.failures().set(Call::EnumAudioEndpoints, {kFail}); }, kFail},
      {"collection without object", [](auto& s) { s.failures().set(Call::EnumAudioEndpoints, {layer::S_OK}); },
       layer::E_POINTER},
      {"count fails", [](auto& s) { s.failures().set(Call::CollectionGetCount, {kFail}); }, kFail},
      {"second item fails",
       [](auto& s) { s.endpoint(u"{b}").failures.set(Call::CollectionItem, {kFail}); }, kFail},
      {"second item without object",
       [](auto& s) { s.endpoint(u"{b}").failures.set(Call::CollectionItem, {layer::S_OK}); }, layer::E_POINTER},
      {"id fails", [](auto& s) { s.endpoint(u"{b}").failures.set(Call::GetId, {kFail}); }, kFail},
      {"id not valid UTF-16", [&](auto& s) { s.endpoint(u"{b}").id = std::u16string(bad_id, 3); },
       layer::hresult(0x80070459)},
      {"no defaults", [](auto& s) { s.failures().set(Call::GetDefaultAudioEndpoint, {kFail}); }, layer::S_OK},
      {"default without object", [](auto& s) { s.failures().set(Call::GetDefaultAudioEndpoint, {layer::S_OK}); },
       layer::S_OK},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    // Two endpoints, so the failures scripted on the second one strike after the first item was
    // read successfully.
    for (const char16_t* id : {u"{a}", u"{b}"}) {
      SimEndpoint e;
      e.id = id;
      e.flow = DataFlow::Render;
      e.name = sim::text("Out");
      fresh->add_endpoint(std::move(e));
    }
    fresh->set_default(DataFlow::Render, Role::Console, u"{a}");
    c.script(*fresh);
    auto listed = list_endpoints(Direction::Render);
    // A default Failure fails every call, so no default is ever found and both endpoints come back
    // unmarked.
    if (c.expected == layer::S_OK) {
      ASSERT_TRUE(listed) << c.what << ": " << listed.error().text();
      EXPECT_EQ(listed->size(), 2u) << c.what;
      for (const Endpoint& e : *listed) EXPECT_FALSE(e.is_default || e.is_default_communications) << c.what;
    } else {
      ASSERT_FALSE(listed) << c.what;
      EXPECT_EQ(listed.error().code, c.expected) << c.what;
    }
  }
}

// No endpoint was added: the listing succeeds with nothing in it.
TEST_F(EndpointsTest, EmptyListIsNoFailure) {
  auto listed = list_endpoints(Direction::Capture);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(EndpointsTest, EnumeratorCreationIsRetriedAndThenKept) {
  add_usual();
  // times is 1, so only the first creation fails and the second call gets an enumerator.
  sim->failures().set(Call::CreateDeviceEnumerator, {kFail, layer::ERROR_ACCESS_DENIED, 0, 1});
  auto first = device_enumerator();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, kFail);
  auto second = device_enumerator();
  ASSERT_TRUE(second);
  // Once created, the thread keeps its enumerator: later creation failures do not matter.
  sim->failures().set(Call::CreateDeviceEnumerator, {kFail});
  auto third = device_enumerator();
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
  EXPECT_TRUE(list_endpoints(Direction::Render));
  // Another thread has a slot of its own.
  bool other_failed = false;
  // A new thread has no enumerator yet and meets the failure still scripted for every creation.
  std::thread([&] { qm_core::guarded("enumerator-test", [&] { other_failed = !device_enumerator(); }); }).join();
  EXPECT_TRUE(other_failed);
}

TEST_F(EndpointsTest, DefaultEndpointId) {
  add_usual();
  auto enumerator = device_enumerator();
  ASSERT_TRUE(enumerator);
  EXPECT_EQ(default_endpoint_id(**enumerator, Direction::Capture, Role::Console), "{c.array}");
  EXPECT_EQ(default_endpoint_id(**enumerator, Direction::Capture, Role::Communications), "{c.mic}");
  // No default set, or a default whose id cannot be read, both give nullopt rather than an error.
  sim->set_default(DataFlow::Render, Role::Console, std::nullopt);
  EXPECT_EQ(default_endpoint_id(**enumerator, Direction::Render, Role::Console), std::nullopt);
  sim->endpoint(u"{c.array}").failures.set(Call::GetId, {kFail});
  EXPECT_EQ(default_endpoint_id(**enumerator, Direction::Capture, Role::Console), std::nullopt);
}

TEST_F(EndpointsTest, FindEndpointRules) {
  add_usual();
  struct Case {
    Direction direction;
    std::optional<std::string> wanted;
    std::string result;  // the id found, or the error text
    bool found;
  };
  // No wanted text, or an empty one, picks the Console default. An id must match exactly, case
  // included ({C.CABLE} fails), and ids of the other direction never match. Otherwise a name
  // containing the text in any case matches, so "usb" finds the USB microphone. The error lists
  // the direction's names in listing order.
  const std::vector<Case> cases = {
      {Direction::Capture, std::nullopt, "{c.array}", true},
      {Direction::Render, std::nullopt, "{r.spk}", true},
      {Direction::Capture, "{c.cable}", "{c.cable}", true},
      {Direction::Capture, "{C.CABLE}",
       "no Capture device matches '{C.CABLE}'; available: Microphone (USB Audio), "
       "Mikrofonarray (Intel\u00AE Smart Sound), CABLE Output (VB-Audio Virtual Cable)",
       false},
      {Direction::Capture, "usb", "{c.mic}", true},
      {Direction::Capture, "MIKROFON", "{c.array}", true},
      {Direction::Capture, "INTEL\u00AE SMART", "{c.array}", true},
      {Direction::Render, "cable", "{r.cable}", true},
      {Direction::Render, "", "{r.spk}", true},
      {Direction::Render, "{c.mic}", "no Render device matches '{c.mic}'; available: Speakers (Realtek(R) Audio), "
                                     "Headphones (WH-1000), CABLE Input (VB-Audio Virtual Cable)",
       false},
  };
  for (const Case& c : cases) {
    auto found = find_endpoint(c.direction, c.wanted);
    if (c.found) {
      ASSERT_TRUE(found) << c.wanted.value_or("(none)") << ": " << found.error();
      EXPECT_EQ(found->id, c.result);
    } else {
      ASSERT_FALSE(found) << c.wanted.value_or("(none)");
      EXPECT_EQ(found.error(), c.result);
    }
  }
}

// The id "second" is found even though the earlier endpoint's name contains that text.
TEST_F(EndpointsTest, IdMatchWinsOverEarlierNameMatch) {
  add(u"first", DataFlow::Render, "second speaker", 1);
  add(u"second", DataFlow::Render, "other", 1);
  auto found = find_endpoint(Direction::Render, "second");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "second");
}

TEST_F(EndpointsTest, FindEndpointErrorTexts) {
  // Without endpoints the list after "available: " is empty.
  auto empty = find_endpoint(Direction::Capture, "mic");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no Capture device matches 'mic'; available: ");

  // An endpoint exists but no default was set for capture.
  add(u"{m}", DataFlow::Capture, "Mic", 4);
  auto no_default = find_endpoint(Direction::Capture, std::nullopt);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error(), "no default Capture device");

  // A listing failure is reported as "cannot list" plus the error's text, here the text of
  // AUDCLNT_E_DEVICE_INVALIDATED.
  sim->failures().set(Call::EnumAudioEndpoints, {layer::AUDCLNT_E_DEVICE_INVALIDATED});
  auto unlisted = find_endpoint(Direction::Render, "x");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "cannot list Render devices: the device was removed");
  // set replaces the invalidation; success without a collection reads as E_POINTER's text.
  sim->failures().set(Call::EnumAudioEndpoints, {layer::S_OK});
  EXPECT_EQ(find_endpoint(Direction::Capture, std::nullopt).error(),
            "cannot list Capture devices: Invalid pointer (0x80004003)");
}

TEST_F(EndpointsTest, EndpointById) {
  add_usual();
  auto device = endpoint_by_id("{r.hp}");
  ASSERT_TRUE(device);
  std::u16string id;
  EXPECT_EQ((*device)->get_id(id), layer::S_OK);
  EXPECT_EQ(id, u"{r.hp}");
  // An id the backend does not know fails with the platform's element-not-found error.
  auto missing = endpoint_by_id("{nothing}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Element not found. (0x80070490)");
}

// Only active sessions whose process id can be read and differs from ours (set through
// set_process_id) count. Inactive or expired sessions and unreadable ids count nothing, while
// failures to read the state or get the second interface fail the count.
TEST_F(EndpointsTest, CountOtherSessions) {
  constexpr std::uint32_t kOurs = 4242;
  using State = layer::AudioSessionState;
  auto session = [](State state, std::optional<std::uint32_t> pid) {
    sim::SimSession s;
    s.state = state;
    s.pid = pid;
    return s;
  };
  // QueryControl2 scripted with S_OK succeeds without handing out the second interface.
  sim::SimSession no_control2 = session(State::Active, 77);
  no_control2.failures.set(Call::QueryControl2, {layer::S_OK});
  sim::SimSession control2_fails = session(State::Active, 77);
  control2_fails.failures.set(Call::QueryControl2, {kFail});
  sim::SimSession state_fails = session(State::Active, 77);
  state_fails.failures.set(Call::GetState, {kFail});
  // Inactive, so the case with it shows the second interface is needed only for active sessions.
  sim::SimSession inactive_without_control2 = session(State::Inactive, 77);
  inactive_without_control2.failures.set(Call::QueryControl2, {layer::S_OK});

  struct Case {
    const char* what;
    std::vector<sim::SimSession> sessions;
    std::optional<std::uint32_t> count;  // none: fails
    HResult code = layer::S_OK;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"only ours", {session(State::Active, kOurs), session(State::Active, kOurs)}, 0},
      {"others inactive or expired", {session(State::Inactive, 10), session(State::Expired, 11)}, 0},
      {"pid unreadable", {session(State::Active, std::nullopt)}, 0},
      {"two others and ours",
       {session(State::Active, 10), session(State::Inactive, 12), session(State::Active, kOurs),
        session(State::Active, 11)},
       2},
      {"inactive session needs no second interface", {inactive_without_control2, session(State::Active, 9)}, 1},
      {"second interface missing", {session(State::Active, 10), no_control2}, std::nullopt, layer::E_POINTER},
      {"second interface fails", {control2_fails}, std::nullopt, kFail},
      {"state unreadable", {state_fails}, std::nullopt, kFail},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<sim::SimBackend>();
    layer::ScopedBackend scoped(fresh);
    fresh->set_process_id(kOurs);
    SimEndpoint e;
    e.id = u"{c.cable}";
    e.flow = DataFlow::Capture;
    // The case table is const, so each endpoint gets its own copy of the sessions.
    e.sessions = c.sessions;
    fresh->add_endpoint(std::move(e));
    auto counted = count_other_sessions("{c.cable}");
    if (c.count) {
      ASSERT_TRUE(counted) << c.what << ": " << counted.error().text();
      EXPECT_EQ(*counted, *c.count) << c.what;
    } else {
      ASSERT_FALSE(counted) << c.what;
      EXPECT_EQ(counted.error().code, c.code) << c.what;
    }
  }
}

TEST_F(EndpointsTest, CountOtherSessionsFailuresBeforeTheSessions) {
  add_usual();
  struct Case {
    const char* what;
    Call call;
    HResult code;
    HResult expected;
  };
  for (const Case& c : {
           Case{"device", Call::GetDevice, kFail, kFail},
           Case{"manager", Call::ActivateSessionManager, kFail, kFail},
           Case{"manager without object", Call::ActivateSessionManager, layer::S_OK, layer::E_POINTER},
           Case{"enumerator", Call::GetSessionEnumerator, kFail, kFail},
           Case{"enumerator without object", Call::GetSessionEnumerator, layer::S_OK, layer::E_POINTER},
           Case{"count", Call::SessionGetCount, kFail, kFail},
       }) {
    // times is 1, so only the first count fails and the recount at once succeeds, showing that no
    // failure is remembered. Setting the same endpoint's failure replaces the previous case's,
    // which was used up anyway.
    sim->endpoint(u"{c.cable}").failures.set(c.call, {c.code, 0, 0, 1});
    auto counted = count_other_sessions("{c.cable}");
    ASSERT_FALSE(counted) << c.what;
    EXPECT_EQ(counted.error().code, c.expected) << c.what;
    EXPECT_TRUE(count_other_sessions("{c.cable}")) << c.what;
  }
  // An id that names no endpoint fails with E_NOTFOUND.
  EXPECT_EQ(count_other_sessions("{unknown}").error().code, layer::E_NOTFOUND);
}

}  // namespace
}  // namespace qm_win
