#pragma once
// Short pieces of text read out as English words, by the SSML "interpret-as" kind: numbers,
// ordinals, years, digits, dates, clock times and durations, telephone numbers and fractions.
//
// Numbers become words through the platform's spell-out rules ("en_US_POSIX": "twenty-one", "one
// hundred five", "minus five"); the other readings are built from those words. Everything here is
// stateless apart from constants made once, and may run on any number of threads at once.
//
// Terms used below:
// - a numeric character is a character (grapheme cluster) whose first scalar has a numeric type;
// - a text reads as an integer when it is an optional "+" or "-" and one or more ASCII digits whose
//   value fits 64 bits (nothing is skipped: " 5" and "5 " do not read);
// - blanks are the space separators (Zs) and the tab, not line breaks; trimming removes blanks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

class SayAsInterpreter {
public:
    // `interpretAs` is lower-cased and trimmed, then chooses the reading of the trimmed content:
    //   "characters", "spell-out"  every character as a word of its own, joined by spaces
    //   "cardinal", "number"       cardinal()
    //   "ordinal"                  the numeric characters read as an integer, then ordinalWords()
    //   "year"                     likewise, then yearWords(); untrimmed content when unreadable
    //   "digits"                   digitWords()
    //   "telephone"                digitWords() of the numeric characters
    //   "date"                     with `format` ("mdy", "dmy", "ymd", "md", "dm", "y", "m", "d";
    //                              in any letter case; "mdy" when absent or unknown)
    //   "time"                     a clock time ("10:05") or a duration (3' 20")
    //   "fraction"                 "3/4", "1 1/2", "5+3/8"
    // A reading that cannot render gives the trimmed content back (the year, the untrimmed one);
    // any other kind gives the content unchanged. Never fails.
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    // The numeric characters and "-" of the text, read as an integer and spelled out; the text
    // itself when that does not read ("5-6", "abc"). "1,234" gives "one thousand two hundred
    // thirty-four", and "12.5" "one hundred twenty-five": separators are dropped.
    static std::string cardinal(std::string_view text);
    // "first" ... "nineteenth", then the spelled-out number with its last word made ordinal:
    // 0 "zeroth", 20 "twentieth", 21 "twenty-first", 112 "one hundred twelfth".
    static std::string ordinalWords(std::int64_t n);
    // A year as spoken: 1984 "nineteen eighty-four", 2005 "two thousand five", 1905 "nineteen oh
    // five", 1900 "nineteen hundred"; outside 1000...9999 the cardinal.
    static std::string yearWords(std::int64_t n);
    // One digit word per ASCII digit character, joined by spaces; other characters are skipped.
    static std::string digitWords(std::string_view text);
};

}  // namespace sonaric
