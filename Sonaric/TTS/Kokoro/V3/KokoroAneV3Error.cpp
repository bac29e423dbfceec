/*
 * Builds the v3 pipeline's errors. Each factory pairs a case with its message, and the base
 * receives the generic platform description numbered by the case. describing() names the case from
 * a table whose length is checked against the enum at compile time.
 */
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Error.hpp"

namespace sonaric {

namespace {

// The number is the case's declaration order, so missingModel reads "error 2."
std::string genericDescription(KokoroAneV3Error::Case errorCase) {
    return "The operation couldn\u2019t be completed. (Sonaric.KokoroAneV3Error error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}

constexpr std::array kKokoroAneV3ErrorCaseNames{"invalidInput", "missingOutput", "missingModel"};
static_assert(kKokoroAneV3ErrorCaseNames.size() == static_cast<std::size_t>(KokoroAneV3Error::Case::missingModel) + 1);

}  // namespace

KokoroAneV3Error::KokoroAneV3Error(Case errorCase, std::string message)
    : ErrorEnumeration(genericDescription(errorCase)), case_(errorCase), message_(std::move(message)) {}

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
    // The message in plain quotation marks, without escaping.
    return describeCase(nameOfCase(kKokoroAneV3ErrorCaseNames, case_), {"\"" + message_ + "\""});
}

}  // namespace sonaric
