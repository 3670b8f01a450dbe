/*
 * Tests where models are looked for. models_dir_in returns an override unchecked. Otherwise it
 * picks the executable's folder when that folder holds fastenhancer_b.onnx or dtln.bin as a
 * regular file, following links. Failing that, it uses the development folder's
 * ../../../shared/models if that is a folder, and the executable's folder if not. model_path_in
 * gives the file in the chosen folder when it counts as a model file, and otherwise
 * dev/../../models/<name>, or the folder's own path when there is no development folder. The last
 * test checks that development_dir from the build tree reaches the source and shared model
 * folders.
 */
#include "qm-engine/model_lookup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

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
    // Parent folders are made first, so a file can be placed in a folder that an earlier case
    // removed.
    std::ofstream(p) << "x";
  }
  qm_core::testing::TestFolder folder;
  fs::path root, exe, dev;
};

TEST_F(ModelLookup, InstalledProgramUsesItsOwnFolder) {
  fs::create_directories(root / "shared" / "models");
  for (const char* file : {"fastenhancer_b.onnx", "dtln.bin"}) {
    // Clearing exe each time leaves just one model file, showing that each name alone decides the
    // folder.
    fs::remove_all(exe);
    touch(exe / file);
    EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), exe) << file;
  }
}

TEST_F(ModelLookup, DevelopmentFolderWhenTheProgramHasNoModels) {
  touch(exe / "fe.q8");  // does not decide the folder
  fs::create_directories(root / "shared" / "models");
  // The returned path is compared in its unnormalized ../../../ spelling.
  EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), dev / "../../../shared/models");
}

TEST_F(ModelLookup, OnlyFeQ8AndNoDevelopmentFolderKeepsTheExecutableFolder) {
  touch(exe / "fe.q8");
  const fs::path dir = models_dir_in(std::nullopt, exe, dev);
  EXPECT_EQ(dir, exe);
  EXPECT_EQ(model_path_in(dir, "fe.q8", dev), exe / "fe.q8");
}

TEST_F(ModelLookup, MissingFileFallsBackUnderTheDevelopmentFolderUnchecked) {
  // No file exists anywhere here: the fallback path is returned without checking that it exists.
  EXPECT_EQ(model_path_in(exe, "dtln.bin", dev), dev / "../../models" / "dtln.bin");
}

// What counts as a model file: metadata is read through symbolic links, and only a regular file counts.
TEST_F(ModelLookup, ModelFilesAreRegularFilesReachedThroughLinks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool counts;
  } cases[] = {
      {"regular file", [](const fs::path& p) { touch(p); }, true},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"link to a file", [this](const fs::path& p) { touch(root / "real.bin"); fs::create_symlink(root / "real.bin", p); },
       true},
      {"link to a folder",
       [this](const fs::path& p) { fs::create_directories(root / "folder"); fs::create_symlink(root / "folder", p); },
       false},
      {"dangling link", [this](const fs::path& p) { fs::create_symlink(root / "gone.bin", p); }, false},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  fs::create_directories(root / "shared" / "models");
  const fs::path dev_models = dev / "../../../shared/models";
  // Each case rebuilds exe and the link targets from nothing, so a file, link or folder from one
  // case cannot affect the next.
  for (const auto& c : cases) {
    fs::remove_all(exe);
    fs::remove_all(root / "real.bin");
    fs::remove_all(root / "folder");
    fs::create_directories(exe);
    c.make(exe / "dtln.bin");
    // The same verdict on the entry decides both which folder is chosen and whether the file in
    // exe is used.
    EXPECT_EQ(is_regular_file_no_link(exe / "dtln.bin"), c.counts) << c.what;
    EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), c.counts ? exe : dev_models) << c.what;
    EXPECT_EQ(model_path_in(exe, "dtln.bin", dev), c.counts ? exe / "dtln.bin" : dev / "../../models" / "dtln.bin")
        << c.what;
  }
}

TEST_F(ModelLookup, DevelopmentModelsFolderMayBeALink) {
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "shared");
  // A link to a folder counts as the development models folder. Once its target is removed, the
  // dangling link no longer counts and the lookup falls back to exe.
  fs::create_directory_symlink(root / "elsewhere", root / "shared" / "models");
  EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), dev / "../../../shared/models");
  fs::remove_all(root / "elsewhere");  // now dangling: no folder
  EXPECT_EQ(models_dir_in(std::nullopt, exe, dev), exe);
}

TEST_F(ModelLookup, OverrideIsReturnedUnchecked) {
  EXPECT_EQ(models_dir_in(fs::path("/does/not/exist"), exe, dev), fs::path("/does/not/exist"));
}

// An installed copy has no development folder: a model it lacks is looked for in its own folder only,
// whatever the development folders hold.
TEST_F(ModelLookup, WithoutADevelopmentFolderNothingOutsideTheProgramFolderIsUsed) {
  fs::create_directories(root / "shared" / "models");
  touch(root / "src" / "models" / "dtln.bin");
  // With no development folder given there is no fallback, even though shared/models and
  // src/models/dtln.bin exist.
  EXPECT_EQ(models_dir_in(std::nullopt, exe, std::nullopt), exe);
  EXPECT_EQ(model_path_in(exe, "dtln.bin", std::nullopt), exe / "dtln.bin");
  touch(exe / "fe.q8");
  EXPECT_EQ(model_path_in(exe, "fe.q8", std::nullopt), exe / "fe.q8");
}

TEST(ModelLookupBuild, DevelopmentFallbacksReachTheSourceTree) {
  const auto dev = development_dir();  // a test program in the build tree is not installed
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE(fs::is_directory(*dev / "../../models")) << *dev;
  // weakly_canonical resolves the ".." steps, so two spellings of the same folder compare equal.
  EXPECT_EQ(fs::weakly_canonical(*dev / "../../models"), fs::weakly_canonical(fs::path(QM_SOURCE_DIR) / "models"));
  EXPECT_EQ(fs::weakly_canonical(*dev / "../../../shared/models"),
            fs::weakly_canonical(fs::path(QM_SHARED_DIR) / "models"));
}

}  // namespace
}  // namespace qm_engine
