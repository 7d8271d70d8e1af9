// A 256 MiB portal document from the fake portal over TLS: the client's streamed download into
// a file beside `curl -o` of the same document. Counters: the bytes per second, and the peak
// resident memory that the download adds (the client: this process's peak, started anew before
// each run; curl: its whole process's peak, as the system accounts for the finished child).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_portal.hpp"
#include "citius/client.hpp"
#include "platform/limits.hpp"
#include "temp_dir.hpp"

namespace {

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr char kPath[] = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=big";

fakeportal::FakePortal& portal() {
  static fakeportal::FakePortal& instance = [] () -> fakeportal::FakePortal& {
    auto& p = fakeportal::FakePortal::instance();
    p.set_route([](const fakeportal::Request& r) -> std::optional<fakeportal::Page> {
      if (r.target != kPath) return std::nullopt;
      fakeportal::Page page{200, "", "application/pdf"};
      page.streamed = kSize;
      return page;
    });
    return p;
  }();
  return instance;
}

std::uint64_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

void ClientDownload(benchmark::State& state) {
  portal();
  auto client = citius::CitiusClient::create();
  if (!client) return state.SkipWithError(client.error().message.c_str());
  testsupport::TempDir dir;
  std::uint64_t peak_rise = 0;
  for (auto _ : state) {
    std::FILE* file = std::fopen((dir / "document.pdf").c_str(), "w+b");
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_bytes("VmRSS");
    auto answer = client->get_document(kPath, {file, platform::limits::current().document_bytes});
    peak_rise = std::max(peak_rise, status_bytes("VmHWM") - before);
    std::fclose(file);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_rise) / (1 << 20);
}

void CurlO(benchmark::State& state) {
  const std::string url = portal().origin() + kPath;
  const char* ca = std::getenv("TAVRINCO_PORTAL_CA_FILE");
  testsupport::TempDir dir;
  const std::string out = (dir / "document.pdf").string();
  long peak = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("curl", "curl", "-s", "-o", out.c_str(), "--cacert", ca, url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("curl failed");
    peak = std::max(peak, usage.ru_maxrss);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_process_MiB"] = static_cast<double>(peak) / 1024;
}

BENCHMARK(ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlO)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
