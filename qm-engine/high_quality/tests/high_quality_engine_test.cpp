/*
 * Tests the high-quality engine wrapper around the FastEnhancer network. It covers the CPU feature
 * check that names what is missing, and block processing that must equal direct hop-by-hop calls
 * of the network's entry points. It also covers the failure texts and the single shared network,
 * whose MEDIUM_IN_USE flag the tests check is clear once an engine is gone. A second engine's
 * create blocks until the first releases the network, and the factory builds the engine from a
 * models folder.
 */
#include "qm-engine/high_quality/high_quality_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-core/log.hpp"
#include "qm-core/testing/test_folder.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/high_quality/fe_medium.hpp"

namespace qm_engine {
namespace {

namespace fs = std::filesystem;
using native::testing_support::BlobVariant;
using native::testing_support::make_fe_blob;

// The text that each rejected blob gives, whatever was wrong with it.
constexpr char kInitFailed[] = "FastEnhancer Medium failed to initialize on this CPU.";

TEST(RequireAvx2FmaF16c, NamesWhatIsMissing) {
  // Leaf 1 ECX bits 27 and 28 are OSXSAVE and AVX, bit 12 is FMA and bit 29 is F16C; leaf 7 EBX
  // bit 5 is AVX2.
  constexpr std::uint32_t kOsxsaveAvx = (1u << 27) | (1u << 28);
  constexpr std::uint32_t kFma = 1u << 12, kF16c = 1u << 29, kAvx2 = 1u << 5;
  struct Case {
    std::uint32_t leaf1_ecx, leaf7_ebx;
    std::uint64_t xcr0;
    const char* missing;
  };
  // XCR0 0x6 means the OS saves XMM and YMM state. With 0x2 the YMM bit is clear, so all three
  // features are named as missing although their CPUID bits are set. 0xE7 adds further state bits
  // and still passes. Missing names follow the order AVX2, FMA, F16C.
  for (const Case c : {Case{kOsxsaveAvx | kFma | kF16c, kAvx2, 0x6, ""},
                       Case{kOsxsaveAvx | kFma | kF16c, 0, 0x6, "AVX2"},
                       Case{kOsxsaveAvx, kAvx2, 0x6, "FMA, F16C"},
                       Case{kOsxsaveAvx | kFma, kAvx2, 0xE7, "F16C"},
                       Case{kOsxsaveAvx | kFma | kF16c, kAvx2, 0x2, "AVX2, FMA, F16C"}}) {
    native::CpuidRegisters regs;
    regs.leaf1_ecx = c.leaf1_ecx;
    regs.leaf7_ebx = c.leaf7_ebx;
    regs.xcr0 = c.xcr0;
    EXPECT_EQ(missing_avx2_fma_f16c(regs), c.missing);
  }
}

class HighQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without these features create would fail for reasons unrelated to each test.
    if (!require_avx2_fma_f16c()) GTEST_SKIP() << "this processor lacks AVX2, FMA or F16C";
    dir = folder.path();
  }

  fs::path write_blob(const char* name, const std::vector<std::uint8_t>& bytes) const {
    const fs::path path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the path is used.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  qm_core::testing::TestFolder folder;
  fs::path dir;
};

std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  // A slow sine and a fast one, never above 0.25 in magnitude.
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.2f * std::sin(0.013f * static_cast<float>(i)) + 0.05f * std::sin(1.7f * i);
  return x;
}

// Two 1280-sample blocks through the engine must give the same bytes as eight 320-sample hops
// through fe_medium_process on a freshly initialised network.
TEST_F(HighQuality, RunsFourFramesPerBlockThroughTheNetwork) {
  const std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random, 5);
  const fs::path path = write_blob("fe.q8", blob);
  const std::vector<float> input = test_signal(2 * 1280);
  std::vector<float> adapter;
  {
    qm_core::log::ScopedCapture capture;
    auto engine = HighQualityEngine::create(path);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info,
                                        "FasterEnhancer-Medium initialized (sampleRate: 48000, hopSize: 320)"));
    const qm_core::EngineInfo info = (*engine)->info();
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.hop, 320u);
    EXPECT_EQ(info.block, 1280u);
    // Each of these counts is refused, with a text that names the count and the hop size.
    for (std::size_t bad : {std::size_t{0}, std::size_t{100}, std::size_t{1281}}) {
      auto r = (*engine)->process(std::span<const float>(input.data(), bad));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                fmt::format("Speech enhancer input count {} is not a multiple of hop size 320.", bad));
    }
    for (std::size_t at = 0; at < input.size(); at += 1280) {
      auto r = (*engine)->process(std::span<const float>(input.data() + at, 1280));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), 1280u);
      adapter.insert(adapter.end(), r->begin(), r->end());
    }
  }
  EXPECT_FALSE(MEDIUM_IN_USE.in_use);
  // The same frames through the entry points directly, after the engine released the network.
  ASSERT_EQ(fe_medium_init(blob.data(), static_cast<std::int32_t>(blob.size())), 0);
  std::vector<float> direct(input.size());
  for (std::size_t at = 0; at < input.size(); at += 320) fe_medium_process(input.data() + at, direct.data() + at);
  fe_medium_destroy();
  EXPECT_EQ(0, std::memcmp(adapter.data(), direct.data(), direct.size() * sizeof(float)));
}

