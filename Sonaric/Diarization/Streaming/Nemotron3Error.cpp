/*
 * Maps each Nemotron3Error case to the name that describing() prints and the prefix of its
 * message. The base error's message is that prefix followed by the detail, while detail_ keeps the
 * detail alone for describing() and equality.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"

#include <string_view>
#include <utility>

namespace sonaric {

namespace {

struct CaseText {
    std::string_view name;
    std::string_view prefix;
};

CaseText textOf(Nemotron3Error::Case errorCase) {
    using Case = Nemotron3Error::Case;
    switch (errorCase) {
        case Case::modelLoadFailed:
            return {"modelLoadFailed", "Failed to load Nemotron 3 diarization model: "};
        case Case::inferenceFailed:
            return {"inferenceFailed", "Nemotron 3 diarization inference failed: "};
        case Case::invalidState:
            return {"invalidState", "Invalid Nemotron 3 diarization state: "};
    }
    // A value outside the enumerators gets an empty name and an empty prefix.
    return {"", ""};
}

}  // namespace

Nemotron3Error::Nemotron3Error(Case errorCase, std::string detail)
    : ErrorEnumeration(std::string(textOf(errorCase).prefix) + detail), case_(errorCase), detail_(std::move(detail)) {}

std::string Nemotron3Error::describing() const {
    // The detail in plain quotation marks, without escaping.
    return describeCase(textOf(case_).name, {"\"" + detail_ + "\""});
}

}  // namespace sonaric
