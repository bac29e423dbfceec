// halvane-speech: a command-line client of the HalvaneSpeech service.
//
//   halvane-speech status                      are the models installed?
//   halvane-speech install                     download the models, with a progress bar
//   halvane-speech remove                      delete the installed models
//   halvane-speech warm                        load the recogniser and keep it loaded until Ctrl-C
//   halvane-speech transcribe FILE [--diarize] print the transcript JSON (with speakers)
//   halvane-speech dictate FILE                play FILE as if it were being recorded live
//   halvane-speech --address ADDR …            use the bus at ADDR instead of the session bus
//
// Each command opens a connection of its own (the service answers one request per connection).
// Ctrl-C (or SIGTERM) ends any wait: it sends `cancel` and closes the connection, which ends the
// command's job in the service. The exit statuses are listed in exitStatuses() below.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/FileHandle.hpp"
#include "tools/CommandLine.hpp"
#include "tools/PathProblem.hpp"
#include "tools/UnreachableService.hpp"
#include "tools/halvane-speech/FailureHint.hpp"
#include "tools/halvane-speech/InstallProgress.hpp"
#include "tools/halvane-speech/LivePlayback.hpp"

namespace {

namespace speech = halvane::speech;

// The exit statuses (besides 128 plus a signal's number), as --help and README name them.
constexpr int kSucceeded = 0;
constexpr int kFailed = 1;

std::string exitStatuses() {
    return halvane::tools::exitStatusFooter({
        {kSucceeded, "done (warm: the recogniser was let go after Ctrl-C or SIGTERM)"},
        {kFailed,
         "the request failed: the service answered with its failure, could not be reached or went\n"
         "away; FILE cannot be used (not a regular file, cannot be looked up or read, not audio);\n"
         "or a dictation's scratch file could not be written (the request is then cancelled)"},
        {halvane::tools::usageStatus,
         "the command line is wrong (an unknown command or option, an empty --address, no such FILE)"},
        {130, "Ctrl-C (SIGINT) ended the command: the request under way is cancelled"},
        {143, "SIGTERM ended the command: the request under way is cancelled"},
    });
}

// What the service has answered so far, filled from the connection's threads.
struct Outcome {
    std::mutex mutex;
    std::optional<xpc::Arguments> reply;
    std::optional<std::string> connectionError;
    bool interrupted = false;                 // the service was reached and then went away
    std::optional<std::string> localFailure;  // this side could not do its part (a dictation's file)
};

// Standard error carries both the install progress, written from the connection's thread (on a
// terminal the bar, redrawn in place after a carriage return), and the main thread's messages. A
// message after a bar starts a line of its own instead of running on from the bar, and once the
// command has its outcome no bar is drawn again.
class Console {
public:
    // A drawing of the bar, or where standard error is no terminal a whole line; nothing for "".
    void drawBar(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (finished_ || text.empty()) return;
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        barOpen_ = text.back() != '\n';
    }
    // Ends the bar's line, if a bar is drawn, and stops drawing it.
    void finishBar() {
        std::lock_guard lock(mutex_);
        finishBarLocked();
    }
    // A line of its own on standard error, after which the bar may still be drawn (a notice while
    // the command waits).
    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (barOpen_) std::fputc('\n', stderr);
        barOpen_ = false;
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    // A line of its own on standard error.
    void say(const std::string& line) {
        std::lock_guard lock(mutex_);
        finishBarLocked();
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    }

private:
    void finishBarLocked() {
        finished_ = true;
        if (barOpen_) std::fputc('\n', stderr);
        barOpen_ = false;
    }

