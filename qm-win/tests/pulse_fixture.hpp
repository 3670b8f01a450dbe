#pragma once
// A private sound server per test (started through the script that QM_PULSE_DAEMON names, or for the
// tests' PipeWire copies QM_PIPEWIRE_DAEMON: scripts/with-sound-server sets them), the audio layer connected to it, and helpers that
// play into the test microphone's feed and record the cable's recording side through the program's own
// streams. The servers name the test devices alike ("mic", "micfeed", "speakers"); the cable is found by
// its description, as the program finds it: PulseAudio's test daemon names it "cable_in"/"cable_out", the
// PipeWire graph loads the snippet Quellmark installs.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-win/pulse_backend.hpp"
#include "qm-win/session.hpp"
#include "qm-win/streams.hpp"

extern char** environ;

namespace qm_win::testing {

// The output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The session the live tests run: the test microphone to the cable, the speakers as echo reference.
// A session from the test microphone to the cable (the sink named `cable`), with the speakers as the echo
// reference.
inline SessionConfig cable_session(const std::string& cable, qm_core::EngineKind kind, std::uint8_t echo = 0) {
  SessionConfig c;
  c.outputs = {cable};
  c.input = "mic";
  c.reference = "speakers";
  c.kind = kind;
  c.echo_mode = echo;
  return c;
}

// The longest run of exact zeros in `x` and where it starts.
struct Silence {
  std::size_t length = 0;
  std::size_t at = 0;
};
inline Silence longest_silence(std::span<const float> x) {
  Silence longest;
  std::size_t run = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    run = x[i] == 0.0f ? run + 1 : 0;
    if (run > longest.length) longest = {run, i + 1 - run};
  }
  return longest;
}

// The sum of the squares of `x`.
inline double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += double(v) * v;
  return e;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class PulseDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copies of the live tests labelled "pipewire" (QM_SOUND_SERVER=pipewire) run on a PipeWire graph
    // whichever server the run was started with.
    const char* script = std::getenv(on_pipewire() ? "QM_PIPEWIRE_DAEMON" : "QM_PULSE_DAEMON");
    if (!script) GTEST_SKIP() << "no sound server for tests (run through scripts/with-pulseaudio or scripts/with-pipewire)";
    script_ = script;
    char pattern[] = "/tmp/qm-pulse-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    start_daemon();
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    cable_in_ = device_described("sinks", "CABLE Input");
    cable_out_ = device_described("sources", "CABLE Output");
    ASSERT_FALSE(cable_in_.empty() || cable_out_.empty()) << pactl("list short sinks") << "\n" << pactl("list short sources");
    // The program's connection settings (no shared memory), one file for the whole test program.
    installed_ = std::make_unique<layer::ScopedBackend>(
        pulse::make_pulse_backend({.client_config = std::filesystem::current_path() / "pulse-client.conf"}));
  }

  void TearDown() override {
    installed_.reset();
    stop_daemon();
    if (dir_.empty()) return;
    // A server's last processes may still be taking their sockets away as the folder goes: what they
    // removed first is no failure, and a second pass takes what the first one raced with.
    std::error_code ignored;
    for (int pass = 0; pass < 2 && std::filesystem::exists(dir_, ignored); ++pass) std::filesystem::remove_all(dir_, ignored);
  }

  void start_daemon() {
    const std::string pid = run(script_ + " start " + dir_);
    ASSERT_FALSE(pid.empty()) << "the daemon did not start";
    pid_ = static_cast<pid_t>(std::stol(pid));
  }

  void stop_daemon() {
    if (pid_ > 0) run(script_ + " stop " + std::to_string(pid_));
    pid_ = 0;
  }

  std::string pactl(const std::string& args) { return run("PULSE_SERVER=unix:" + dir_ + "/native pactl " + args); }

  // The name of the sink or source ("sinks" or "sources") with that description.
  std::string device_described(const std::string& kind, const std::string& description) {
    return run("PULSE_SERVER=unix:" + dir_ + "/native pactl list " + kind +
               " | awk '/^\tName: /{n=$2} /^\tDescription: " + description + "$/{print n; exit}'");
  }

  // How many regions of shared memory the PulseAudio daemon has mapped: its own pool's, and one or more for
  // each client that hands it audio in shared memory.
  std::size_t daemon_shared_memory_mappings() const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);)
      n += line.find("memfd:pulseaudio") != std::string::npos || line.find("pulse-shm-") != std::string::npos;
    return n;
  }

  // Whether the tests run on a PipeWire graph rather than the PulseAudio daemon.
  static bool on_pipewire() {
    const char* server = std::getenv("QM_SOUND_SERVER");
    return server && std::string(server) == "pipewire";
  }

  // The index of the loaded module whose arguments hold `needle`.
  std::string module_with(const std::string& needle) {
    return run("PULSE_SERVER=unix:" + dir_ + "/native pactl list short modules | grep -F -- '" + needle +
               "' | cut -f1 | head -n1");
  }

  // Starts a program of the sound server's tools in the background; its pid.
  pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    children_.push_back(pid);
    return pid;
  }

  ~PulseDaemon() override {
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string script_;
  std::string dir_;
  std::string cable_in_;   // the cable's sink, 'CABLE Input'
  std::string cable_out_;  // the source recording its monitor, 'CABLE Output'
  pid_t pid_ = 0;
  std::vector<pid_t> children_;
  std::unique_ptr<layer::ScopedBackend> installed_;
};

// Plays samples into a render endpoint through the program's own render stream.
struct Player {
  std::shared_ptr<RenderQueue> queue = std::make_shared<RenderQueue>();
  std::optional<OutputStream> stream;

  explicit Player(const std::string& endpoint, std::uint64_t buffer_ms = 40) {
    auto opened = open_output(endpoint, 48000, buffer_ms, queue);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    if (opened) stream.emplace(*std::move(opened));
  }
};

// Records a capture endpoint through the program's own capture stream.
struct Recorder {
  ChunkChannel channel = capture_channel(100000);
  std::optional<CaptureStream> stream;
  std::vector<float> samples;
  std::vector<double> times;

  explicit Recorder(const std::string& endpoint) {
    auto opened = open_capture(endpoint, CaptureOptions{}, std::move(channel.sender));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    if (opened) stream.emplace(*std::move(opened));
  }
  // Stops recording and collects what arrived.
  const std::vector<float>& finish() {
    if (stream) stream->stop_and_join();
    stream.reset();
    while (auto chunk = channel.receiver.receive()) {
      times.push_back(chunk->time);
      samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
    }
    return samples;
  }
};

}  // namespace qm_win::testing
