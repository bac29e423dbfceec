// HalvaneSpeech: the on-device speech service, started by the bus when a client connects to
// "com.ostrel.HalvaneSpeech".

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"
#include "HalvaneSpeech/OfflineSpeechService.hpp"
#include "HalvaneSpeech/OfflineSpeechServiceJobs.hpp"
#include "Platform/XPC/Listener.hpp"

namespace {

// Both live for the whole process: the listener holds its delegate only weakly.
std::shared_ptr<halvane::speech::OfflineSpeechServiceDelegate> serviceDelegate;
std::shared_ptr<xpc::Listener> serviceListener;

[[noreturn]] void endProcess() {
    std::fflush(nullptr);
    // No static destructor may run while connection and task threads are still alive.
    ::_exit(0);
}

}  // namespace

int main() {
    halvane::speech::applyStartupSettings();
    serviceDelegate =
        std::make_shared<halvane::speech::OfflineSpeechServiceDelegate>(endProcess, halvane::speech::makeServiceJobs());
    serviceListener = xpc::Listener::serviceListener(std::string(halvane::speech::serviceName));
    serviceListener->setDelegate(serviceDelegate);
    serviceListener->resume();
    return 0;
}
