// The service program itself, reached through a private bus that starts it from its D-Bus service
// file, as a client application reaches it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/FileHandle.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "tests/HalvaneSpeech/InstalledModels.hpp"
#include "tests/HalvaneSpeech/LocalHub.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/DBus/PrivateBus.hpp"
#include "tests/Support/DBus/ServiceStartedByHand.hpp"

namespace halvane::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto hangGuard = 60s;
// How long a request is given to be answered before it counts as dropped. A dropped request sends
// nothing at all, so only its silence can be observed.
constexpr auto silence = 300ms;

// Sends this process's standard error to `file` while it lives: a child started meanwhile keeps it.
class StandardErrorTo {
public:
    explicit StandardErrorTo(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StandardErrorTo() {
        std::fflush(stderr);
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

private:
    int saved_;
};

// Answers and errors that arrive on a client connection.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<xpc::Arguments> replies;
    std::vector<double> downloadProgress;
    std::vector<std::string> dictationProgress;
    int errors = 0;
    std::string lastError;
    int invalidations = 0;

    void add(xpc::Arguments reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
        changed.notify_all();
    }
    template <typename Ready>
    bool waitFor(Ready ready, std::chrono::milliseconds limit = hangGuard) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
};

class Client {
public:
    // Returns once the service has accepted the connection. An instance on its way out (its last
    // connection has just closed) refuses new ones while it still owns the name; the bus starts a
    // fresh instance for the next connection, so a refused connection is made again. Without
    // `untilAccepted` the connection is made once and not waited for.
    explicit Client(const std::string& address, bool untilAccepted = true) {
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        for (;;) {
            open(address);
            if (!untilAccepted) return;
            const Answer answer = accepted(deadline);
            if (answer == Answer::accepted) return;
            if (answer == Answer::none) {
                ADD_FAILURE() << "the service neither accepted nor refused the connection";
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the service refused every connection";
                return;
            }
            connection->invalidate();
            inbox = std::make_shared<Inbox>();
        }
    }
    ~Client() { connection->invalidate(); }

