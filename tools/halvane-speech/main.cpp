// halvane-speech: a command-line client of the HalvaneSpeech service.
//
//   halvane-speech status            are the models installed?
//   halvane-speech warm              load the recogniser and keep it loaded until Ctrl-C
//   halvane-speech --address ADDR …  use the bus at ADDR instead of the session bus
//
// Each command opens a connection of its own (the service answers one request per connection).
// Ctrl-C sends `cancel` and closes the connection, which ends the command's job in the service.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "Platform/XPC/Connection.hpp"

namespace {

namespace speech = halvane::speech;

// What the service has answered so far, filled from the connection's threads.
struct Outcome {
    std::mutex mutex;
    std::optional<xpc::Arguments> reply;
    std::optional<std::string> connectionError;
};

// Waits, on the main thread with SIGINT and SIGTERM blocked everywhere, until `done` says so or a
// signal arrives. True when a signal interrupted the wait.
bool waitInterruptibly(const sigset_t& signals, const std::function<bool()>& done) {
    const timespec step{0, 50'000'000};
    while (!done()) {
        if (sigtimedwait(&signals, nullptr, &step) > 0) return true;
    }
    return false;
}

int run(const std::string& command, const std::string& address) {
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
    progress->on(std::string(speech::Selector::downloadProgress), [](xpc::Invocation& call) {
        std::fprintf(stderr, "\rprogress %5.1f%%", call.arguments.at(0).float64() * 100.0);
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
        if (!outcome->connectionError) outcome->connectionError = "the service went away";
    });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::PlatformError& error) {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->connectionError) outcome->connectionError = error.errorDescription();
    });

    const auto selector = command == "status" ? speech::Selector::status : speech::Selector::warmModels;
    proxy->call(selector, {}, [outcome](xpc::Arguments reply) {
        std::lock_guard lock(outcome->mutex);
        outcome->reply = std::move(reply);
    });
    const auto answered = [&] {
        std::lock_guard lock(outcome->mutex);
        return outcome->reply.has_value() || outcome->connectionError.has_value();
    };
    if (waitInterruptibly(signals, answered)) {
        proxy->send(speech::Selector::cancel, {});
        connection->invalidate();
        std::cerr << "cancelled\n";
        return 130;
    }

    std::unique_lock lock(outcome->mutex);
    if (!outcome->reply) {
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
    if (auto error = reply.at(0).optionalString()) {
        std::cerr << "halvane-speech: " << *error << "\n";
        connection->invalidate();
        return 1;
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
    CLI::App app{"Client of the HalvaneSpeech service"};
    std::string address;
    app.add_option("--address", address, "D-Bus address of the bus to use (default: the session bus)");
    app.require_subcommand(1, 1);
    app.add_subcommand("status", "Print whether the models are installed");
    app.add_subcommand("warm", "Load the recogniser and keep it loaded until Ctrl-C");
    CLI11_PARSE(app, argc, argv);
    return run(app.get_subcommands().front()->get_name(), address);
}
