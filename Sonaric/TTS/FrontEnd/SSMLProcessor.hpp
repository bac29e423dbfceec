#pragma once
// A small subset of SSML: "phoneme" (a word said as the given phoneme symbols), "sub" (a word said
// as its alias) and "say-as" (a number, date, time, ... read through SayAsInterpreter). Tag and
// attribute names match in any letter case. Everything else, an element nested in another, and a
// recognised tag without its required attribute stay in the text as written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

// The pronunciation of one word fixed by a phoneme tag.
struct TtsPhoneticOverride {
    // The number of words before the tag: the word in which its content begins, from 0. Counted
    // over the input before the tag, so an earlier recognised tag counts with its markup (tag and
    // attribute names, values and content).
    std::int64_t wordIndex = 0;
    // The "ph" value without blanks at its ends, split at spaces (empty pieces dropped); the trimmed
    // value alone when it holds no space, even when that is empty.
    std::vector<std::string> tokens;
    // Every Unicode scalar of the "ph" value as written, spaces included, each a string of its own.
    std::vector<std::string> scalarTokens;
    // The "ph" value exactly as written.
    std::string raw;
    // The tag's content without blanks at its ends.
    std::string word;

    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

struct SSMLProcessingResult {
    // The input with every recognised tag replaced.
    std::string text;
    // One per phoneme tag, by ascending wordIndex; equal indices keep the later tag first.
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    friend bool operator==(const SSMLProcessingResult&, const SSMLProcessingResult&) = default;
};

namespace SSMLProcessor {

// Stateless; may run on any number of threads at once; never fails. Text without "<" comes back at
// once, without any pattern matching.
SSMLProcessingResult process(std::string_view text);

}  // namespace SSMLProcessor

}  // namespace sonaric