    void ask(std::string_view selector, xpc::Arguments arguments = {}) {
        proxy->call(selector, std::move(arguments),
                    [inbox = inbox](xpc::Arguments reply) { inbox->add(std::move(reply)); });
    }
    // Waits for the n-th reply (1-based). A call that fails (the service left the bus) ends the wait.
    xpc::Arguments reply(std::size_t n = 1) {
        inbox->waitFor([&] { return inbox->replies.size() >= n || inbox->errors > 0; });
        std::lock_guard lock(inbox->mutex);
        EXPECT_GE(inbox->replies.size(), n)
            << "no reply" << (inbox->errors > 0 ? ": the call failed, " + inbox->lastError : "");
        return inbox->replies.size() >= n ? inbox->replies[n - 1] : xpc::Arguments{};
    }
    std::size_t repliesAfterSilence() {
        inbox->waitFor([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(silence));
        std::lock_guard lock(inbox->mutex);
        return inbox->replies.size();
    }

    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;

private:
    enum class Answer { accepted, refused, none };
    // The connection's peer is known once the service has answered the connection request; a refusal
    // invalidates the connection instead. A request left unanswered past `deadline` is a failure of
    // its own, not a wait without end.
    Answer accepted(std::chrono::steady_clock::time_point deadline) {
        while (connection->peerName().empty()) {
            if (inbox->waitFor([&] { return inbox->invalidations > 0; }, 5ms)) return Answer::refused;
            if (std::chrono::steady_clock::now() >= deadline) return Answer::none;
        }
        return Answer::accepted;
    }
    void open(const std::string& address) {
        connection = xpc::Connection::connectToService(std::string(serviceName), address);
        connection->setRemoteObjectInterface(serviceInterface());
        connection->setExportedInterface(progressInterface());
        auto progress = std::make_shared<xpc::ExportedMethods>();
        progress->on(std::string(Selector::downloadProgress), [inbox = inbox](xpc::Invocation& invocation) {
            std::lock_guard lock(inbox->mutex);
            inbox->downloadProgress.push_back(invocation.arguments.at(0).float64());
        });
        progress->on(std::string(Selector::dictationProgress), [inbox = inbox](xpc::Invocation& invocation) {
            std::lock_guard lock(inbox->mutex);
            inbox->dictationProgress.push_back(invocation.arguments.at(0).string());
            inbox->changed.notify_all();
        });
        connection->setExportedObject(progress);
        connection->setInvalidationHandler([inbox = inbox] {
            std::lock_guard lock(inbox->mutex);
            ++inbox->invalidations;
            inbox->changed.notify_all();
        });
        connection->resume();
        proxy = connection->remoteObjectProxyWithErrorHandler([inbox = inbox](const platform::PlatformError& error) {
            std::lock_guard lock(inbox->mutex);
            ++inbox->errors;
            inbox->lastError = error.what();
            inbox->changed.notify_all();
        });
    }
};

class SpeechService : public testing::LocalHubSuite {
protected:
    void SetUp() override {
        LocalHubSuite::SetUp();
        scratch_ = fs::path(::testing::TempDir()) / ("speech-service-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(scratch_ / "data");
        fs::create_directories(scratch_ / "tmp");
    }
    void TearDown() override {
        bus_.reset();
        fs::remove_all(scratch_);
    }

    const std::string& busAddress() {
        if (!bus_)
            bus_ = std::make_unique<dbustest::PrivateBus>(
                std::vector<fs::path>{HALVANE_SPEECH_SERVICE_DIR},
                std::map<std::string, std::string>{{"XDG_DATA_HOME", (scratch_ / "data").string()},
                                                   {"TMPDIR", (scratch_ / "tmp").string()},
                                                   {"REGISTRY_URL", hub->baseURL()}});
        return bus_->address();
    }

    fs::path models() const { return scratch_ / "data" / "HalvaneSpeech" / "Models"; }

    // One request on a connection of its own, answered.
    xpc::Arguments askAlone(std::string_view selector, xpc::Arguments arguments = {}) {
        Client client(busAddress());
        client.ask(selector, std::move(arguments));
        return client.reply();
    }
    bool statusAlone() {
        const auto reply = askAlone(Selector::status);
        return !reply.empty() && reply[0].boolean();
    }

    void install() {
        const auto reply = askAlone(Selector::download);
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply[0].optionalString(), std::nullopt);
    }
    fs::path recording(const std::string& name, const std::vector<float>& samples) {
        const auto path = scratch_ / name;
        sonaric::testing::writeWav(path, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        return path;
    }
    static xpc::Value openForReading(const fs::path& file) {
        return xpc::Value(xpc::FileHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    }
    // The transcript, or the failure string.
    static std::variant<nlohmann::json, std::string> transcript(const xpc::Arguments& reply) {
        EXPECT_EQ(reply.size(), 2u);
        if (reply.size() != 2) return std::string("no reply");
        if (auto error = reply[1].optionalString()) return *error;
        const auto data = reply[0].optionalBytes();
        EXPECT_TRUE(data);
        return nlohmann::json::parse(data->begin(), data->end());
    }

    // Three seconds of tone bursts: the whole of it already in the preview file (raw samples), the
    // recording file still empty (it is written once recording has ended).
    struct DictationFiles {
        std::vector<float> audio;
        fs::path preview;
        fs::path recording;
    };
    DictationFiles dictationFiles() {
        std::vector<tinydiarizer::Turn> turns;
        for (double t = 0.2; t + 0.4 < 3; t += 0.7) turns.push_back({0, t, t + 0.4});
        DictationFiles files{tinydiarizer::recording(turns, 3), scratch_ / "preview.raw", scratch_ / "recording.wav"};
        std::ofstream(files.preview, std::ios::binary)
            .write(reinterpret_cast<const char*>(files.audio.data()),
                   static_cast<std::streamsize>(files.audio.size() * 4));
        std::ofstream(files.recording).close();
        return files;
    }

    fs::path scratch_;
    std::unique_ptr<dbustest::PrivateBus> bus_;
};

TEST_F(SpeechService, StartsByNameAndAnswersStatusOncePerConnection) {
    Client client(busAddress());
    client.ask(Selector::status);
    client.ask(Selector::status);
    const auto first = client.reply();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].boolean()) << "nothing installed";
    EXPECT_EQ(client.repliesAfterSilence(), 1u) << "the second request on one connection is never answered";

