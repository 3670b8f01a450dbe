/*
 * Tests has_weights_in and build_engine_in against a temporary folder tree. Each engine kind's
 * weights file is looked for first in the models folder and then at the development folder's
 * ../../models, which SetUp makes resolve to <root>/models. The tests check that Off needs no
 * files, and they pin the exact error texts for missing, unreadable and malformed DTLN weights. A
 * low-power engine is built from fixture weights. The standard engine is exercised only when the
 * shared model and ONNX Runtime are present, and is skipped otherwise.
 */
#include "qm-engine/engine_factory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "qm-engine/low_power/testing/dtln_fixtures.hpp"
#include "qm-core/log.hpp"
#include "qm-core/testing/test_folder.hpp"

namespace qm_engine {
namespace {

namespace fs = std::filesystem;
using qm_core::DeviceChoice;
using qm_core::EngineKind;

// A models folder and a development folder whose fallback models folder is <root>/models.
class Folders : public ::testing::Test {
 protected:
  // dev sits two levels below root, so dev/../../models reaches the <root>/models folder made on
  // the last line.
  void SetUp() override {
    root = folder.path();
    models = root / "installed";
    dev = root / "src" / "tests";
    fs::create_directories(models);
    fs::create_directories(dev);
    fs::create_directories(root / "models");
  }

  static void write(const fs::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The path is left unnormalized, in the same spelling as the paths the expected error texts
  // contain.
  fs::path fallback(const char* name) const { return dev / "../../models" / name; }

  qm_core::testing::TestFolder folder;
  fs::path root, models, dev;
};

TEST_F(Folders, HasWeightsLooksForEachKindsFileInTheFolderThenTheDevelopmentOne) {
  struct Case {
    EngineKind kind;
    const char* file;
  };
  // For each kind the steps are: nothing there, then a same-named folder that still does not
  // count, then an empty file only in the fallback, then one only in the models folder. Each file
  // is removed before the next step, and the files are empty, so their content is not checked.
  for (const Case c : {Case{EngineKind::Standard, "fastenhancer_b.onnx"}, Case{EngineKind::High, "fe.q8"},
                       Case{EngineKind::LowPower, "dtln.bin"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(has_weights_in(c.kind, models, dev));
    fs::create_directory(models / c.file);  // a folder of that name is no weights file
    EXPECT_FALSE(has_weights_in(c.kind, models, dev));
    fs::remove(models / c.file);
    write(root / "models" / c.file, {});
    EXPECT_TRUE(has_weights_in(c.kind, models, dev));
    fs::remove(root / "models" / c.file);
    write(models / c.file, {});
    EXPECT_TRUE(has_weights_in(c.kind, models, dev));
    fs::remove(models / c.file);
  }
  // Off needs no weights, so it reports true even for folders that do not exist.
  EXPECT_TRUE(has_weights_in(EngineKind::Off, root / "does-not-exist", root / "nor-this"));
}

// For every device choice, including Auto, Off builds no engine object and reports the requested
// device unchanged.
TEST_F(Folders, OffTouchesNoFileAndKeepsTheRequestedDevice) {
  for (DeviceChoice d : {DeviceChoice::Cpu, DeviceChoice::Gpu, DeviceChoice::Auto}) {
    auto built = build_engine_in(EngineKind::Off, d, root / "does-not-exist", false, root / "nor-this");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->label, "suppression off: microphone passed straight through");
    EXPECT_EQ(built->engine, nullptr);
    EXPECT_EQ(built->device, d);
  }
}

TEST_F(Folders, DtlnWeightsThatCannotBeReadNameThePathAndTheSystemText) {
  // Missing everywhere: the development fallback path is named.
  auto missing = build_engine_in(EngineKind::LowPower, DeviceChoice::Cpu, models, false, dev);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "The DTLN weights could not be read (" + fallback("dtln.bin").string() +
                                 "): No such file or directory");

  // A folder named dtln.bin is no model file in the models folder, and cannot be read in the fallback.
  fs::create_directories(models / "dtln.bin");
  // The folder in models is skipped as not a model file, so the lookup moves on to the fallback,
  // where reading a folder fails with the system's "Is a directory" text.
  fs::create_directories(root / "models" / "dtln.bin");
  auto folder = build_engine_in(EngineKind::LowPower, DeviceChoice::Cpu, models, false, dev);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(),
            "The DTLN weights could not be read (" + fallback("dtln.bin").string() + "): Is a directory");
}

TEST_F(Folders, DtlnParseErrorsComeBackUnchanged) {
  auto bytes = testing::dtln_file(testing::zero_weights());
  // Spoiling the first byte of an otherwise valid fixture makes the parser reject the header, and
  // its message is returned as is.
  bytes[0] = std::byte{'X'};
  write(models / "dtln.bin", bytes);
  auto built = build_engine_in(EngineKind::LowPower, DeviceChoice::Gpu, models, false, dev);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "dtln.bin has the wrong header");
}

TEST_F(Folders, LowPowerEngineFromAValidFileRunsOnTheCpu) {
  write(models / "dtln.bin", testing::dtln_file(testing::zero_weights()));
  qm_core::log::ScopedCapture capture;
  // Auto is requested here, and the checks below show the low-power engine reports CPU.
  auto built = build_engine_in(EngineKind::LowPower, DeviceChoice::Auto, models, true, dev);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->label, "Low power (DTLN, 16 kHz) on CPU");
  EXPECT_EQ(built->device, DeviceChoice::Cpu);
  ASSERT_NE(built->engine, nullptr);
  const auto info = built->engine->info();
  EXPECT_EQ(info.sample_rate, 16000u);
  EXPECT_EQ(info.hop, 128u);
  EXPECT_EQ(info.block, 512u);
  EXPECT_TRUE(capture.sink().contains(qm_core::log::Level::Info,
                                      "DTLN processor initialized (sampleRate: 16000, blockShift: 128)"));
  // Zero weights: silence out, one block's worth.
  std::vector<float> block(512, 0.25f);
  auto out = built->engine->process(block);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::vector<float>(512, 0.0f));
}

