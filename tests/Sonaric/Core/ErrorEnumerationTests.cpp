/*
 * Tests the ErrorEnumeration helpers: describeCase prints a case name with its payload texts,
 * nameOfCase reads a name table by enum value and falls back to "unknown", and equality compares
 * errorCase() and payload() but no other member. SampleFamilyError is a small family built to show
 * this, and it keeps its note out of payload().
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace {

using sonaric::describeCase;
using sonaric::nameOfCase;

// A family with a payload of two members, one of which equality must look at and one it must not.
class SampleFamilyError : public sonaric::ErrorEnumeration<SampleFamilyError> {
public:
    enum class Case { failed, missing };

    SampleFamilyError(Case c, std::string name, int attempt, std::string note)
        : ErrorEnumeration("sample: " + name),
          case_(c),
          name_(std::move(name)),
          attempt_(attempt),
          note_(std::move(note)) {}

    Case errorCase() const noexcept { return case_; }
    // Equality compares this tuple of name and attempt, so two errors that differ only in note are
    // equal.
    std::tuple<const std::string&, int> payload() const { return {name_, attempt_}; }
    const std::string& note() const noexcept { return note_; }

private:
    Case case_;
    std::string name_;
    int attempt_;
    std::string note_;
};

// Names in the order of Case, so a case's value is its index here.
constexpr std::array kSampleFamilyCaseNames{"failed", "missing"};

}  // namespace

TEST(ErrorEnumeration, DescribeCasePrintsTheNameAloneOrWithItsPayloadsInParentheses) {
    EXPECT_EQ(describeCase("notInitialized"), "notInitialized");
    EXPECT_EQ(describeCase("processingFailed", {"\"x\""}), "processingFailed(\"x\")");
    EXPECT_EQ(describeCase("fileAccessFailed", {"/tmp/a.wav", "Error(\"gone\")"}),
              "fileAccessFailed(/tmp/a.wav, Error(\"gone\"))");
    // An empty payload text still prints its parentheses: the case has a payload, it is only empty.
    EXPECT_EQ(describeCase("invalid", {""}), "invalid()");
}

TEST(ErrorEnumeration, NameOfCaseReadsTheTableAndRefusesAnOutOfRangeValue) {
    using Case = SampleFamilyError::Case;
    EXPECT_STREQ(nameOfCase(kSampleFamilyCaseNames, Case::failed), "failed");
    EXPECT_STREQ(nameOfCase(kSampleFamilyCaseNames, Case::missing), "missing");
    // 7 is past both entries.
    EXPECT_STREQ(nameOfCase(kSampleFamilyCaseNames, static_cast<Case>(7)), "unknown");
}

TEST(ErrorEnumeration, EqualityComparesTheCaseAndOnlyThePayloadTheFamilyNames) {
    using Case = SampleFamilyError::Case;
    const SampleFamilyError a(Case::failed, "model", 1, "first");
    EXPECT_TRUE(a == SampleFamilyError(Case::failed, "model", 1, "another note"));
    EXPECT_FALSE(a == SampleFamilyError(Case::missing, "model", 1, "first"));
    EXPECT_FALSE(a == SampleFamilyError(Case::failed, "other", 1, "first"));
    EXPECT_FALSE(a == SampleFamilyError(Case::failed, "model", 2, "first"));
    EXPECT_TRUE(a != SampleFamilyError(Case::failed, "model", 2, "first"));
    // what() returns the message given to the base, not the case name.
    EXPECT_STREQ(a.what(), "sample: model");
}