    Client second(busAddress());
    second.ask(Selector::status);
    EXPECT_FALSE(second.reply()[0].boolean()) << "each connection has an endpoint of its own";
}

TEST_F(SpeechService, CancelBeforeAnyRequestLeavesTheConnectionSilent) {
    Client client(busAddress());
    client.proxy->send(Selector::cancel, {});
    client.ask(Selector::warmModels);
    EXPECT_EQ(client.repliesAfterSilence(), 0u);
}

TEST_F(SpeechService, WarmUpFailsWithoutModels) {
    Client client(busAddress());
    client.ask(Selector::warmModels);
    const auto reply = client.reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::optional<std::string>("offline-model-warm-failed"));
}

TEST_F(SpeechService, WarmUpLoadsInstalledModelsAndStatusSeesThem) {
    testing::installTinyModels(models());
    Client warm(busAddress());
    warm.ask(Selector::warmModels);
    const auto reply = warm.reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::nullopt) << "the recogniser loads from the installed release";

    Client status(busAddress());
    status.ask(Selector::status);
    EXPECT_TRUE(status.reply()[0].boolean());
}

TEST_F(SpeechService, InstallsFromTheHubWithProgressThenRemovesOnlyItsModels) {
    EXPECT_FALSE(statusAlone());
    const fs::path sibling = scratch_ / "data" / "HalvaneSpeech" / "notes.txt";
    fs::create_directories(sibling.parent_path());
    std::ofstream(sibling) << "mine";

    Client install(busAddress());
    install.ask(Selector::download);
    const auto reply = install.reply();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::nullopt);
    std::vector<double> values;
    {
        std::lock_guard lock(install.inbox->mutex);
        values = install.inbox->downloadProgress;
    }
    // Progress messages and the reply travel on one connection in order.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_EQ(std::count(values.begin(), values.end(), 1.0), 1);
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        EXPECT_GE(values[i], 0.0);
        EXPECT_LE(values[i], 0.99);
    }
    EXPECT_TRUE(fs::exists(models() / installMarkerName));
    EXPECT_TRUE(statusAlone());

    // Warm-up on one connection, its lease kept while another connection checks status.
    Client warm(busAddress());
    warm.ask(Selector::warmModels);
    EXPECT_EQ(warm.reply()[0].optionalString(), std::nullopt);
    EXPECT_TRUE(statusAlone());

    EXPECT_EQ(askAlone(Selector::remove)[0].optionalString(), std::nullopt);
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_TRUE(fs::exists(sibling)) << "removal deletes the models directory and nothing else";
    EXPECT_FALSE(statusAlone());
    EXPECT_EQ(askAlone(Selector::remove)[0].optionalString(), std::nullopt) << "nothing to remove is success";
}

TEST_F(SpeechService, AFailedDownloadRepliesItsFailureAndInstallsNothing) {
    hub->reset();
    hub->addRepository(repositories->recognizer);  // no diarizer repository
    const auto reply = askAlone(Selector::download);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::optional<std::string>("offline-model-download-failed"));
    EXPECT_FALSE(fs::exists(models() / installMarkerName));
    EXPECT_FALSE(statusAlone());
}

TEST_F(SpeechService, ACancelledDownloadRepliesItsFailureAndInstallsNothing) {
    // The diarizer's files are held until the client has cancelled: the recogniser's phase is over
    // and the download stops between the two repositories.
    std::vector<std::string> diarizerFiles;
    for (const auto& [path, file] : repositories->diarizer.files())
        diarizerFiles.push_back(
            fakehub::FakeHub::resolvePath(repositories->diarizer.id(), path, repositories->diarizer.revision()));
    for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, fakehub::Answer::held());

    Client client(busAddress());
    client.ask(Selector::download);
    ASSERT_TRUE(hub->waitForHeldRequests(1, hangGuard));
    client.proxy->send(Selector::cancel, {});
    // The transfer under way ends with the cancellation; the held answers are let go afterwards.
    const auto reply = client.reply();
    for (const auto& path : diarizerFiles) hub->setStandingAnswer(path, std::nullopt);
    hub->releaseHeld(diarizerFiles.size());
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].optionalString(), std::optional<std::string>("offline-model-download-failed"));
    {
        std::lock_guard lock(client.inbox->mutex);
        const auto& values = client.inbox->downloadProgress;
        EXPECT_FALSE(values.empty());
        for (double value : values) EXPECT_LE(value, 0.99) << "no 1.0 without the marker";
    }
    EXPECT_FALSE(fs::exists(models() / installMarkerName));
    EXPECT_FALSE(statusAlone());
}

