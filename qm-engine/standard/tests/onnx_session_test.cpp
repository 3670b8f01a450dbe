// The fe_ entry points over the real ONNX Runtime, on small generated models.
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-core/installed_copy.hpp"
#include "qm-core/testing/test_folder.hpp"
#include "qm-engine/standard/fe_api.h"
#include "qm-engine/standard/onnx_session.hpp"

namespace qm_engine {
namespace {

// Joins the build-defined fixture directory, a slash, the name and ".onnx"; "good" becomes
// <fixture dir>/good.onnx.
std::string fixture(const char* name) { return std::string(QM_ORT_FIXTURE_DIR "/") + name + ".onnx"; }

// Deleter so that a Handle calls fe_destroy when it leaves scope, including after a failed ASSERT
// ends the test early.
struct Destroy {
  void operator()(FastEnhancerSession* h) const { fe_destroy(h); }
};
using Handle = std::unique_ptr<FastEnhancerSession, Destroy>;

// Opens a fixture on provider 0, device 0, not verbose; a failure is recorded together with the
// wrapper's last error, but the null handle is still returned, so callers ASSERT on it before use.
Handle open(const char* name) {
  Handle h(fe_create(fixture(name).c_str(), 0, 0, 0));
  EXPECT_NE(h, nullptr) << name << ": " << fe_last_error();
  return h;
}

// Each sample is 0.001 above the one before it, so every position holds a distinct value and a
// shifted or swapped sample shows up; ramp(3, 0.25f) gives 0.25, 0.251, 0.252.
std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + 0.001f * static_cast<float>(i);
  return v;
}

TEST(FeSession, GoodModelRunsWithBothCachesInInputOrder) {
  // wav_out = wav_in + 0.5 * previous hop + sum of every earlier sample; the inputs list the running
  // sum (cache 1, one float) before the previous hop (cache 0), so the state block starts with the sum.
  Handle h = open("good");
  ASSERT_TRUE(h);
  EXPECT_EQ(fe_hop_size(h.get()), 256);
  // One float for the running sum plus 256 for the previous hop: 1 + 256 = 257.
  EXPECT_EQ(fe_state_size(h.get()), 257);

  auto first = ramp(256, 0.25f), second = ramp(256, -0.5f);
  std::vector<float> out(256);
  // Both caches start at zero, so the first block comes back unchanged.
  ASSERT_EQ(fe_process(h.get(), first.data(), 256, out.data()), 256);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_FLOAT_EQ(out[i], first[i]) << i;
  ASSERT_EQ(fe_process(h.get(), second.data(), 256, out.data()), 256);
  float sum = 0;
  for (float v : first) sum += v;
  // The second block gains half of the first block sample by sample, plus the sum of all 256
  // first-block samples; the tolerance allows for the order in which floats are summed.
  for (std::size_t i = 0; i < 256; ++i) ASSERT_NEAR(out[i], second[i] + 0.5f * first[i] + sum, 1e-4) << i;

  std::vector<float> state(257);
  fe_get_state(h.get(), state.data());
  float both = sum;
  for (float v : second) both += v;
  // After two blocks the sum cache holds the total of both blocks, and the hop cache holds the
  // second block.
  EXPECT_NEAR(state[0], both, 1e-3);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(state[1 + i], second[i]) << i;
  EXPECT_STREQ(fe_last_error(), "");
}

// A 768-sample call must be run as three hops with the caches carried between them, so the result
// must be bit-identical to three separate calls.
TEST(FeSession, ThreeHopsInOneCallEqualThreeCalls) {
  Handle whole = open("good"), split = open("good");
  ASSERT_TRUE(whole && split);
  auto input = ramp(768, -0.3f);
  std::vector<float> a(768), b(768);
  ASSERT_EQ(fe_process(whole.get(), input.data(), 768, a.data()), 768);
  // Hop k reads and writes at offset 256 * k, so b is filled in the same layout as a.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(fe_process(split.get(), input.data() + 256 * k, 256, b.data() + 256 * k), 256);
  EXPECT_EQ(a, b);
}

TEST(FeSession, StateMovedToASecondSessionContinuesExactly) {
  Handle first = open("good"), second = open("good");
  ASSERT_TRUE(first && second);
  auto input = ramp(512, 0.1f);
  std::vector<float> out(256), moved(256), state(257);
  // The state is copied after the first block, so both sessions meet the second block with the
  // same caches and must give exactly the same output.
  ASSERT_EQ(fe_process(first.get(), input.data(), 256, out.data()), 256);
  fe_get_state(first.get(), state.data());
  fe_set_state(second.get(), state.data());
  ASSERT_EQ(fe_process(first.get(), input.data() + 256, 256, out.data()), 256);
  ASSERT_EQ(fe_process(second.get(), input.data() + 256, 256, moved.data()), 256);
  EXPECT_EQ(out, moved);
  // Null arguments are ignored.
  fe_get_state(nullptr, state.data());
  fe_get_state(first.get(), nullptr);
  fe_set_state(first.get(), nullptr);
  fe_set_state(nullptr, state.data());
  fe_destroy(nullptr);
}

TEST(FeSession, NullHandleAndBadBuffers) {
  std::vector<float> in(300, 0.0f), out(300);
  // A null handle fails with -1 and sets the last error.
  EXPECT_EQ(fe_process(nullptr, in.data(), 256, out.data()), -1);
  EXPECT_STREQ(fe_last_error(), "FastEnhancer handle is null");
  EXPECT_EQ(fe_hop_size(nullptr), -1);
  EXPECT_EQ(fe_state_size(nullptr), -1);
  fe_get_state(nullptr, out.data());
  fe_set_state(nullptr, in.data());
  fe_destroy(nullptr);
  // The calls between fe_process and this check must leave fe_process's message in place.
  EXPECT_STREQ(fe_last_error(), "FastEnhancer handle is null") << "only fe_create and fe_process set the last error";

  Handle h = open("good");
  ASSERT_TRUE(h);
  struct Case {
    const float* in;
    int32_t count;
    float* out;
    const char* error;
  } cases[] = {
      {in.data(), 0, out.data(), "FastEnhancer received invalid audio buffers"},
      {in.data(), -256, out.data(), "FastEnhancer received invalid audio buffers"},
      {nullptr, 256, out.data(), "FastEnhancer received invalid audio buffers"},
      {in.data(), 256, nullptr, "FastEnhancer received invalid audio buffers"},
      {in.data(), 300, out.data(), "FastEnhancer sample count must be a multiple of hop size 256"},
  };
  // The first four cases are empty, negative or null buffers; 300 is a valid count, but 300 % 256
  // = 44, so it breaks the hop rule and gets its own message.
  for (const auto& c : cases) {
    EXPECT_EQ(fe_process(h.get(), c.in, c.count, c.out), -1) << c.error;
    EXPECT_STREQ(fe_last_error(), c.error);
  }
  // A valid call after the refusals shows the handle is still usable.
  EXPECT_EQ(fe_process(h.get(), in.data(), 256, out.data()), 256);
  EXPECT_STREQ(fe_last_error(), "") << "a success empties the last error";
}

// Each fixture breaks one rule that is checked while the model loads; in the last case the
// expected text is that of a std::stoi range error rather than a wrapper message.
TEST(FeSession, CreationFailuresNameTheBrokenRule) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"open_dimension", "FastEnhancer requires fixed positive tensor dimensions"},
      {"huge_then_open_dimension", "FastEnhancer requires fixed positive tensor dimensions"},
      {"too_large", "FastEnhancer tensor is too large"},
      {"empty_shape", "FastEnhancer tensor has an empty shape"},
      {"double_input", "FastEnhancer inputs must be Float32 tensors"},
      {"double_output", "FastEnhancer outputs must be Float32 tensors"},
      {"missing_wav_out", "FastEnhancer model is missing wav_in or wav_out"},
      {"waveform_size_mismatch", "FastEnhancer waveform input and output sizes differ"},
      {"cache_size_mismatch", "FastEnhancer cache input and output sizes differ"},
      {"no_caches", "FastEnhancer model has incomplete streaming caches"},
      {"missing_cache_out", "FastEnhancer model has incomplete streaming caches"},
      {"missing_cache_in", "FastEnhancer output cache has no matching input cache"},
      {"duplicate_cache_out", "FastEnhancer model has incomplete streaming caches"},
      {"cache_name_bare", "Invalid FastEnhancer cache tensor name: cache_in_"},
      {"cache_name_letter", "Invalid FastEnhancer cache tensor name: cache_in_x"},
      {"cache_name_out_of_range", "stoi argument out of range"},
  };
  for (const auto& c : cases) {
    // Every broken model yields a null handle, and the last error names the rule.
    EXPECT_EQ(fe_create(fixture(c.model).c_str(), 0, 0, 0), nullptr) << c.model;
    EXPECT_STREQ(fe_last_error(), c.error) << c.model;
  }
}