TEST_F(Folders, StandardWithoutItsModelFailsWithTheFallbackPath) {
  auto built = build_engine_in(EngineKind::Standard, DeviceChoice::Cpu, models, false, dev);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "FastEnhancer model not found: " + fallback("fastenhancer_b.onnx").string());
}

TEST_F(Folders, StandardOnTheSharedModelLabelsTheDeviceItRunsOn) {
  const fs::path shared = fs::path(QM_SHARED_DIR) / "models" / "fastenhancer_b.onnx";
  // The test skips rather than fails when the shared model is missing, or when the runtime cannot
  // be loaded, which is recognised by "ONNX Runtime" in the error text.
  if (!fs::exists(shared)) GTEST_SKIP() << "the FastEnhancer-B model is not at " << shared;
  fs::copy_file(shared, models / "fastenhancer_b.onnx");
  // A folder with the GPU model's name is not a model.
  fs::create_directories(models / "fastenhancer_b_gpu.onnx");
  for (DeviceChoice d : {DeviceChoice::Cpu, DeviceChoice::Gpu}) {
    auto built = build_engine_in(EngineKind::Standard, d, models, false, dev);
    if (!built && built.error().find("ONNX Runtime") != std::string::npos)
      GTEST_SKIP() << "ONNX Runtime is not available: " << built.error();
    ASSERT_TRUE(built.has_value()) << built.error();
    // This platform has no DirectML: a GPU request ends on the CPU.
    EXPECT_EQ(built->label, "Standard (fastenhancer_b, 16 kHz) on CPU");
    EXPECT_EQ(built->device, DeviceChoice::Cpu);
    ASSERT_NE(built->engine, nullptr);
    // The standard engine's block is 256 samples, and one block in gives 256 samples out.
    EXPECT_EQ(built->engine->info().block, 256u);
    std::vector<float> block(256, 0.01f);
    auto out = built->engine->process(block);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->size(), 256u);
  }
}

}  // namespace
}  // namespace qm_engine
