#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"

namespace sonaric {

namespace {

std::string genericDescription(KokoroAneV3Error::Case errorCase) {
    return "The operation couldn\u2019t be completed. (Sonaric.KokoroAneV3Error error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}

const char* caseName(KokoroAneV3Error::Case errorCase) noexcept {
    switch (errorCase) {
        case KokoroAneV3Error::Case::invalidInput:
            return "invalidInput";
        case KokoroAneV3Error::Case::missingOutput:
            return "missingOutput";
        case KokoroAneV3Error::Case::missingModel:
            return "missingModel";
    }
    return "unknown";
}

}  // namespace

KokoroAneV3Error::KokoroAneV3Error(Case errorCase, std::string message)
    : Error(genericDescription(errorCase)), case_(errorCase), message_(std::move(message)) {}

KokoroAneV3Error KokoroAneV3Error::invalidInput(std::string message) {
    return {Case::invalidInput, std::move(message)};
}

KokoroAneV3Error KokoroAneV3Error::missingOutput(std::string name) {
    return {Case::missingOutput, std::move(name)};
}

KokoroAneV3Error KokoroAneV3Error::missingModel(std::string name) {
    return {Case::missingModel, std::move(name)};
}

std::string KokoroAneV3Error::describing() const {
    return std::string(caseName(case_)) + "(\"" + message_ + "\")";
}

}  // namespace sonaric
