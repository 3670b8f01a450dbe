#include "qm-engine/model_lookup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qm-core/testing/test_folder.hpp"

namespace qm_engine {
namespace {
namespace fs = std::filesystem;

class ModelLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root = folder.path();
    exe = root / "app";
    dev = root / "src" / "pkg" / "dev";  // three levels below root: ../../../shared/models = root/shared/models
    fs::create_directories(exe);
    fs::create_directories(dev);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  qm_core::testing::TestFolder folder;
  fs::path root, exe, dev;
};

TEST_F(ModelLookup, InstalledProgramUsesItsOwnFolder) {
  fs::create_directories(root / "shared" / "models");
  for (const char* file : {"fastenhancer_b.onnx", "dtln.bin"}) {
    fs::remove_all(exe);
    touch(exe / file);
    EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), exe) << file;
  }
}

TEST_F(ModelLookup, DevelopmentFolderWhenTheProgramHasNoModels) {
  touch(exe / "fe.q8");  // does not decide the folder
  fs::create_directories(root / "shared" / "models");
  EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), dev / "../../../shared/models");
}

TEST_F(ModelLookup, OnlyFeQ8AndNoDevelopmentFolderKeepsTheExecutableFolder) {
  touch(exe / "fe.q8");
  const fs::path dir = models_dir_in(std::nullopt, exe, dev);
  EXPECT_EQ(dir, exe);
  EXPECT_EQ(model_path_in(dir, "fe.q8", dev), exe / "fe.q8");
}

TEST_F(ModelLookup, MissingFileFallsBackUnderTheDevelopmentFolderUnchecked) {
  EXPECT_EQ(model_path_in(exe, "dtln.bin", dev), dev / "../../models" / "dtln.bin");
}

TEST_F(ModelLookup, FoldersAndLinksDoNotCountAsModelFiles) {
  fs::create_directories(exe / "dtln.bin");
  touch(root / "real.onnx");
  fs::create_symlink(root / "real.onnx", exe / "fastenhancer_b.onnx");
  EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), exe);  // step 6, not step 3 or 4
  EXPECT_EQ(model_path_in(exe, "dtln.bin", dev), dev / "../../models" / "dtln.bin");
  EXPECT_EQ(model_path_in(exe, "fastenhancer_b.onnx", dev), dev / "../../models" / "fastenhancer_b.onnx");
}

TEST_F(ModelLookup, OverrideIsReturnedUnchecked) {
  EXPECT_EQ(models_dir_in(fs::path("/does/not/exist"), exe, dev), fs::path("/does/not/exist"));
}

TEST(ModelLookupBuild, DevelopmentFallbacksReachTheSourceTree) {
  EXPECT_TRUE(fs::is_directory(development_dir() / "../../models")) << development_dir();
  EXPECT_EQ(fs::weakly_canonical(development_dir() / "../../models"), fs::weakly_canonical(fs::path(QM_SOURCE_DIR) / "models"));
  EXPECT_EQ(fs::weakly_canonical(development_dir() / "../../../shared/models"),
            fs::weakly_canonical(fs::path(QM_SHARED_DIR) / "models"));
}

}  // namespace
}  // namespace qm_engine
