// What a package download costs in memory: the process's peak resident size grows by a few MiB for a
// 500 MiB package, which goes to its file as it arrives (a package held in memory would add its own size,
// twice while it was copied).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "qm-app/services/updates/updater.hpp"
#include "qm-app/tests/http_test_server.hpp"

namespace qm_app {
namespace {

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_PackageDownloadPeakMemory(benchmark::State& bench) {
  const auto folder = std::filesystem::path(QM_BINARY_DIR) / "bench-files" / "package-download";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "temp");
  const std::uint64_t size = static_cast<std::uint64_t>(bench.range(0)) << 20;
  testing::HttpTestServer server(folder / "server", testing::HttpTestServer::Scheme::Https);
  {
    std::ofstream package(server.root() / "package", std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (std::uint64_t done = 0; done < size; done += block.size()) package.write(block.data(), block.size());
  }
  UpdaterConfig config;
  config.endpoint = server.url("/file/latest.json");
  // Some key: the benchmark downloads and verifies nothing (its secret half is gone).
  config.public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUZDNTQwM0QxNjJGODIzClJXUWorR0xSQTFUOER2bDVqZ2dCWGFxVUlKWERt"
      "cnQ1QnZwVm5WeWR4bitWR1VPL0tqanp1OVJKCg==";
  config.current_version = "2.5.0";
  config.ca_file = server.ca_file();
  config.temp_root = folder / "temp";
  auto updater = Updater::build(config, {});
  if (!updater) {
    bench.SkipWithError(updater.error().c_str());
    return;
  }
  const long before = peak_rss_kib();
  std::uint64_t received = 0;
  for (auto _ : bench) {
    auto package = updater->download(PendingUpdate{"2.6.0", server.url("/file/package"), "", {}});
    if (!package) {
      bench.SkipWithError(package.error().c_str());
      break;
    }
    received = package->size;
    std::filesystem::remove_all(package->folder);
  }
  bench.counters["package_MiB"] = static_cast<double>(received) / (1 << 20);
  bench.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PackageDownloadPeakMemory)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qm_app