TEST(FeSession, CreationRefusesBadArguments) {
  std::string good = fixture("good");
  // Byte 0xff can never occur in UTF-8, so converting this path is expected to fail with the
  // strerror text for EILSEQ.
  std::string not_utf8 = std::string(QM_ORT_FIXTURE_DIR "/bad\xff") + ".onnx";
  struct Case {
    const char* path;
    int32_t provider;
    // A std::string, because the strerror text is only known at run time.
    std::string error;
  } cases[] = {
      {nullptr, 0, "FastEnhancer model path is empty"},
      {"", 0, "FastEnhancer model path is empty"},
      {good.c_str(), 2, "Unknown FastEnhancer execution provider 2"},
      {good.c_str(), -1, "Unknown FastEnhancer execution provider -1"},
      {good.c_str(), 1, "DirectML is not available in this onnxruntime build (CPU-only package)"},
      {not_utf8.c_str(), 0, std::strerror(EILSEQ)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fe_create(c.path, c.provider, 0, 0), nullptr) << c.error;
    // Compared as strings because error is a std::string.
    EXPECT_EQ(fe_last_error(), c.error);
  }
  // A missing file passes the wrapper's argument checks, so the test requires only a non-empty
  // message from the runtime.
  EXPECT_EQ(fe_create(QM_ORT_FIXTURE_DIR "/absent.onnx", 0, 0, 0), nullptr);
  EXPECT_NE(std::string(fe_last_error()), "") << "the runtime's own message";
  // Device id 7 with provider 0 still opens, and the successful create empties the last error.
  Handle h(fe_create(good.c_str(), 0, 7, 0));
  EXPECT_NE(h, nullptr) << "the device id is ignored on the CPU";
  EXPECT_STREQ(fe_last_error(), "");
}

