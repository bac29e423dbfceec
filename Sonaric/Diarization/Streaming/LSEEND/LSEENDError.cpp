#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

LSEENDError::LSEENDError(Case errorCase, std::string message)
    : Error("The operation couldn\u2019t be completed. (Sonaric.LSEENDError error " +
            std::to_string(static_cast<int>(errorCase)) + ".)"),
      case_(errorCase),
      message_(std::move(message)) {}

std::string LSEENDError::describing() const {
    switch (case_) {
        case Case::initializationFailed:
            return "initializationFailed(\"" + message_ + "\")";
        case Case::inferenceFailed:
            return "inferenceFailed(\"" + message_ + "\")";
        case Case::invalidInputSize:
            return "invalidInputSize(\"" + message_ + "\")";
        case Case::notInitialized:
            return "notInitialized";
    }
    return {};
}

}  // namespace sonaric