TEST_F(SpeechService, ADamagedInstallSaysNotInstalledUntilAnInstallFetchesWhatItLacks) {
    install();
    const auto weights = recognizerFolder(models()) / "Encoder.mlmodelc" / "weights" / "weight.bin";
    ASSERT_TRUE(fs::remove(weights));
    const auto file = recording("two.wav", tinydiarizer::recording(tinydiarizer::twoSpeakerTurns(), 24));
    EXPECT_FALSE(statusAlone()) << "a model file is missing though the marker is there";
    EXPECT_EQ(transcript(askAlone(Selector::transcribe, {openForReading(file), xpc::Value(true)})),
              (std::variant<nlohmann::json, std::string>(std::string("offline-transcription-failed"))));

    hub->reset();
    repositories->publish(*hub);
    install();
    std::size_t fetched = 0;
    for (const auto& request : hub->requests()) fetched += request.path.find("/resolve/") != std::string::npos;
    EXPECT_EQ(fetched, 1u) << "only the missing file";
    EXPECT_TRUE(fs::exists(weights));
    EXPECT_TRUE(statusAlone());
    const auto repaired = transcript(askAlone(Selector::transcribe, {openForReading(file), xpc::Value(true)}));
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(repaired)) << std::get<std::string>(repaired);
    EXPECT_FALSE(std::get<nlohmann::json>(repaired).empty());
}

TEST_F(SpeechService, TranscribesWithAndWithoutSpeakers) {
    install();
    const auto file = recording("two.wav", tinydiarizer::recording(tinydiarizer::twoSpeakerTurns(), 24));
    const auto withSpeakers = transcript(askAlone(Selector::transcribe, {openForReading(file), xpc::Value(true)}));
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(withSpeakers)) << std::get<std::string>(withSpeakers);
    const auto& json = std::get<nlohmann::json>(withSpeakers);
    ASSERT_FALSE(json.empty());
    std::set<std::string> speakers;
    double previous = 0;
    for (const auto& segment : json) {
        // A word between two turns keeps no speaker.
        if (segment.contains("speaker")) speakers.insert(segment["speaker"].get<std::string>());
        EXPECT_GE(segment["start"].get<double>(), previous);
        EXPECT_LE(segment["end"].get<double>(), 24.0);
        previous = segment["start"];
    }
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));

    const auto plain = transcript(askAlone(Selector::transcribe, {openForReading(file), xpc::Value(false)}));
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(plain));
    EXPECT_FALSE(std::get<nlohmann::json>(plain).empty());
    for (const auto& segment : std::get<nlohmann::json>(plain)) EXPECT_EQ(segment.count("speaker"), 0u);

    // Several minutes, through the disk-backed road.
    std::vector<tinydiarizer::Turn> turns;
    for (double t = 1; t + 2 < 180; t += 4) turns.push_back({0, t, t + 2});
    const auto longFile = recording("long.wav", tinydiarizer::recording(turns, 180));
    const auto longRun = transcript(askAlone(Selector::transcribe, {openForReading(longFile), xpc::Value(false)}));
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(longRun)) << std::get<std::string>(longRun);
    const auto& segments = std::get<nlohmann::json>(longRun);
    ASSERT_GT(segments.size(), 10u);
    EXPECT_GT(segments.back()["end"].get<double>(), 170.0) << "the whole recording is transcribed";
    previous = 0;
    for (const auto& segment : segments) {
        EXPECT_EQ(segment.count("speaker"), 0u);
        EXPECT_GE(segment["start"].get<double>(), previous);
        EXPECT_LE(segment["start"].get<double>(), segment["end"].get<double>());
        EXPECT_LE(segment["end"].get<double>(), 180.0);
        previous = segment["start"];
    }
}