    std::mutex mutex_;
    bool barOpen_ = false;
    bool finished_ = false;
};

Console console;

// `run`'s answer when the service closed the connection before answering anything. The service
// exits once its last connection has closed and refuses connections from then on, so a command
// started right after another can reach an instance that is on its way out; the bus starts a fresh
// one once it is gone, and the command is worth asking again.
constexpr int kRefused = -1;

// Threads that libraries start before main (OpenBLAS's pool) do not have SIGINT and SIGTERM blocked:
// a signal the kernel hands to one of them would end the process with the default action. The
// handler only notes it for the waiting main thread.
std::atomic<int> signalNoted{0};

void noteSignal(int signal) {
    signalNoted.store(signal);
}

void installSignalNote() {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Waits, on the main thread with SIGINT and SIGTERM blocked in the threads we start, until `done`
// says so or a signal arrives (taken on this thread, or noted by another). The signal's number when
// one interrupted the wait, else 0.
int waitInterruptibly(const sigset_t& signals, const std::function<bool()>& done) {
    const timespec step{0, 50'000'000};
    while (!done()) {
        const int taken = sigtimedwait(&signals, nullptr, &step);
        if (taken > 0) return taken;
        if (const int noted = signalNoted.exchange(0)) return noted;
    }
    return 0;
}

// The exit status of a command that a signal ended.
int statusForSignal(int signal) {
    return 128 + signal;
}

struct Request {
    std::string command;
    std::string file;
    bool diarize = false;
};

std::string_view selectorFor(const std::string& command) {
    if (command == "status") return speech::Selector::status;
    if (command == "install") return speech::Selector::download;
    if (command == "remove") return speech::Selector::remove;
    if (command == "transcribe") return speech::Selector::transcribe;
    if (command == "dictate") return speech::Selector::dictate;
    return speech::Selector::warmModels;
}

// Whether the service has its models installed, asked on a connection of its own (the service
// answers one request per connection). The instance that has just answered may be on its way out
// and refuse it: asked again then, as a command is. Nothing when no instance answers; `signal` is
// set when a signal ended the wait.
std::optional<bool> modelsInstalled(const std::string& address, const sigset_t& signals, int& signal) {
    struct Answer {
        std::mutex mutex;
        bool done = false;
        std::optional<bool> installed;
    };
    for (int attempt = 1;; ++attempt) {
        auto answer = std::make_shared<Answer>();
        const auto done = [answer] {
            std::lock_guard lock(answer->mutex);
            answer->done = true;
        };
        auto connection = xpc::Connection::connectToService(std::string(speech::serviceName), address);
        connection->setRemoteObjectInterface(speech::serviceInterface());
        connection->setExportedInterface(speech::progressInterface());
        connection->setExportedObject(std::make_shared<xpc::ExportedMethods>());
        connection->setInvalidationHandler(done);
        connection->setInterruptionHandler(done);
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler([done](const platform::PlatformError&) { done(); });
        proxy->call(speech::Selector::status, {}, [answer](xpc::Arguments reply) {
            std::lock_guard lock(answer->mutex);
            answer->installed = reply.at(0).boolean();
            answer->done = true;
        });
        signal = waitInterruptibly(signals, [answer] {
            std::lock_guard lock(answer->mutex);
            return answer->done;
        });
        const bool refused = connection->peerName().empty() && halvane::tools::worthAnotherAttempt(*connection);
        connection->invalidate();
        std::unique_lock lock(answer->mutex);
        if (signal != 0 || answer->installed || !refused || attempt == 5) return answer->installed;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// What the audio layer finds wrong with FILE, worked out on a thread of its own: decoding a
// compressed file up to the service's limit takes seconds (minutes on a loaded machine), and a
// signal must end the client at once all the same. A signal leaves the thread to end with the
// process.
std::string fileAudioHint(const std::string& file, const sigset_t& signals) {
    std::packaged_task<std::string()> work([file] {
        // A test hook: holds the decoding once it is under way, for a test to signal the client then.
        if (const char* hold = std::getenv("HALVANE_SPEECH_TEST_HOLD_DECODING"); hold != nullptr && *hold != '\0') {
            console.say("halvane-speech: holding the decoding of " + file);
            // SIGINT and SIGTERM are blocked on this thread, as on every thread run() starts.
            for (;;) ::pause();
        }
        return halvane::tools::transcriptionFileAudioHint(file);
    });
    auto hint = work.get_future();
    std::thread(std::move(work)).detach();
    const int signal = waitInterruptibly(
        signals, [&hint] { return hint.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (signal != 0) {
        // The decoding thread still runs: returning through main would destroy the statics it may use
        // (the console, the audio layer's state) under it. Nothing is left to tidy: the connection is
        // closed and a transcription has no scratch files.
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(statusForSignal(signal));
    }
    return hint.get();
}

// After a failed request's reply, one line with what to do next, from what the client can find out
// itself: what is wrong with the file it sent, that the models are not installed, or else where the
// service's log says why. What is cheap is asked first (the file's size, then the service's status),
// and the file is decoded only where neither tells. The signal's number when one ended a wait, else 0.
int sayWhatToDoNext(const Request& request, const std::string& address, const sigset_t& signals) {
    std::string hint;
    if (request.command == "transcribe") hint = halvane::tools::transcriptionFileSizeHint(request.file);
    if (hint.empty() &&
        (request.command == "transcribe" || request.command == "dictate" || request.command == "warm")) {
        int signal = 0;
        const auto installed = modelsInstalled(address, signals, signal);
        if (signal != 0) return signal;
        if (installed == false) hint = halvane::tools::notInstalledHint();
    }
    if (hint.empty() && request.command == "transcribe") hint = fileAudioHint(request.file, signals);
    if (hint.empty()) hint = halvane::tools::serviceLogHint();
    console.say("halvane-speech: " + hint);
    return 0;
}

int run(const Request& request, const std::string& address, bool lastAttempt) {
    const auto& command = request.command;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any connection thread exists, so that only the main thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    xpc::Arguments arguments;
    if (command == "transcribe" || command == "dictate") {
        // As the service's reader takes it: a regular file, read-only, opened without waiting on a FIFO.
        platform::FileIO::OpenedRegularFile opened;
        try {
            opened = platform::FileIO::openRegularFile(request.file);
        } catch (const platform::PlatformError& error) {
            console.say("halvane-speech: cannot open " + request.file + ": " +
                        halvane::tools::describePathError(error, request.file, halvane::tools::PathUse::read));
            return kFailed;
        }
        auto handle = xpc::FileHandle::adopt(opened.descriptor);
        // A dictation's FILE is read by the playback, once the service has accepted the connection;
        // what cannot be used is refused before the service is asked all the same.
        if (command == "transcribe") arguments = {xpc::Value(std::move(handle)), xpc::Value(request.diarize)};
    }

    auto outcome = std::make_shared<Outcome>();
    auto connection = xpc::Connection::connectToService(std::string(speech::serviceName), address);
    connection->setRemoteObjectInterface(speech::serviceInterface());
    connection->setExportedInterface(speech::progressInterface());
    auto progress = std::make_shared<xpc::ExportedMethods>();
    // Progress messages arrive one at a time on the connection's queue; the bar keeps its state here.
    auto bar = std::make_shared<halvane::tools::InstallProgressReport>(::isatty(STDERR_FILENO) == 1);
    progress->on(std::string(speech::Selector::downloadProgress),
                 [bar](xpc::Invocation& call) { console.drawBar(bar->next(call.arguments.at(0).float64())); });
    progress->on(std::string(speech::Selector::dictationProgress),
                 [](xpc::Invocation& call) { console.say("… " + call.arguments.at(0).string()); });
    connection->setExportedObject(progress);
    halvane::tools::sayWhileTheBusStartsTheService(*connection, "halvane-speech",
                                                   [](const std::string& line) { console.note(line); });
    connection->setInvalidationHandler([outcome] {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->reply && !outcome->connectionError) outcome->connectionError = "the connection was closed";
    });
    connection->setInterruptionHandler([outcome] {
        std::lock_guard lock(outcome->mutex);
        outcome->interrupted = true;
        if (!outcome->connectionError) outcome->connectionError = "the service went away";
    });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::PlatformError& error) {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->connectionError) outcome->connectionError = error.errorDescription();
    });

    std::unique_ptr<halvane::tools::LivePlayback> playback;
    if (command == "dictate") {
        // The recording starts only once the service has accepted the connection: a refusal (an
        // instance on its way out) then comes before any file has grown, and is asked again.
        const auto acceptedOrRefused = [&] {
            if (!connection->peerName().empty()) return true;
            std::lock_guard lock(outcome->mutex);
            return outcome->connectionError.has_value();
        };
        if (const int signal = waitInterruptibly(signals, acceptedOrRefused)) {
            connection->invalidate();
            console.say("cancelled");
            return statusForSignal(signal);
        }
        if (connection->peerName().empty()) {
            std::unique_lock lock(outcome->mutex);
            const bool refused = !outcome->interrupted && halvane::tools::worthAnotherAttempt(*connection);
            const auto error = *outcome->connectionError;
            lock.unlock();
            connection->invalidate();
            if (refused && !lastAttempt) return kRefused;
            console.say(halvane::tools::unreachableService("halvane-speech", *connection, error));
            return kFailed;
        }
        try {
            playback = std::make_unique<halvane::tools::LivePlayback>(request.file);
        } catch (const std::exception& error) {
            connection->invalidate();
            console.say(std::string("halvane-speech: ") + error.what());
            return kFailed;
        }
        // Said before the recording starts, once, though a refused request is asked again.
        static bool leftOutSaid = false;
        if (!playback->leftOut().empty() && !std::exchange(leftOutSaid, true))
            console.say("halvane-speech: " + playback->leftOut());
        arguments = {xpc::Value(playback->recordingHandle()), xpc::Value(playback->previewHandle())};
    }
    proxy->call(selectorFor(command), std::move(arguments), [outcome](xpc::Arguments reply) {
        std::lock_guard lock(outcome->mutex);
        outcome->reply = std::move(reply);
    });
    const auto answered = [&] {
        std::lock_guard lock(outcome->mutex);
        return outcome->reply.has_value() || outcome->connectionError.has_value() || outcome->localFailure.has_value();
    };
    // The recorder: grows the preview file at real-time pace and announces each step. A file it cannot
    // write ends the wait at once: the service would otherwise wait for audio that never comes.
    std::thread recorder;
    if (playback)
        recorder = std::thread([&playback, proxy, outcome] {
            try {
                playback->play([&proxy](std::int64_t frames, bool finished) {
                    proxy->send(speech::Selector::dictationAudioAvailable, {xpc::Value(frames), xpc::Value(finished)});
                });
            } catch (const std::exception& error) {
                std::lock_guard lock(outcome->mutex);
                outcome->localFailure = error.what();
            }
        });
    const auto stopRecorder = [&] {
        if (!recorder.joinable()) return;
        playback->stop();
        recorder.join();
    };
    const auto cancelRequest = [&] {
        stopRecorder();
        proxy->send(speech::Selector::cancel, {});
        connection->invalidate();
    };
    if (const int signal = waitInterruptibly(signals, answered)) {
        cancelRequest();
        console.say("cancelled");
        return statusForSignal(signal);
    }

    stopRecorder();
    console.finishBar();
    std::unique_lock lock(outcome->mutex);
    if (outcome->localFailure) {
        const auto failure = *outcome->localFailure;
        lock.unlock();
        cancelRequest();
        console.say("halvane-speech: " + failure);
        return kFailed;
    }
    if (!outcome->reply) {
        const bool refused = !outcome->interrupted && halvane::tools::worthAnotherAttempt(*connection);
        if (refused && !lastAttempt) {
            lock.unlock();
            connection->invalidate();
            return kRefused;
        }
        const auto error = *outcome->connectionError;
        lock.unlock();
        connection->invalidate();
        console.say(halvane::tools::unreachableService("halvane-speech", *connection, error));
        return kFailed;
    }
    const auto reply = *outcome->reply;
    lock.unlock();

    if (command == "status") {
        std::cout << (reply.at(0).boolean() ? "installed" : "not installed") << "\n";
        connection->invalidate();
        return kSucceeded;
    }
    if (command == "transcribe" || command == "dictate") {
        connection->invalidate();
        if (auto error = reply.at(1).optionalString()) {
            console.say("halvane-speech: " + *error);
            if (const int signal = sayWhatToDoNext(request, address, signals)) return statusForSignal(signal);
            return kFailed;
        }
        if (command == "transcribe") {
            const auto json = reply.at(0).optionalBytes().value_or(xpc::Bytes{});
            std::cout << std::string(json.begin(), json.end()) << std::endl;
        } else {
            std::cout << reply.at(0).optionalString().value_or("") << std::endl;
        }
        return kSucceeded;
    }
    if (auto error = reply.at(0).optionalString()) {
        console.say("halvane-speech: " + *error);
        connection->invalidate();
        if (const int signal = sayWhatToDoNext(request, address, signals)) return statusForSignal(signal);
        return kFailed;
    }
    if (command == "install" || command == "remove") {
        std::cout << (command == "install" ? "installed" : "removed") << "\n";
        connection->invalidate();
        return kSucceeded;
    }
    // The lease lasts as long as this connection: hold it until the user lets go.
    std::cout << "recogniser loaded; keeping it loaded until Ctrl-C" << std::endl;
    const auto closed = [&] {
        std::lock_guard guard(outcome->mutex);
        return outcome->connectionError.has_value();
    };
    const bool interrupted = waitInterruptibly(signals, closed) != 0;
    connection->invalidate();
    if (!interrupted) {
        console.say("halvane-speech: the service went away");
        return kFailed;
    }
    return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
    if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
    installSignalNote();
    CLI::App app{"Client of the HalvaneSpeech service"};
    // Set before the commands are added, which take it over for their own --help.
    app.footer(exitStatuses());
    std::string address;
    // --bus as well, camera-client's name for it.
    app.add_option("--address,--bus", address, "D-Bus address of the bus to use (default: the session bus)")
        ->check(halvane::tools::busAddressValidator());
    app.require_subcommand(1, 1);
    Request request;
    app.add_subcommand("status", "Print whether the models are installed");
    app.add_subcommand("install", "Download the models, showing the progress");
    app.add_subcommand("remove", "Delete the installed models");
    app.add_subcommand("warm", "Load the recogniser and keep it loaded until Ctrl-C");
    auto* transcribe = app.add_subcommand("transcribe", "Print the transcript of an audio file as JSON");
    // A FILE that is there but cannot be used (a folder, a FIFO) is a failed request, status 1, said
    // when the command opens it; only a FILE that is not there is a wrong command line. Whether it is
    // there is asked once the whole line is taken: the parser checks values before it looks for words
    // it did not expect, and would name a missing FILE where an unknown option is what is wrong.
    transcribe->add_option("FILE", request.file, "Audio file")->required()->type_name("TEXT:PATH(existing)");
    transcribe->add_flag("--diarize", request.diarize, "Label each segment with its speaker");
    auto* dictate = app.add_subcommand("dictate", "Play an audio file as if it were being dictated live");
    dictate->add_option("FILE", request.file, "Audio file")->required()->type_name("TEXT:PATH(existing)");
    if (const auto status = halvane::tools::parseCommandLine(app, argc, argv)) return *status;
    request.command = app.get_subcommands().front()->get_name();
    // Only a FILE that is not there is a wrong command line. One that cannot be looked up (a loop of
    // links, a file on the way, a name too long, a folder that may not be searched) is as unusable as
    // a folder, and its open says why, through the tools' path helper.
    if (request.command == "transcribe" || request.command == "dictate") {
        struct stat status {};
        if (::stat(request.file.c_str(), &status) != 0 && errno == ENOENT)
            return app.exit(CLI::ValidationError("FILE", "Path does not exist: " + request.file)) == 0
                       ? 0
                       : halvane::tools::usageStatus;
    }
    const int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const int status = run(request, address, attempt == attempts);
        if (status != kRefused) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
