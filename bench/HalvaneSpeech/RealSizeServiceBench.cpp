// The speech service's overhead on a long file with a recogniser of the published size: ten minutes of
// generated speech-like audio transcribed in this process with the service's own recogniser (its
// configuration, loaded from the same models directory, warm), then through the service over a
// private bus (a warm-up held by one connection, the file's descriptor sent on another, timed from the
// call to the transcript's arrival). Goal: the service at most 2% slower than the process alone.
//
//   RealSizeServiceBench [--minutes 10] [--runs 1]
//
// The models (about 1.3 GB, generated weights) are written once per run into a private temporary
// folder, with the service's install markers, and removed at the end. Release preset, idle machine.

#include <fcntl.h>
#include <unistd.h>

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
    const auto [minutes, runs] = benchsupport::parseRecordingRuns(argc, argv);
    sonaric::AppLogger::setMirrorsToConsole(false);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    const fs::path scratch = fs::temp_directory_path() / ("halvane-real-size-service-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "data");
    fs::create_directories(scratch / "tmp");
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path models = scratch / "data" / "HalvaneSpeech" / "Models";
    auto started = Clock::now();
    speech::testing::installTinyModels(models);
    asrbench::writeRealSizeRelease(speech::recognizerFolder(models), sonaric::AsrModelVersion::zarin);
    std::printf("models written in %.1f s\n", secondsSince(started));
    const double seconds = (minutes > 0 ? minutes : 10) * 60;
    const fs::path audio = scratch / "speech.wav";
    sonaric::testing::writeWav(audio, asrbench::speechLikeAudio(seconds, 7), 1, 16000,
                               sonaric::testing::WavSampleType::float32);
    const fs::path clip = scratch / "clip.wav";
    const auto clipSamples = asrbench::speechLikeAudio(14.0, 3);
    sonaric::testing::writeWav(clip, clipSamples, 1, 16000, sonaric::testing::WavSampleType::float32);

    double inProcess = 0;
    {
        sonaric::ModelHub::setOfflineMode(true);
        const auto manager = speech::loadRecognizer(models);
        auto state = sonaric::TdtDecoderState::make(2);
        manager->transcribe(clipSamples, state);  // planning and weight layout
        for (int run = 1; run <= runs; ++run) {
            auto fresh = sonaric::TdtDecoderState::make(2);
            started = Clock::now();
            const double cpu = benchsupport::processorSeconds();
            const auto result = manager->transcribe(audio, fresh);
            const double wall = secondsSince(started);
            inProcess = run == 1 ? wall : std::min(inProcess, wall);
            std::printf("in process, run %d: %.2f s wall (%.1fx real time), processor %.2f s, %zu tokens\n", run, wall,
                        seconds / wall, benchsupport::processorSeconds() - cpu,
                        result.tokenTimings ? result.tokenTimings->size() : 0);
        }
        manager->cleanup();
    }

    double service = 0;
    {
        dbustest::PrivateBus bus({HALVANE_SPEECH_SERVICE_DIR}, {{"XDG_DATA_HOME", (scratch / "data").string()},
                                                                 {"TMPDIR", (scratch / "tmp").string()}});
        Request warm(bus.address());
        started = Clock::now();
        warm.send(speech::Selector::warmModels, {});
        const auto warmed = warm.reply();
        if (!warmed || (!warmed->empty() && warmed->at(0).optionalString())) {
            std::fprintf(stderr, "the service could not warm its recogniser\n");
            return 1;
        }
        std::printf("service started and warm in %.1f s\n", secondsSince(started));
        // Run 0, a short clip, lets the warm recogniser plan its first window, as the warm-up did in process.
        for (int run = 0; run <= runs; ++run) {
            Request transcribe(bus.address());
            started = Clock::now();
            const fs::path& file = run == 0 ? clip : audio;
            transcribe.send(speech::Selector::transcribe,
                            {xpc::Value(xpc::FileHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC))),
                             xpc::Value(false)});
            const auto reply = transcribe.reply();
            const double wall = secondsSince(started);
            if (!reply || reply->size() != 2 || reply->at(1).optionalString()) {
                std::fprintf(stderr, "the service did not transcribe the file\n");
                return 1;
            }
            if (run == 0) continue;
            service = run == 1 ? wall : std::min(service, wall);
            std::printf("through the service, run %d: %.2f s wall (%.1fx real time)\n", run, wall, seconds / wall);
        }
    }
    std::printf("service overhead: %.1f%% of the in-process time (best runs)\n", (service / inProcess - 1) * 100);
    std::printf("load average at end: %s\n", loadAverage().c_str());
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