TEST_F(SpeechService, EveryTranscriptionFailureRepliesItsOneString) {
    const std::string failed = "offline-transcription-failed";
    const auto clip = recording("clip.wav", sonaric::testing::sines(14400, 16000, {400.0}, 0.3f));
    EXPECT_EQ(transcript(askAlone(Selector::transcribe, {openForReading(clip), xpc::Value(false)})),
              (std::variant<nlohmann::json, std::string>(failed)))
        << "models missing";
    install();

    const auto text = scratch_ / "notes.wav";
    std::ofstream(text) << "not audio at all";
    EXPECT_EQ(transcript(askAlone(Selector::transcribe, {openForReading(text), xpc::Value(false)})),
              (std::variant<nlohmann::json, std::string>(failed)))
        << "bad audio";

    // A job failing on one connection, then another connection's job succeeding.
    Client bad(busAddress());
    Client good(busAddress());
    bad.ask(Selector::transcribe, {openForReading(text), xpc::Value(true)});
    good.ask(Selector::transcribe, {openForReading(clip), xpc::Value(false)});
    EXPECT_EQ(transcript(bad.reply()), (std::variant<nlohmann::json, std::string>(failed)));
    const auto answer = transcript(good.reply());
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(answer));
    EXPECT_FALSE(std::get<nlohmann::json>(answer).empty());

    // A cancelled job.
    const auto minute = recording("minute.wav", sonaric::testing::sines(16000 * 60, 16000, {400.0}, 0.3f));
    Client cancelled(busAddress());
    cancelled.ask(Selector::transcribe, {openForReading(minute), xpc::Value(false)});
    cancelled.proxy->send(Selector::cancel, {});
    EXPECT_EQ(transcript(cancelled.reply()), (std::variant<nlohmann::json, std::string>(failed)));
}

// The service's log reaches its standard error whether or not a journal takes it too: a service
// started by a plain bus daemon shows it there.
TEST_F(SpeechService, AFailedRequestLeavesItsCauseInTheServicesLog) {
    // A recogniser whose vocabulary is no JSON: every file is there, so status says installed, but
    // the recogniser will not load.
    testing::installTinyModels(models());
    fs::path vocabulary;
    for (const auto& entry : fs::directory_iterator(recognizerFolder(models())))
        if (entry.path().filename().string().find("vocab") != std::string::npos) vocabulary = entry.path();
    ASSERT_FALSE(vocabulary.empty());
    std::ofstream(vocabulary, std::ios::trunc) << "not a vocabulary";
    const fs::path log = scratch_ / "service.log";
    {
        // The bus daemon, and every service it starts, write to the standard error it was given.
        StandardErrorTo redirect(log);
        busAddress();
    }
    EXPECT_TRUE(statusAlone());
    const auto clip = recording("clip.wav", sonaric::testing::sines(16000, 16000, {400.0}, 0.3f));
    EXPECT_EQ(transcript(askAlone(Selector::transcribe, {openForReading(clip), xpc::Value(false)})),
              (std::variant<nlohmann::json, std::string>(std::string("offline-transcription-failed"))));

    // The cause is written before the reply is sent: it is in the log by now, once, as one line.
    std::vector<std::string> failures, framework;
    std::istringstream lines(platform::FileIO::readRegularFile(log, std::size_t{1} << 20));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("HalvaneSpeech[") != 0) continue;
        (line.find("]: error: transcription failed: ") != std::string::npos ? failures : framework).push_back(line);
    }
    ASSERT_EQ(failures.size(), 1u) << "status succeeded, the transcription failed once";
    EXPECT_EQ(failures[0].find("offline-transcription-failed"), std::string::npos)
        << "the cause, not the reply: " << failures[0];
    // The framework's own error says which file it could not load.
    EXPECT_TRUE(std::any_of(framework.begin(), framework.end(),
                            [&](const std::string& line) {
                                return line.find("]: error: ") != std::string::npos &&
                                       line.find(vocabulary.string()) != std::string::npos;
                            }))
        << "no line of the service names " << vocabulary;
}

