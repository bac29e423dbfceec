/*
 * Gives each ZimS1FormsError two texts: a user-facing message built once in the constructor from
 * the case, number and detail, and a debugging form from describing() that names the case and its
 * payload.
 */
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"

#include <utility>

namespace sonaric {

namespace {

// The names follow the enum's order. The static_assert ties the array's length to the last case,
// so adding a case without a name fails to compile, but it does not check the order.
constexpr std::array kZimS1FormsErrorCaseNames{"invalidOptionCount", "emptyOption", "invalidModel", "invalidOutput",
                                               "emptyContext"};
static_assert(kZimS1FormsErrorCaseNames.size() == static_cast<std::size_t>(ZimS1FormsError::Case::emptyContext) + 1);

std::string descriptionOf(ZimS1FormsError::Case errorCase, std::int64_t number, const std::string& detail) {
    switch (errorCase) {
        case ZimS1FormsError::Case::invalidOptionCount:
            // For example, invalidOptionCount(33) reads "ZIM-S1-FORMS requires 2–32 options;
            // received 33."
            return "ZIM-S1-FORMS requires 2\u201332 options; received " + std::to_string(number) + ".";
        case ZimS1FormsError::Case::emptyOption:
            return "ZIM-S1-FORMS option " + std::to_string(number) + " is empty.";
        case ZimS1FormsError::Case::invalidModel:
            return "Invalid ZIM-S1-FORMS model: " + detail;
        case ZimS1FormsError::Case::invalidOutput:
            return "Invalid ZIM-S1-FORMS output: " + detail;
        case ZimS1FormsError::Case::emptyContext:
            return "ZIM-S1-FORMS requires a nonempty context.";
    }
    // Reached only for a value outside the declared cases, which gets an empty message.
    return {};
}

}  // namespace

// Base classes are built before members, so descriptionOf reads `detail` before it is moved into
// detail_.
ZimS1FormsError::ZimS1FormsError(Case errorCase, std::int64_t number, std::string detail)
    : ErrorEnumeration(descriptionOf(errorCase, number, detail)),
      case_(errorCase),
      number_(number),
      detail_(std::move(detail)) {}

std::string ZimS1FormsError::describing() const {
    const char* name = nameOfCase(kZimS1FormsErrorCaseNames, case_);
    switch (case_) {
        case Case::invalidOptionCount:
        case Case::emptyOption:
            return describeCase(name, {std::to_string(number_)});
        case Case::invalidModel:
        case Case::invalidOutput:
            return describeCase(name, {quotedPayload(detail_)});
        // Only emptyContext reaches this branch; it carries no payload, so the bare name is
        // returned.
        default:
            return name;
    }
}

}  // namespace sonaric
