// The qm-enhance command as a user runs it: options, messages, exit codes and the files it leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "qm-core/testing/test_folder.hpp"
#include "tools/wav_write.hpp"

namespace qm_tools {
namespace {

namespace fs = std::filesystem;
using qm_core::testing::TestFolder;

// `code` stays -1 when the shell did not exit normally, for example when it was killed by a
// signal.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as raw bytes. It is used for captured output and for copying WAV bytes.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool in the folder through the shell; `setup` runs first in the same shell.
Ran run(const TestFolder& folder, const std::string& args, const std::string& setup = "") {
  // The `cd` makes relative file names resolve inside the test folder. `setup` runs in the same
  // shell just before the tool, so limits such as `ulimit` apply to it. A non-empty `setup` must
  // end in `&&`.
  const std::string command = "cd '" + folder.path().string() + "' && " + setup + " '" QM_ENHANCE "' " + args +
                              " >stdout.txt 2>stderr.txt";
  const int status = std::system(command.c_str());
  Ran ran;
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = slurp(folder / "stdout.txt");
  ran.err = slurp(folder / "stderr.txt");
  // The capture files are removed so that `others` sees only what the tool left.
  fs::remove(folder / "stdout.txt");
  fs::remove(folder / "stderr.txt");
  return ran;
}

// 0.3 amplitude keeps the 440 Hz tone well clear of clipping.
qm_wav::Audio tone(std::size_t n, double rate) {
  qm_wav::Audio a{rate, std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) a.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * double(i) / rate));
  return a;
}

void write_input(const TestFolder& folder, const std::string& name, const qm_wav::Audio& audio) {
  // A failed ASSERT here returns only from this helper; the calling test goes on.
  ASSERT_TRUE(write_wav((folder / name).string(), audio).has_value());
}

// The folder's entries other than the given ones.
std::vector<std::string> others(const TestFolder& folder, std::initializer_list<std::string> known) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  }
  return names;
}

// Tests that need a model skip, or skip a case, when it is not in the shared folder.
bool shared_model(const std::string& name) { return fs::exists(fs::path(QM_SHARED_DIR) / "models" / name); }

TEST(QmEnhance, HelpListsTheOptionsTheDefaultAndTheOutputOnStdout) {
  TestFolder folder;
  // Both spellings must exit 0, print nothing on stderr, and list every phrase on stdout.
  for (const char* option : {"--help", "-h"}) {
    const Ran ran = run(folder, option);
    EXPECT_EQ(ran.code, 0) << option;
    EXPECT_EQ(ran.err, "") << option;
    for (const char* part : {"usage: qm-enhance", "--quality", "standard (the default)", "low-power", "--models DIR",
                             "--version", "48 kHz mono 32-bit float WAV", "mixed down from all channels",
                             "engine delay"})
      EXPECT_NE(ran.out.find(part), std::string::npos) << option << " lacks \"" << part << "\":\n" << ran.out;
  }
}

