// HalvaneSpeech: the on-device speech service, started by the bus when a client connects to
// "com.ostrel.HalvaneSpeech".

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "HalvaneSpeech/OfflineSpeechService.hpp"
#include "HalvaneSpeech/OfflineSpeechServiceJobs.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "Platform/XPC/ServiceMain.hpp"

namespace {

// _exit flushes no stdio buffers, so every C stream is flushed first to keep the last log lines.
[[noreturn]] void endProcess() {
    std::fflush(nullptr);
    // No static destructor may run while connection and task threads are still alive.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // If the standard streams cannot be opened, the process exits with cannotServe before anything
    // logs.
    if (!platform::ProcessStart::openClosedStandardStreams()) return xpc::ServiceExitStatus::cannotServe;
    platform::ProcessStart::endWithSuccessOnTermination();
    return xpc::serviceMain(
        argc, argv,
        {.name = "HalvaneSpeech",
         .serviceName = std::string(halvane::speech::serviceName),
         .summary = "The on-device speech service: it installs its speech models from the model hub, transcribes\n"
                    "audio files (with speakers when asked) and dictation for its clients, such as halvane-speech.\n",
         .environment = {{"XDG_DATA_HOME", "the models live in $XDG_DATA_HOME/HalvaneSpeech/Models"},
                         {"HOME", "~/.local/share/HalvaneSpeech/Models when XDG_DATA_HOME is not set"},
                         {"TMPDIR", "where each job's private copy of the client's audio goes (default /tmp)"},
                         {"REGISTRY_URL", "the model hub to install from (default: the public hub)"},
                         {"MODEL_REGISTRY_URL", "the same, when REGISTRY_URL is not set"},
                         {"SONARIC_COREML_BF16",
                          "0 turns off bf16 operands, so that transcripts agree across processors"}},
         .makeDelegate = [] {
             // The settings are applied inside makeDelegate, before the delegate and its resident
             // recogniser are created, so they are in force before anything logs or loads.
             halvane::speech::applyStartupSettings();
             // No model is passed, so the delegate builds its own resident recogniser. endProcess
             // runs once the last connection has closed.
             return std::make_shared<halvane::speech::OfflineSpeechServiceDelegate>(endProcess,
                                                                                    halvane::speech::makeServiceJobs());
         }});
}
