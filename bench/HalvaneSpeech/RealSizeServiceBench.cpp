// The speech service's overhead on a long file with a recogniser of the published size: ten minutes of
// generated speech-like audio transcribed in this process with the service's own recogniser (its
// configuration, loaded from the same models directory) and through the service over a private bus
// (the file's descriptor sent on a connection of its own, timed from the call to the transcript's
// arrival), both warm, interleaved run by run (the order alternating) so that both see the same load.
// Each road's processor time is that of every thread of the process doing the work (the service's
// read from /proc, with the waiting client's added). Goal: the service at most 2% slower than the
// process alone.
//
//   RealSizeServiceBench [--minutes 10] [--runs 3]
//
// The models (about 1.3 GB, generated weights) are written once per run into a private temporary
// folder, with the service's install markers, and removed at the end. Release preset; the machine's
// load average is printed with every pair.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"
#include "Platform/XPC/Connection.hpp"
#include "RealSizeRelease.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "bench/Support/ProcessMeasures.hpp"
#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = halvane::speech;
using Clock = std::chrono::steady_clock;

using benchsupport::loadAverage;
using benchsupport::secondsSince;

// One request on a connection of its own; the reply's arguments (none when the connection failed).
class Request {
public:
    explicit Request(const std::string& address) {
        connection_ = xpc::Connection::connectToService(std::string(speech::serviceName), address);
        connection_->setRemoteObjectInterface(speech::serviceInterface());
        connection_->resume();
    }
    ~Request() { connection_->invalidate(); }

    void send(std::string_view selector, xpc::Arguments arguments) {
        auto proxy = connection_->remoteObjectProxyWithErrorHandler([this](const platform::PlatformError&) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            changed_.notify_all();
        });
        proxy->call(selector, std::move(arguments), [this](xpc::Arguments reply) {
            std::lock_guard lock(mutex_);
            reply_ = std::move(reply);
            changed_.notify_all();
        });
    }
    std::optional<xpc::Arguments> reply() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reply_.has_value() || failed_; });
        return reply_;
    }

private:
    std::shared_ptr<xpc::Connection> connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<xpc::Arguments> reply_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe
    // The shared parser's defaults are an hour and one run; this benchmark's are ten minutes and three pairs.
    double minutes = 10;
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    sonaric::AppLogger::setMirrorsToConsole(false);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    const fs::path scratch = fs::temp_directory_path() / ("halvane-real-size-service-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "data");
    fs::create_directories(scratch / "tmp");
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path models = scratch / "data" / "HalvaneSpeech" / "Models";
    auto started = Clock::now();
    speech::testing::installTinyModels(models);
    asrbench::writeRealSizeReleaseApart(speech::recognizerFolder(models), sonaric::AsrModelVersion::zarin);
    std::printf("models written in %.1f s\n", secondsSince(started));
    const double seconds = (minutes > 0 ? minutes : 10) * 60;
    const fs::path audio = scratch / "speech.wav";
    sonaric::testing::writeWav(audio, asrbench::speechLikeAudio(seconds, 7), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    const fs::path clip = scratch / "clip.wav";
    const auto clipSamples = asrbench::speechLikeAudio(14.0, 3);
    sonaric::testing::writeWav(clip, clipSamples, 1, 16000, sonaric::testing::WavSampleType::float32);

    sonaric::ModelHub::setOfflineMode(true);
    const auto manager = speech::loadRecognizer(models);
    {
        auto state = sonaric::TdtDecoderState::make(2);
        manager->transcribe(clipSamples, state);  // planning and weight layout
    }
    dbustest::PrivateBus bus({HALVANE_SPEECH_SERVICE_DIR},
                             {{"XDG_DATA_HOME", (scratch / "data").string()}, {"TMPDIR", (scratch / "tmp").string()}});
    // Held to the end: the service keeps its recogniser loaded while a client asked for it warm.
    Request warm(bus.address());
    started = Clock::now();
    warm.send(speech::Selector::warmModels, {});
    const auto warmed = warm.reply();
    if (!warmed || (!warmed->empty() && warmed->at(0).optionalString())) {
        std::fprintf(stderr, "the service could not warm its recogniser\n");
        return 1;
    }
    const pid_t servicePid = benchsupport::processInGroup(bus.processGroup(), "HalvaneSpeech");
    std::printf("service started and warm in %.1f s (process %d)\n", secondsSince(started),
                static_cast<int>(servicePid));

    struct Measured {
        double wall = 0, processor = 0;
    };
    const auto inProcessRun = [&] {
        auto state = sonaric::TdtDecoderState::make(2);
        const double cpu = benchsupport::processorSeconds();
        started = Clock::now();
        const auto result = manager->transcribe(audio, state);
        return std::pair{Measured{secondsSince(started), benchsupport::processorSeconds() - cpu},
                         result.tokenTimings ? result.tokenTimings->size() : 0};
    };
    const auto serviceRun = [&](const fs::path& file) -> std::optional<Measured> {
        Request transcribe(bus.address());
        const double cpu = benchsupport::processorSeconds() + benchsupport::processorSecondsOf(servicePid);
        started = Clock::now();
        transcribe.send(
            speech::Selector::transcribe,
            {xpc::Value(xpc::FileHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC))), xpc::Value(false)});
        const auto reply = transcribe.reply();
        const double wall = secondsSince(started);
        if (!reply || reply->size() != 2 || reply->at(1).optionalString()) return std::nullopt;
        return Measured{wall, benchsupport::processorSeconds() + benchsupport::processorSecondsOf(servicePid) - cpu};
    };
    // A short clip lets the service's recogniser plan its first window, as the warm-up did in process.
    if (!serviceRun(clip)) {
        std::fprintf(stderr, "the service did not transcribe the clip\n");
        return 1;
    }

    std::vector<double> ratios;
    double bestInProcess = 1e300, bestService = 1e300;
    for (int run = 1; run <= std::max(runs, 1); ++run) {
        Measured local, remote;
        std::size_t tokens = 0;
        const auto runLocal = [&] { std::tie(local, tokens) = inProcessRun(); };
        const auto runRemote = [&] {
            const auto measured = serviceRun(audio);
            if (!measured) {
                std::fprintf(stderr, "the service did not transcribe the file\n");
                std::exit(1);
            }
            remote = *measured;
        };
        if (run % 2 == 1) {
            runLocal();
            runRemote();
        } else {
            runRemote();
            runLocal();
        }
        bestInProcess = std::min(bestInProcess, local.wall);
        bestService = std::min(bestService, remote.wall);
        ratios.push_back(remote.wall / local.wall);
        std::printf(
            "pair %d (%s first): in process %.2f s wall (%.1fx real time), processor %.2f s, %zu tokens; "
            "service %.2f s wall (%.1fx), processor %.2f s; overhead %+.1f%%; load %s\n",
            run, run % 2 == 1 ? "in process" : "service", local.wall, seconds / local.wall, local.processor, tokens,
            remote.wall, seconds / remote.wall, remote.processor, (remote.wall / local.wall - 1) * 100,
            loadAverage().c_str());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "service overhead: median of the pairs %+.1f%%, best runs %+.1f%%; peak memory: this process %.0f MiB, "
        "the service %.0f MiB\n",
        (ratios[ratios.size() / 2] - 1) * 100, (bestService / bestInProcess - 1) * 100, benchsupport::peakResidentMiB(),
        benchsupport::peakResidentMiBOf(servicePid));
    manager->cleanup();
    std::printf("load average at end: %s\n", loadAverage().c_str());
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