// Each failed create must leave MEDIUM_IN_USE clear, and the good blob at the end shows the
// network can still be obtained.
TEST_F(HighQuality, FailuresGiveTheirTextsAndLeaveTheNetworkFree) {
  // A missing folder gives the OS error text after the path.
  const fs::path missing = dir / "absent" / "fe.q8";
  auto r = HighQualityEngine::create(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The FastEnhancer Medium weights could not be read (" + missing.string() +
                           "): No such file or directory");
  // Blobs one byte short or one byte long are read but refused by the network's initialisation.
  for (BlobVariant v : {BlobVariant::ShortByOne, BlobVariant::LongByOne}) {
    auto bad = HighQualityEngine::create(write_blob("bad.q8", make_fe_blob(v)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), kInitFailed);
    EXPECT_FALSE(MEDIUM_IN_USE.in_use);
  }
  // A file longer than a signed 32-bit count is refused before it is read. This one (sparse) starts
  // with a valid blob and is 2^32 bytes longer, so its length cut to 32 bits would pass as a blob.
  const fs::path huge = write_blob("huge.q8", make_fe_blob(BlobVariant::Random));
  fs::resize_file(huge, (std::uintmax_t{1} << 32) + 565108);
  auto big = HighQualityEngine::create(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kInitFailed);
  EXPECT_FALSE(MEDIUM_IN_USE.in_use);
  auto good = HighQualityEngine::create(write_blob("fe.q8", make_fe_blob(BlobVariant::Random)));
  EXPECT_TRUE(good) << good.error();
}

// The network is held by one engine at a time, so create on the builder thread blocks until the
// first engine is destroyed.
TEST_F(HighQuality, SecondEngineWaitsUntilTheFirstIsReleased) {
  const fs::path path = write_blob("fe.q8", make_fe_blob(BlobVariant::Random));
  auto first = HighQualityEngine::create(path);
  ASSERT_TRUE(first) << first.error();
  std::atomic<bool> second_built{false};
  std::unique_ptr<HighQualityEngine> second;
  std::thread builder([&] {
    auto e = HighQualityEngine::create(path);
    if (e) second = std::move(*e);
    second_built = true;
  });
  // The pause gives a create that did not wait time to finish and be caught by the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_built.load());  // still waiting: the network belongs to the first engine
  // first holds the engine's pointer; resetting it destroys the first engine and frees the network
  // for the waiting create.
  first->reset();
  builder.join();
  ASSERT_TRUE(second_built.load());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(MEDIUM_IN_USE.in_use);
  second.reset();
  EXPECT_FALSE(MEDIUM_IN_USE.in_use);
}

// A GPU request still yields an engine on the CPU, with its own label. Without fe.q8 in the models
// folder the error is the weights-read text.
TEST_F(HighQuality, FactoryBuildsItFromTheModelsFolder) {
  const fs::path models = dir / "models";
  const fs::path dev = dir / "src" / "tests";  // its fallback folder <dir>/models is the same folder
  fs::create_directories(models);
  fs::create_directories(dev);
  auto absent = build_engine_in(qm_core::EngineKind::High, qm_core::DeviceChoice::Gpu, models, false, dev);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("The FastEnhancer Medium weights could not be read ("), std::string::npos);
  write_blob("models/fe.q8", make_fe_blob(BlobVariant::Random));
  auto built = build_engine_in(qm_core::EngineKind::High, qm_core::DeviceChoice::Gpu, models, false, dev);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->label, "High quality (FastEnhancer-Medium, 48 kHz) on CPU");
  EXPECT_EQ(built->device, qm_core::DeviceChoice::Cpu);
  ASSERT_NE(built->engine, nullptr);
  EXPECT_EQ(built->engine->info().sample_rate, 48000u);
}

}  // namespace
}  // namespace qm_engine
