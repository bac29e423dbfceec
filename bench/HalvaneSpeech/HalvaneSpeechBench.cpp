// The service's two fixed costs: a new connection answering `statusWithReply:` (the service started
// once by the bus and kept alive by one idle connection), and the intake copy of a 512 MiB client
// file from the page cache.
//
//   build/release/bench/HalvaneSpeech/HalvaneSpeechBench

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "HalvaneSpeech/AudioIntake.hpp"
#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "HalvaneSpeech/TranscriptionJob.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = halvane::speech;

fs::path scratch() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("halvane-speech-bench-" + std::to_string(::getpid()));
        fs::create_directories(p / "data");
        return p;
    }();
    return path;
}

std::shared_ptr<xpc::Connection> connect(const std::string& address) {
    auto connection = xpc::Connection::connectToService(std::string(speech::serviceName), address);
    connection->setRemoteObjectInterface(speech::serviceInterface());
    connection->resume();
    return connection;
}

bool status(const std::shared_ptr<xpc::Connection>& connection) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> answer;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([&](const platform::PlatformError&) {
        std::lock_guard lock(mutex);
        answer = false;
        changed.notify_all();
    });
    proxy->call(speech::Selector::status, {}, [&](xpc::Arguments reply) {
        std::lock_guard lock(mutex);
        answer = reply.at(0).boolean();
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answer.has_value(); });
    return *answer;
}

void ConnectionAndStatus(benchmark::State& state) {
    dbustest::PrivateBus bus({HALVANE_SPEECH_SERVICE_DIR}, {{"XDG_DATA_HOME", (scratch() / "data").string()}});
    auto keeper = connect(bus.address());
    status(keeper);  // the service is up
    for (auto _ : state) {
        auto connection = connect(bus.address());
        benchmark::DoNotOptimize(status(connection));
        connection->invalidate();
    }
    keeper->invalidate();
}
// The connection alone (accepted, endpoint made, closed), to tell the service's share from the bus's.
void ConnectionOnly(benchmark::State& state) {
    dbustest::PrivateBus bus({HALVANE_SPEECH_SERVICE_DIR}, {{"XDG_DATA_HOME", (scratch() / "data").string()}});
    auto keeper = connect(bus.address());
    status(keeper);
    for (auto _ : state) {
        auto connection = connect(bus.address());
        benchmark::DoNotOptimize(connection->peerName());
        connection->invalidate();
    }
    keeper->invalidate();
}
BENCHMARK(ConnectionOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The service's own share of a status request: a fresh endpoint's job through the work queue to its
// reply, without the bus.
void EndpointStatusInProcess(benchmark::State& state) {
    ::setenv("XDG_DATA_HOME", (scratch() / "data").c_str(), 1);
    auto lane = std::make_shared<speech::OfflineSpeechWorkQueue>();
    auto model = speech::makeResidentRecognizer();
    for (auto _ : state) {
        auto endpoint = std::make_shared<speech::OfflineSpeechEndpoint>(lane, model, nullptr);
        std::promise<bool> answer;
        endpoint->status([&](bool installed) { answer.set_value(installed); });
        benchmark::DoNotOptimize(answer.get_future().get());
    }
}
BENCHMARK(EndpointStatusInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(ConnectionAndStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

void IntakeCopy512MiB(benchmark::State& state) {
    const auto source = scratch() / "source.bin";
    {
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int i = 0; i < 512; ++i)
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                state.SkipWithError("write");
        ::close(fd);
    }
    const int fd = ::open(source.c_str(), O_RDONLY);
    const auto copy = scratch() / "audio.caf";
    for (auto _ : state) {
        fs::remove(copy);
        speech::copyClientAudio(fd, copy);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * speech::IntakeLimits::maximumBytes);
    fs::remove(copy);
    fs::remove(source);
}
BENCHMARK(IntakeCopy512MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// The transcription job's own time with the tiny release installed from a local hub and a warm-up
// lease held (the recogniser stays loaded): a 0.9 s clip (read whole and padded) and a 60 s file
// (disk-backed), both of alternating tone and quiet.
void transcribeFile(benchmark::State& state, double seconds) {
    const auto& models = halvane::speech::testing::sharedInstallation();
    sonaric::ModelHub::setOfflineMode(true);
    auto model = std::make_shared<speech::ResidentRecognizer>([&] { return speech::loadRecognizer(models); },
                                                              speech::cleanupRecognizer);
    model->warm(platform::UUID());
    std::vector<tinydiarizer::Turn> turns;
    for (double t = 0.1; t + 0.3 < seconds; t += 0.6) turns.push_back({0, t, t + 0.3});
    const auto file = scratch() / ("clip-" + std::to_string(seconds) + ".wav");
    sonaric::testing::writeWav(file, tinydiarizer::recording(turns, seconds), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(speech::transcriptionJob(fd, false, *model, models));
    ::close(fd);
    model->unload();
}
BENCHMARK_CAPTURE(transcribeFile, clip0_9s, 0.9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(transcribeFile, file60s, 60.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
