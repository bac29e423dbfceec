// Throughput of a large hub file download from a local nginx: the streaming transport (with its
// stall watchdog and validation) against the curl command line writing the same file, and the
// growth of the peak resident memory during the transport's download (it must stay flat: the
// body is never held in memory).
//
// Writes a 1 GiB file (SONARIC_BENCH_DOWNLOAD_MIB to change) into a temporary folder and removes
// it at the end.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/Support/Nginx/NginxServer.hpp"

namespace {

struct Environment {
    std::filesystem::path directory;
    std::unique_ptr<nginxtest::NginxServer> nginx;
    std::int64_t size = 0;
    std::string url;
};

Environment* environment = nullptr;

std::int64_t peakResidentKiB() {
    return static_cast<std::int64_t>(benchsupport::statusKiB("self", "VmHWM:"));
}

void transport(benchmark::State& state) {
    auto partial = environment->directory / "out.bin.partial";
    auto validator = environment->directory / "out.bin.partial.etag";
    const auto before = peakResidentKiB();
    for (auto _ : state) {
        std::filesystem::remove(partial);
        auto result = sonaric::downloadFileAttempt(1, "big.bin", sonaric::hubRequest(environment->url), partial,
                                                   validator, environment->size, {}, std::nullopt, nullptr);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * environment->size);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakResidentKiB() - before) / 1024.0;
    std::filesystem::remove(partial);
}

void curlCommandLine(benchmark::State& state) {
    auto out = environment->directory / "curl.bin";
    std::string command = "curl -s -f -o '" + out.string() + "' '" + environment->url + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * environment->size);
    std::filesystem::remove(out);
}

BENCHMARK(transport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(curlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    Environment env;
    std::int64_t mib = 1024;
    if (const char* value = std::getenv("SONARIC_BENCH_DOWNLOAD_MIB"))
        mib = std::max<std::int64_t>(1, std::atoll(value));
    env.size = mib << 20;
    char pattern[] = "/tmp/sonaric-download-bench-XXXXXX";
    env.directory = ::mkdtemp(pattern);
    auto root = env.directory / "www";
    std::filesystem::create_directories(root / "Org/repo/resolve/main");
    {
        std::ofstream file(root / "Org/repo/resolve/main/big.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::int64_t i = 0; i < mib; ++i) file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    env.nginx = std::make_unique<nginxtest::NginxServer>(root);
    env.url = env.nginx->baseURL() + "/Org/repo/resolve/main/big.bin";
    environment = &env;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    env.nginx.reset();
    std::filesystem::remove_all(env.directory);
    return 0;
}