// These models load, but the extra tensor is refused only when a block runs; running twice shows
// the refusal repeats on every call instead of happening only once.
TEST(FeSession, TensorsOutsideTheContractFailEveryRun) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"extra_input", "Unsupported FastEnhancer input tensor: gain"},
      {"extra_short_input", "Unsupported FastEnhancer input tensor: cache"},
      {"extra_output", "Unsupported FastEnhancer output tensor: debug"},
  };
  std::vector<float> in(256, 0.5f), out(256);
  for (const auto& c : cases) {
    Handle h = open(c.model);
    ASSERT_TRUE(h) << c.model;
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(fe_process(h.get(), in.data(), 256, out.data()), -1) << c.model;
      EXPECT_STREQ(fe_last_error(), c.error);
    }
  }
}

TEST(FeSession, LastErrorIsPerThread) {
  // The empty-path error is set on the test thread only.
  EXPECT_EQ(fe_create("", 0, 0, 0), nullptr);
  std::string other = "unset";
  // A new thread reads its own empty error, and the test thread's message is still intact
  // afterwards.
  std::thread([&] { other = fe_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(fe_last_error(), "FastEnhancer model path is empty");
}

TEST(OrtRuntime, TooOldRuntimeIsAskedOnceAndEveryCreationFailsTheSameWay) {
  // QM_FAKE_OLD_ORT is the build path of the fake runtime library, whose base entry counts its
  // calls and never returns an API.
  void* fake = dlopen(QM_FAKE_OLD_ORT, RTLD_NOW);
  ASSERT_NE(fake, nullptr);
  auto calls = reinterpret_cast<int (*)()>(dlsym(fake, "fake_get_api_calls"));
  ASSERT_NE(calls, nullptr);
  // Reading the counter first matters because dlopen of the same library returns the same
  // instance, so earlier tests in this process may already have raised the count.
  const int before = calls();
  ort::Runtime runtime({QM_FAKE_OLD_ORT});
  const std::string expected =
      "The loaded ONNX Runtime (1.9.0) does not support API version 23; an older onnxruntime.dll (such as the one in "
      "System32) was loaded instead of the one shipped next to Quellmark";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fe_create_on(runtime, fixture("good").c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(fe_last_error(), expected);
  }
  // Three creations cost only one more get_api call: the runtime keeps the first lookup's failure
  // and reports it again each time.
  EXPECT_EQ(calls(), before + 1);
  dlclose(fake);
}

// Eight threads create at once, yet the counter rises by one, so all threads share a single lookup
// and each one sees the version error.
TEST(OrtRuntime, ThreadsCreatingAtOnceShareOneLookup) {
  void* fake = dlopen(QM_FAKE_OLD_ORT, RTLD_NOW);
  ASSERT_NE(fake, nullptr);
  auto calls = reinterpret_cast<int (*)()>(dlsym(fake, "fake_get_api_calls"));
  ASSERT_NE(calls, nullptr);
  const int before = calls();
  ort::Runtime runtime({QM_FAKE_OLD_ORT});
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (auto& error : errors)
    threads.emplace_back([&runtime, &error] {
      // The error is read on the same thread that failed, since the last error is kept per thread.
      if (fe_create_on(runtime, fixture("good").c_str(), 0, 0, 0) == nullptr) error = fe_last_error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls(), before + 1);
  for (const auto& error : errors) EXPECT_NE(error.find("does not support API version 23"), std::string::npos) << error;
  dlclose(fake);
}

TEST(OrtRuntime, OnlyAbsoluteExistingPathsAreOpened) {
  // The bare soname is not absolute and the absolute path does not exist, so neither is opened;
  // the error must start with the fixed prefix and name the absolute path.
  ort::Runtime runtime({"libonnxruntime.so.1", "/nonexistent/libonnxruntime.so.1"});
  auto api = runtime.api();
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().rfind("ONNX Runtime could not be loaded: ", 0), 0u) << api.error();
  EXPECT_NE(api.error().find("/nonexistent/libonnxruntime.so.1"), std::string::npos) << api.error();
}

TEST(OrtRuntime, DefaultPathsLookBesideTheProgramFirst) {
  auto paths = ort::default_library_paths();
  ASSERT_EQ(paths.size(), 2u);
  // canonical resolves the /proc/self/exe link to the test binary, whose folder must supply the
  // first candidate.
  auto folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(paths[0], (folder / "libonnxruntime.so.1").string());
  EXPECT_NE(paths[1].find("onnxruntime-1.30.0/libonnxruntime.so.1"), std::string::npos);
}

// An installed copy (its uninstaller beside it) opens only the library in its own folder.
TEST(OrtRuntime, AnInstalledCopyLooksOnlyInItsOwnFolder) {
  // A fresh folder that holds no uninstaller yet.
  qm_core::testing::TestFolder folder;
  // Without an uninstaller the folder is not treated as an installed copy, so two candidates are
  // returned.
  const auto cache = ort::library_paths_for(folder.path());
  ASSERT_EQ(cache.size(), 2u);
  // Writing an empty file under the uninstaller's name turns the folder into an installed copy;
  // the candidate list must then shrink to the library in that folder.
  std::ofstream(folder.path() / qm_core::uninstaller_name).flush();
  EXPECT_EQ(ort::library_paths_for(folder.path()),
            (std::vector<std::string>{(folder.path() / "libonnxruntime.so.1").string()}));
  // With no folder given, a single candidate is expected.
  EXPECT_EQ(ort::library_paths_for(std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace qm_engine
