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
// Ctrl-C sends `cancel` and closes the connection, which ends the command's job in the service.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/XPC/Connection.hpp"
#include "Platform/XPC/FileHandle.hpp"
#include "tools/halvane-speech/InstallProgress.hpp"
#include "tools/halvane-speech/LivePlayback.hpp"

namespace {

namespace speech = halvane::speech;

// What the service has answered so far, filled from the connection's threads.
struct Outcome {
    std::mutex mutex;
    std::optional<xpc::Arguments> reply;
    std::optional<std::string> connectionError;
    bool interrupted = false;  // the service was reached and then went away
};

// `run`'s answer when the service closed the connection before answering anything. The service
// exits once its last connection has closed and refuses connections from then on, so a command
// started right after another can reach an instance that is on its way out; the bus starts a fresh
// one once it is gone, and the command is worth asking again.
constexpr int kRefused = -1;

// Threads that libraries start before main (OpenBLAS's pool) do not have SIGINT and SIGTERM blocked:
// a signal the kernel hands to one of them would end the process with the default action. The
// handler only notes it for the waiting main thread.
std::atomic<bool> signalNoted{false};

void noteSignal(int) {
    signalNoted.store(true);
}

void installSignalNote() {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Waits, on the main thread with SIGINT and SIGTERM blocked in the threads we start, until `done`
// says so or a signal arrives (taken on this thread, or noted by another). True when a signal
// interrupted the wait.
bool waitInterruptibly(const sigset_t& signals, const std::function<bool()>& done) {
    const timespec step{0, 50'000'000};
    while (!done()) {
        if (sigtimedwait(&signals, nullptr, &step) > 0 || signalNoted.exchange(false)) return true;
    }
    return false;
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

int run(const Request& request, const std::string& address, bool lastAttempt) {
    const auto& command = request.command;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any connection thread exists, so that only the main thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto outcome = std::make_shared<Outcome>();
    auto connection = xpc::Connection::connectToService(std::string(speech::serviceName), address);
    connection->setRemoteObjectInterface(speech::serviceInterface());
    connection->setExportedInterface(speech::progressInterface());
    auto progress = std::make_shared<xpc::ExportedMethods>();
    // Progress messages arrive one at a time on the connection's queue; the bar keeps its state here.
    auto bar = std::make_shared<halvane::tools::InstallProgress>();
    progress->on(std::string(speech::Selector::downloadProgress), [bar](xpc::Invocation& call) {
        const auto line = halvane::tools::renderInstallProgress(bar->update(call.arguments.at(0).float64()));
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    });
    progress->on(std::string(speech::Selector::dictationProgress),
                 [](xpc::Invocation& call) { std::fprintf(stderr, "… %s\n", call.arguments.at(0).string().c_str()); });
    connection->setExportedObject(progress);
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

    xpc::Arguments arguments;
    std::unique_ptr<halvane::tools::LivePlayback> playback;
    if (command == "transcribe") {
        const int fd = ::open(request.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::cerr << "halvane-speech: cannot open " << request.file << "\n";
            return 1;
        }
        arguments = {xpc::Value(xpc::FileHandle::adopt(fd)), xpc::Value(request.diarize)};
    } else if (command == "dictate") {
        // The recording starts only once the service has accepted the connection: a refusal (an
        // instance on its way out) then comes before any file has grown, and is asked again.
        while (connection->peerName().empty()) {
            std::unique_lock lock(outcome->mutex);
            if (outcome->connectionError) {
                const bool refused = !outcome->interrupted;
                const auto error = *outcome->connectionError;
                lock.unlock();
                connection->invalidate();
                if (refused && !lastAttempt) return kRefused;
                std::cerr << "halvane-speech: cannot reach " << speech::serviceName << ": " << error << "\n";
                return 1;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        try {
            playback = std::make_unique<halvane::tools::LivePlayback>(request.file);
        } catch (const std::exception& error) {
            std::cerr << "halvane-speech: " << error.what() << "\n";
            return 1;
        }
        arguments = {xpc::Value(playback->recordingHandle()), xpc::Value(playback->previewHandle())};
    }
    proxy->call(selectorFor(command), std::move(arguments), [outcome](xpc::Arguments reply) {
        std::lock_guard lock(outcome->mutex);
        outcome->reply = std::move(reply);
    });
    const auto answered = [&] {
        std::lock_guard lock(outcome->mutex);
        return outcome->reply.has_value() || outcome->connectionError.has_value();
    };
    // The recorder: grows the preview file at real-time pace and announces each step.
    std::thread recorder;
    if (playback)
        recorder = std::thread([&playback, proxy] {
            playback->play([&proxy](std::int64_t frames, bool finished) {
                proxy->send(speech::Selector::dictationAudioAvailable, {xpc::Value(frames), xpc::Value(finished)});
            });
        });
    const auto stopRecorder = [&] {
        if (!recorder.joinable()) return;
        playback->stop();
        recorder.join();
    };
    if (waitInterruptibly(signals, answered)) {
        stopRecorder();
        proxy->send(speech::Selector::cancel, {});
        connection->invalidate();
        std::cerr << "cancelled\n";
        return 130;
    }

    stopRecorder();
    std::unique_lock lock(outcome->mutex);
    if (!outcome->reply) {
        const bool refused = !outcome->interrupted;
        if (refused && !lastAttempt) {
            lock.unlock();
            connection->invalidate();
            return kRefused;
        }
        std::cerr << "halvane-speech: cannot reach " << speech::serviceName << ": " << *outcome->connectionError
                  << "\n";
        lock.unlock();
        connection->invalidate();
        return 1;
    }
    const auto reply = *outcome->reply;
    lock.unlock();

    if (command == "status") {
        std::cout << (reply.at(0).boolean() ? "installed" : "not installed") << "\n";
        connection->invalidate();
        return 0;
    }
    if (command == "transcribe" || command == "dictate") {
        connection->invalidate();
        if (auto error = reply.at(1).optionalString()) {
            std::cerr << "halvane-speech: " << *error << "\n";
            return 1;
        }
        if (command == "transcribe") {
            const auto json = reply.at(0).optionalBytes().value_or(xpc::Bytes{});
            std::cout << std::string(json.begin(), json.end()) << std::endl;
        } else {
            std::cout << reply.at(0).optionalString().value_or("") << std::endl;
        }
        return 0;
    }
    if (command == "install") std::fprintf(stderr, "\n");
    if (auto error = reply.at(0).optionalString()) {
        std::cerr << "halvane-speech: " << *error << "\n";
        connection->invalidate();
        return 1;
    }
    if (command == "install" || command == "remove") {
        std::cout << (command == "install" ? "installed" : "removed") << "\n";
        connection->invalidate();
        return 0;
    }
    // The lease lasts as long as this connection: hold it until the user lets go.
    std::cout << "recogniser loaded; keeping it loaded until Ctrl-C" << std::endl;
    const auto closed = [&] {
        std::lock_guard guard(outcome->mutex);
        return outcome->connectionError.has_value();
    };
    const bool interrupted = waitInterruptibly(signals, closed);
    connection->invalidate();
    if (!interrupted) {
        std::cerr << "halvane-speech: the service went away\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    installSignalNote();
    CLI::App app{"Client of the HalvaneSpeech service"};
    std::string address;
    app.add_option("--address", address, "D-Bus address of the bus to use (default: the session bus)");
    app.require_subcommand(1, 1);
    Request request;
    app.add_subcommand("status", "Print whether the models are installed");
    app.add_subcommand("install", "Download the models, showing the progress");
    app.add_subcommand("remove", "Delete the installed models");
    app.add_subcommand("warm", "Load the recogniser and keep it loaded until Ctrl-C");
    auto* transcribe = app.add_subcommand("transcribe", "Print the transcript of an audio file as JSON");
    transcribe->add_option("FILE", request.file, "Audio file")->required()->check(CLI::ExistingFile);
    transcribe->add_flag("--diarize", request.diarize, "Label each segment with its speaker");
    auto* dictate = app.add_subcommand("dictate", "Play an audio file as if it were being dictated live");
    dictate->add_option("FILE", request.file, "Audio file")->required()->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);
    request.command = app.get_subcommands().front()->get_name();
    const int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const int status = run(request, address, attempt == attempts);
        if (status != kRefused) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
