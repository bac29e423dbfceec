/*
 * Describes the two XPC interfaces, each built once as a function-local static: the requests a
 * client may send and the progress messages sent back. Methods with a reply list their argument
 * and reply types. `dictationAudioAvailable`, `cancel` and both progress messages are one-way.
 */
#include "HalvaneSpeech/OfflineSpeechProtocols.hpp"

namespace halvane::speech {

using xpc::ArgumentType;
using xpc::MethodDescription;

const xpc::Interface& serviceInterface() {
    // Built on first call with thread-safe static initialization; the interface name string is
    // passed unchanged.
    static const xpc::Interface interface(
        "_TtP13HalvaneSpeech28OfflineSpeechServiceProtocol_",
        {
            MethodDescription::withReply(std::string(Selector::warmModels), {}, {ArgumentType::optionalString}),
            MethodDescription::withReply(std::string(Selector::status), {}, {ArgumentType::boolean}),
            MethodDescription::withReply(std::string(Selector::download), {}, {ArgumentType::optionalString}),
            MethodDescription::withReply(std::string(Selector::remove), {}, {ArgumentType::optionalString}),
            MethodDescription::withReply(std::string(Selector::transcribe),
                                         {ArgumentType::fileHandle, ArgumentType::boolean},
                                         {ArgumentType::optionalBytes, ArgumentType::optionalString}),
            MethodDescription::withReply(std::string(Selector::dictate),
                                         {ArgumentType::fileHandle, ArgumentType::fileHandle},
                                         {ArgumentType::optionalString, ArgumentType::optionalString}),
            MethodDescription::oneWay(std::string(Selector::dictationAudioAvailable),
                                      {ArgumentType::int64, ArgumentType::boolean}),
            MethodDescription::oneWay(std::string(Selector::cancel), {}),
        });
    // The reference stays valid for the rest of the program.
    return interface;
}

const xpc::Interface& progressInterface() {
    // Both messages are one-way, so the service never waits on the client to deliver download
    // fractions or preview text.
    static const xpc::Interface interface(
        "_TtP13HalvaneSpeech29OfflineSpeechProgressProtocol_",
        {
            MethodDescription::oneWay(std::string(Selector::downloadProgress), {ArgumentType::float64}),
            MethodDescription::oneWay(std::string(Selector::dictationProgress), {ArgumentType::string}),
        });
    // Shared by every caller, like the service interface.
    return interface;
}

}  // namespace halvane::speech