TEST(QmEnhance, VersionAndUsageErrors) {
  TestFolder folder;
  const Ran version = run(folder, "--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("qm-enhance 0.")) << version.out;

  struct Case {
    const char* args;
    const char* message;
  };
  for (const Case& c : {Case{"", "INPUT and OUTPUT are needed"}, Case{"a.wav b.wav c.wav", "too many files"},
                        Case{"--frobnicate a.wav b.wav", "unknown option '--frobnicate'"},
                        Case{"a.wav b.wav --quality", "option '--quality' needs a value"},
                        Case{"--quality loud a.wav b.wav", "unknown quality 'loud'"}}) {
    const Ran ran = run(folder, c.args);
    // Usage errors exit with 2, unlike runtime failures, which exit with 1. The message and the
    // usage text go to stderr only.
    EXPECT_EQ(ran.code, 2) << c.args;
    EXPECT_EQ(ran.out, "") << c.args;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.args << ": " << ran.err;
    EXPECT_NE(ran.err.find("usage: qm-enhance"), std::string::npos) << c.args;
  }
}

TEST(QmEnhance, ModelsFolderWithoutTheFileIsNamedInTheError) {
  TestFolder folder;
  write_input(folder, "in.wav", tone(1600, 16000));
  fs::create_directory(folder / "empty");
  struct Case {
    const char* quality;  // none: the default
    const char* file;
  };
  // The default and `standard` both look for the same file, which confirms that the default is
  // `standard`.
  for (const Case& c : {Case{nullptr, "fastenhancer_b.onnx"}, Case{"standard", "fastenhancer_b.onnx"},
                        Case{"low-power", "dtln.bin"}, Case{"high", "fe.q8"}}) {
    const std::string quality = c.quality ? std::string("--quality ") + c.quality + " " : "";
    const Ran ran = run(folder, quality + "--models empty in.wav out.wav");
    EXPECT_EQ(ran.code, 1) << quality;
    EXPECT_EQ(ran.err, std::string("qm-enhance: the models folder 'empty' has no ") + c.file + "\n") << quality;
    // No output file appears when the engine cannot be built.
    EXPECT_FALSE(fs::exists(folder / "out.wav"));
  }
}

TEST(QmEnhance, AnUnwritableOutputFailsBeforeTheInputIsRead) {
  TestFolder folder;
  fs::create_directory(folder / "a-folder");
  struct Case {
    const char* output;
    const char* message;
  };
  for (const Case& c : {Case{"missing/out.wav", "cannot write 'missing/out.wav': "},
                        Case{"a-folder", "cannot write 'a-folder': it is a folder"}}) {
    // The input does not exist either: the output is what the tool looks at first.
    const Ran ran = run(folder, std::string("--quality off no-such-input.wav ") + c.output);
    EXPECT_EQ(ran.code, 1) << c.output;
    EXPECT_TRUE(ran.err.starts_with(std::string("qm-enhance: ") + c.message)) << ran.err;
  }
  // Only the prepared folder remains, so neither case created the output or anything else.
  EXPECT_EQ(others(folder, {"a-folder"}), std::vector<std::string>{});
}

TEST(QmEnhance, AFailedWriteLeavesNoFile) {
  TestFolder folder;
  write_input(folder, "in.wav", tone(48000, 48000));
  // Files may grow to 8 blocks of 512 bytes; the write past it fails (EFBIG) as on a full disk.
  const Ran ran = run(folder, "--quality off in.wav out.wav", "ulimit -f 8 && trap '' XFSZ &&");
  // The output is 48000 float samples, 192000 bytes, far past the 4096-byte limit. With the signal
  // ignored, the write returns an error instead of killing the tool.
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(ran.err.starts_with("qm-enhance: cannot write 'out.wav': ")) << ran.err;
  EXPECT_EQ(ran.out, "");
  // Only the input remains: the partly written file is gone.
  EXPECT_EQ(others(folder, {"in.wav"}), std::vector<std::string>{});
}

TEST(QmEnhance, OutputCoversTheWholeInput) {
  TestFolder folder;
  struct Case {
    const char* quality;
    const char* model;  // needed in the shared models folder; none: always runs
    std::size_t delay;  // at 48 kHz
  };
  for (const Case& c : {Case{"off", nullptr, 0}, Case{"low-power", "dtln/model_1.onnx", 1152},
                        Case{"standard", "fastenhancer_b.onnx", 768}}) {
    if (c.model && !shared_model(c.model)) continue;
    // 100 ms and 5 ms at 16 kHz: the second is shorter than any engine block.
    for (std::size_t n : {1600u, 80u}) {
      write_input(folder, "in.wav", tone(n, 16000));
      const Ran ran = run(folder, std::string("--quality ") + c.quality + " in.wav out.wav");
      ASSERT_EQ(ran.code, 0) << c.quality << ": " << ran.err;
      EXPECT_EQ(ran.err, "") << c.quality;
      const auto out = qm_wav::read_audio((folder / "out.wav").string());
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(out->rate, 48000);
      // For `standard` at n = 1600 the output is 3 × 1600 + 768 = 5568 samples, and the delay line
      // reads 768 / 48 = 16.0 ms.
      EXPECT_EQ(out->samples.size(), 3 * n + c.delay) << c.quality << ", " << n << " samples";
      EXPECT_NE(ran.out.find(fmt::format("engine delay: {:.1f} ms ({} samples at 48000 Hz)", c.delay / 48.0, c.delay)),
                std::string::npos)
          << ran.out;
    }
  }
}

TEST(QmEnhance, DefaultQualityIsStandard) {
  if (!shared_model("fastenhancer_b.onnx")) GTEST_SKIP() << "no standard model in the shared models folder";
  TestFolder folder;
  write_input(folder, "in.wav", tone(1600, 16000));
  const Ran ran = run(folder, "in.wav out.wav");
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("engine: Standard (fastenhancer_b, 16 kHz) on CPU\n")) << ran.out;
}

TEST(QmEnhance, DataChunkShorterThanItsHeaderIsWarnedAbout) {
  TestFolder folder;
  write_input(folder, "full.wav", tone(1600, 16000));
  const std::string bytes = slurp(folder / "full.wav");
  // The tone is 1600 float samples, 6400 data bytes. Dropping the last 1600 bytes leaves 4800,
  // which is 1200 samples, or 0.075 s at 16 kHz.
  std::ofstream(folder / "cut.wav", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 1600));

  const Ran full = run(folder, "--quality off full.wav out.wav");
  EXPECT_EQ(full.code, 0);
  EXPECT_EQ(full.err, "");
  const Ran cut = run(folder, "--quality off cut.wav out.wav");
  // A cut-short file is still processed and exits 0; only the warning on stderr differs.
  EXPECT_EQ(cut.code, 0);
  EXPECT_EQ(cut.err,
            "qm-enhance: warning: 'cut.wav' is cut short: its header announces 6400 bytes of audio but the file holds "
            "4800; processing the 0.075 s that are there\n");
}

}  // namespace
}  // namespace qm_tools
