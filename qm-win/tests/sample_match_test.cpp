#include "qm-win/testing/sample_match.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm_win::testing {
namespace {

// Seeded noise: every stretch of a few samples occurs once.
std::vector<float> noise(std::size_t n) {
  std::vector<float> out(n);
  std::uint32_t state = 12345;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
  }
  return out;
}

std::vector<float> delayed(const std::vector<float>& signal, std::size_t delay) {
  std::vector<float> out(delay, 0.0f);
  out.insert(out.end(), signal.begin(), signal.end());
  return out;
}

struct Case {
  std::string name;
  std::function<void(std::vector<float>&)> edit;  // applied to the recording: the signal after 700 zeros
  std::vector<Departure> departures;  // `changed`: the signal's samples passed over (a drop's are the dropped ones)
  bool resumed = true;
  std::size_t missing = 0;  // the signal's first samples the recording lacks before it is there in place
};

constexpr std::size_t kDelay = 700;
constexpr std::size_t kLength = 48000;

TEST(SampleMatchTest, FindsEveryKindOfDepartureAndGoesOnAfterIt) {
  const auto signal = noise(kLength);
  const std::vector<Case> cases = {
      {"whole", [](std::vector<float>&) {}, {}},
      {"480 samples of silence inserted",
       [](std::vector<float>& r) { r.insert(r.begin() + kDelay + 10000, 480, 0.0f); },
       {{10000, 480, 0}}},
      {"300 samples dropped", [](std::vector<float>& r) { r.erase(r.begin() + kDelay + 10000, r.begin() + kDelay + 10300); },
       {{10000, -300, 300}}},
      // A server that plays silence in place of a late block keeps the delay: the samples are changed.
      {"a block of 256 samples silenced in place",
       [](std::vector<float>& r) { std::fill_n(r.begin() + kDelay + 10000, 256, 0.0f); },
       {{10000, 0, 256}}},
      {"silenced in place, later inserted",
       [](std::vector<float>& r) {
         std::fill_n(r.begin() + kDelay + 5000, 256, 0.0f);
         r.insert(r.begin() + kDelay + 20000, 96, 0.0f);
       },
       {{5000, 0, 256}, {20000, 96, 0}}},
      {"the recording ends early", [](std::vector<float>& r) { r.resize(kDelay + kLength - 100); }, {}, false},
      // A server that lost the start of the recording: the signal's first period is silence.
      {"the first 256 samples silenced", [](std::vector<float>& r) { std::fill_n(r.begin() + kDelay, 256, 0.0f); },
       {{0, 0, 256}}, true, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = delayed(signal, kDelay);
    c.edit(recording);
    const SampleMatch m = match_samples(signal, recording);
    ASSERT_TRUE(m.delay.has_value());
    EXPECT_EQ(*m.delay, static_cast<std::ptrdiff_t>(kDelay));
    ASSERT_EQ(m.departures.size(), c.departures.size()) << m.describe();
    std::size_t changed = 0;
    for (std::size_t i = 0; i < c.departures.size(); ++i) {
      EXPECT_EQ(m.departures[i].at, c.departures[i].at);
      EXPECT_EQ(m.departures[i].shift, c.departures[i].shift);
      EXPECT_EQ(m.departures[i].changed, c.departures[i].changed);
      changed += c.departures[i].changed;  // not in place, whether changed or dropped
    }
    EXPECT_EQ(m.resumed, c.resumed);
    EXPECT_EQ(missing_at_start(m), c.missing);
    if (c.resumed) {
      EXPECT_EQ(m.matched, kLength - changed);
    }
  }
}

TEST(SampleMatchTest, TotalsAddUpTheDeparturesOfEachKind) {
  const auto signal = noise(kLength);
  auto recording = delayed(signal, kDelay);
  std::fill_n(recording.begin() + kDelay + 4000, 128, 0.0f);
  recording.insert(recording.begin() + kDelay + 15000, 480, 0.0f);
  recording.erase(recording.begin() + kDelay + 480 + 30000, recording.begin() + kDelay + 480 + 30200);
  const SampleMatch m = match_samples(signal, recording);
  EXPECT_EQ(m.inserted(), 480u) << m.describe();
  EXPECT_EQ(m.dropped(), 200u) << m.describe();
  EXPECT_EQ(m.changed(), 128u) << m.describe();
}

TEST(SampleMatchTest, ASignalThatIsNotThereHasNoDelay) {
  const auto signal = noise(kLength);
  const std::vector<float> silence(kLength, 0.0f);
  const SampleMatch m = match_samples(signal, silence);
  EXPECT_FALSE(m.delay.has_value());
}

}  // namespace
}  // namespace qm_win::testing
