#pragma once
// The text preparation both Chatterbox tokenizers run before encoding, with each form's own
// replacement table, sentence enders and handling of a text left empty.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sonaric::ChatterboxTextPreparation {

struct Rules {
    // Applied in order, each to every occurrence.
    std::span<const std::pair<std::string_view, std::string_view>> replacements;
    // A text whose last character is none of these gets a "." appended.
    std::span<const std::string_view> sentenceEnders;
    // What a text empty after the clean-up becomes.
    std::string_view whenEmpty;
};

// 1. An empty text becomes "You need to add some text for me to talk." and is returned as it is.
// 2. A lower-case first character (looked at before white space is cleaned) is upper-cased.
// 3. White space (Unicode White_Space, by scalar) separates pieces; empty pieces are dropped and the
//    rest joined with single spaces.
// 4. The replacements; then trailing spaces go.
// 5. An empty text becomes `whenEmpty`; otherwise a text that does not end in a sentence ender gets
//    a "." appended.
// Ill-formed UTF-8 is first repaired (each ill-formed sequence U+FFFD).
std::string prepare(std::string_view text, const Rules& rules);

}  // namespace sonaric::ChatterboxTextPreparation
