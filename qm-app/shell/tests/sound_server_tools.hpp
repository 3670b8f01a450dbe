#pragma once
// The sound server as a meeting application and a person at the microphone meet it: devices found by
// their descriptions, a raw float recording of a source (what a meeting application records) and a raw
// float playback into a sink, both by the server's own command-line clients.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm_app::testing {

// The name of the sink or source ("sinks"/"sources") whose description is `description`, from the
// text of `pactl list sinks` or `pactl list sources`.
inline std::optional<std::string> device_with_description(const std::string& listing, const std::string& description) {
  std::istringstream in(listing);
  std::string line, name;
  while (std::getline(in, line)) {
    const auto text = line.find_first_not_of(" \t");
    if (text == std::string::npos) continue;
    const std::string_view field = std::string_view(line).substr(text);
    if (field.starts_with("Name: ")) name = std::string(field.substr(6));
    if (field.starts_with("Description: ") && field.substr(13) == description) return name;
  }
  return std::nullopt;
}

// Raw mono float32 samples at 48 kHz, as the server's clients read and write them.
inline std::vector<float> read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

inline void write_raw(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// The arguments of a client reading or writing raw mono float32 at 48 kHz on `device`, through a shell
// that hands its process over to the client (so the pid is the client's) and redirects its data.
inline std::vector<std::string> raw_client(bool record, const std::string& device, const std::filesystem::path& file) {
  // The player keeps a generous buffer: on a busy machine a short one runs dry, and the server fills the
  // microphone with silence.
  const std::string format = std::string(" --raw --format=float32le --rate=48000 --channels=1 --latency-msec=") +
                             (record ? "20" : "300") + " -d '" + device + "'";
  return {"sh", "-c",
          record ? "exec parec" + format + " > '" + file.string() + "'"
                 : "exec pacat --playback" + format + " < '" + file.string() + "'"};
}

}  // namespace qm_app::testing