TEST_F(SpeechService, DictationStreamsPreviewsThenRepliesWithTheRecordingsText) {
    install();
    const auto [audio, previewPath, recordingPath] = dictationFiles();

    Client client(busAddress());
    client.ask(Selector::dictate, {openForReading(recordingPath), openForReading(previewPath)});
    client.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{8000}), xpc::Value(false)});
    client.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{16000}), xpc::Value(false)});
    ASSERT_TRUE(client.inbox->waitFor([&] { return !client.inbox->dictationProgress.empty(); }));
    client.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{32000}), xpc::Value(false)});
    sonaric::testing::writeWav(recordingPath, audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    client.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{48000}), xpc::Value(true)});
    const auto reply = client.reply();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1].optionalString(), std::nullopt);
    EXPECT_FALSE(reply[0].optionalString().value_or("").empty());
    std::lock_guard lock(client.inbox->mutex);
    const auto& previews = client.inbox->dictationProgress;
    for (std::size_t i = 1; i < previews.size(); ++i) EXPECT_NE(previews[i], previews[i - 1]);

    Client decreasing(busAddress());
    decreasing.ask(Selector::dictate, {openForReading(recordingPath), openForReading(previewPath)});
    decreasing.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{16000}), xpc::Value(false)});
    decreasing.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{100}), xpc::Value(false)});
    const auto failed = decreasing.reply();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].optionalString(), std::optional<std::string>("offline-dictation-failed"));
}

TEST_F(SpeechService, RemovalFromOneClientWaitsForAnotherClientsDictation) {
    install();
    const auto [audio, previewPath, recordingPath] = dictationFiles();

    // The dictation has loaded the recogniser and is working when the other client asks for removal.
    Client dictating(busAddress());
    dictating.ask(Selector::dictate, {openForReading(recordingPath), openForReading(previewPath)});
    dictating.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{16000}), xpc::Value(false)});
    ASSERT_TRUE(dictating.inbox->waitFor([&] { return !dictating.inbox->dictationProgress.empty(); }));
    Client removing(busAddress());
    removing.ask(Selector::remove);
    EXPECT_EQ(removing.repliesAfterSilence(), 0u) << "the removal waits while the dictation runs";
    EXPECT_TRUE(fs::exists(models() / installMarkerName));
    EXPECT_TRUE(modelsReady(models()));

    // The dictation ends with its whole recording, read with the models it started with.
    sonaric::testing::writeWav(recordingPath, audio, 1, 16000, sonaric::testing::WavSampleType::float32);
    dictating.proxy->send(Selector::dictationAudioAvailable, {xpc::Value(std::int64_t{48000}), xpc::Value(true)});
    const auto dictated = dictating.reply();
    ASSERT_EQ(dictated.size(), 2u);
    EXPECT_EQ(dictated[1].optionalString(), std::nullopt);
    EXPECT_FALSE(dictated[0].optionalString().value_or("").empty());

    // Only then do the models go.
    const auto removed = removing.reply();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].optionalString(), std::nullopt);
    EXPECT_FALSE(fs::exists(models()));
    EXPECT_FALSE(statusAlone());
}

