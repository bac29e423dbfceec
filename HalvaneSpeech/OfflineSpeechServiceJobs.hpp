#pragma once
// The jobs of the service program, working on the process's own models directory.

#include <memory>

#include "HalvaneSpeech/OfflineSpeechEndpoint.hpp"

namespace halvane::speech {

std::shared_ptr<const OfflineSpeechJobs> makeServiceJobs();

}  // namespace halvane::speech
