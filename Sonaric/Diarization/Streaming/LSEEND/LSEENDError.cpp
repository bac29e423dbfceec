/*
 * Builds LSEENDError values and their descriptions: the constructor fixes the generic description
 * with the case's ordinal, and describing() gives the case name, with the message quoted for every
 * case but notInitialized.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"

namespace sonaric {

namespace {

constexpr std::array kLSEENDErrorCaseNames{"initializationFailed", "inferenceFailed", "invalidInputSize",
                                           "notInitialized"};
// Ties the name table's length to notInitialized's ordinal, so a case inserted before it without a
// name fails to compile.
static_assert(kLSEENDErrorCaseNames.size() == static_cast<std::size_t>(LSEENDError::Case::notInitialized) + 1);

}  // namespace

LSEENDError::LSEENDError(Case errorCase, std::string message)
    : ErrorEnumeration("The operation couldn\u2019t be completed. (Sonaric.LSEENDError error " +
                       std::to_string(static_cast<int>(errorCase)) + ".)"),
      case_(errorCase),
      message_(std::move(message)) {}

std::string LSEENDError::describing() const {
    const char* name = nameOfCase(kLSEENDErrorCaseNames, case_);
    if (case_ == Case::notInitialized) return name;
    // The message in plain quotation marks, without escaping.
    return describeCase(name, {"\"" + message_ + "\""});
}

}  // namespace sonaric