TEST_F(SpeechService, RefusesCallsFromAnyoneButTheConnectionsClient) {
    Client client(busAddress());
    client.ask(Selector::status);
    client.reply();  // the connection is set up and its endpoint known
    const auto service = client.connection->peerName();
    const auto endpoint = client.connection->remoteObjectPath();
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(endpoint.empty());

    sd_bus* foreign = nullptr;
    ASSERT_GE(sd_bus_new(&foreign), 0);
    sd_bus_set_address(foreign, busAddress().c_str());
    sd_bus_set_bus_client(foreign, 1);
    ASSERT_GE(sd_bus_start(foreign), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    const int result = sd_bus_call_method(foreign, service.c_str(), endpoint.c_str(), "com.ostrel.XPC.Object",
                                          "statusWithReply_", &error, &answer, "");
    EXPECT_LT(result, 0);
    EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.AccessDenied");
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
    sd_bus_flush_close_unref(foreign);
}

TEST_F(SpeechService, ExitsWithStatusZeroAfterTheLastConnection) {
    // A bus without service files: the test starts the service itself, as its parent.
    dbustest::PrivateBus bus({}, {});
    // Everything the child needs is prepared before the fork: after it, only exec may run.
    std::vector<std::string> environment{"DBUS_STARTER_ADDRESS=" + bus.address(),
                                         "XDG_DATA_HOME=" + (scratch_ / "data").string(),
                                         "TMPDIR=" + (scratch_ / "tmp").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = HALVANE_SPEECH_PROGRAM;
    char* argv[] = {program, nullptr};
    const pid_t pid = testsupport::startProcess([&] { ::execve(program, argv, envp.data()); });
    ASSERT_GE(pid, 0);
    std::optional<int> status;
    {
        // The name is owned once the service is up; until then a connection is refused.
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            try {
                Client first(bus.address(), false);
                first.ask(Selector::status);
                first.inbox->waitFor([&] { return !first.inbox->replies.empty() || first.inbox->errors > 0; });
                if (first.inbox->replies.empty()) throw std::runtime_error("not up yet");
                answered = true;
                Client second(bus.address(), false);
                second.ask(Selector::status);
                second.reply();
                first.connection->invalidate();
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "one connection is still open";
            } catch (const std::exception&) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(answered);
    }
    // Both connections are closed now; wait (bounded) for the process to end.
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            status = raw;
        else
            std::this_thread::sleep_for(10ms);
    }
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(status) << "the service did not exit";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(SpeechService, StartedByHandEndsWithAStatusAndAMessage) {
    dbustest::expectServiceStartedByHandEndsCleanly(HALVANE_SPEECH_PROGRAM, std::string(serviceName), scratch_);
}

// The usage names every variable of the service's environment that README tells a user to set, each
// with what it does.
TEST(SpeechServiceUsage, ListsEveryVariableTheServiceIsToldToRead) {
    testsupport::ChildProgram run("/usr/bin/env", {"-i", HALVANE_SPEECH_PROGRAM, "--help"});
    ASSERT_EQ(run.exitStatus(), 0) << run.output();
    const struct {
        const char* variable;
        const char* says;
    } cases[] = {
        {"XDG_DATA_HOME", "the models live in"},
        {"TMPDIR", "private copy of the client's audio"},
        {"REGISTRY_URL", "the model hub to install from"},
        {"MODEL_REGISTRY_URL", "when REGISTRY_URL is not set"},
        {"SONARIC_COREML_BF16", "0 turns off bf16 operands, so that transcripts agree across processors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        const std::string entry = std::string("\n  ") + c.variable + " ";
        const auto at = run.output().find(entry);
        ASSERT_NE(at, std::string::npos) << c.variable << " is not listed in:\n" << run.output();
        const std::string line = run.output().substr(at + 1, run.output().find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
}

// Many fresh instances, each started by a bus of its own, asked at once while every core is kept
// busy: each answers its first status, and so does the instance that a second connection meets
// (the first on its way out, or a fresh one). On a loaded machine the bus daemon may answer the
// services' own bus calls (name requests, match rules, checks that a client is still there) later
// than sd-bus's timeout; here the services are given a timeout of a few milliseconds, so that every
// such answer comes "late". A service must still wait for them: a late check once read as "the client
// left", which dropped the connection and its reply while the client waited for ever.
TEST(SpeechServiceStart, FreshInstancesStartedAtOnceUnderLoadEachAnswer) {
    constexpr int instances = 8;
    sonaric::testing::TemporaryDirectory scratch;
    fs::create_directories(scratch.path() / "data");
    fs::create_directories(scratch.path() / "tmp");
    std::vector<std::unique_ptr<dbustest::PrivateBus>> buses;
    for (int i = 0; i < instances; ++i)
        buses.push_back(std::make_unique<dbustest::PrivateBus>(
            std::vector<fs::path>{HALVANE_SPEECH_SERVICE_DIR},
            std::map<std::string, std::string>{{"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                               {"TMPDIR", (scratch.path() / "tmp").string()},
                                               {"SYSTEMD_BUS_TIMEOUT", "2ms"}}));

    std::atomic<bool> loaded{true};
    std::vector<std::thread> load;
    // A few busy threads, not one per core: a container may report far more cores than it may use.
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 2u, 4u); ++i)
        load.emplace_back([&] {
            volatile std::uint64_t spin = 0;
            while (loaded.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    std::atomic<int> answered{0};
    std::vector<std::thread> askers;
    for (const auto& bus : buses)
        askers.emplace_back([&answered, address = bus->address()] {
            for (int round = 0; round < 2; ++round) {
                Client client(address);
                client.ask(Selector::status);
                const auto reply = client.reply();
                if (reply.size() == 1 && !reply[0].boolean()) ++answered;
            }
        });
    for (auto& asker : askers) asker.join();
    loaded = false;
    for (auto& thread : load) thread.join();
    EXPECT_EQ(answered, 2 * instances);
}

}  // namespace
}  // namespace halvane::speech
