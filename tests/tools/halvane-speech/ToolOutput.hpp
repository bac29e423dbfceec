#pragma once
// What halvane-speech said, without the line saying that the bus is still starting the service: on a
// loaded machine (CI on two cores, test programs beside each other) a start can take longer than the
// client waits before it says so, and what a test compares is the command's own output.
// ServiceStartTests holds the notice itself.

#include <string>

#include "tools/UnreachableService.hpp"

namespace halvane::speech::testing {

inline std::string withoutStartNotice(std::string said) {
    const std::string notice = halvane::tools::startNotice("halvane-speech", "com.ostrel.HalvaneSpeech") + "\n";
    if (const auto at = said.find(notice); at != std::string::npos) said.erase(at, notice.size());
    return said;
}

}  // namespace halvane::speech::testing
