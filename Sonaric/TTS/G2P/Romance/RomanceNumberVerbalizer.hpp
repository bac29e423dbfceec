#pragma once
// Numbers in French and Spanish text written out as words, before the front ends of those
// languages see the text: integers with or without group separators, decimals with a comma or a
// point, and percentages. Everything else is copied unchanged. Pure functions over constant tables.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonaric {

// Every number match of the text replaced by its words. The matches are found left to right, the
// grouped form ("1.234", French also "1 234" with a space, no-break or narrow no-break space) tried
// before the plain one, and nothing is put around the words, so "3.14159" reads as the grouped
// "3.141" glued to "59". Never fails.
std::string verbalizeRomanceNumbers(std::string_view text, bool french);

// One matched number as words. `separatorClass` is the regular-expression class of the group
// separators ("[.]" for Spanish, "[.\u00A0\u202F ]" for French, as pattern text). An integer part
// that does not read as ASCII digits, or reaches 10^12, comes back as the token's characters
// separated by single spaces.
std::string verbalizeNumberToken(std::string_view token, bool french, std::string_view separatorClass);

// The words of n >= 0; "un" and "veintiún" are the forms used everywhere, also before "mil".
std::string spanishNumberWords(std::int64_t n);
std::string frenchNumberWords(std::int64_t n);
// n in 0...999 (French also 0...99 for the last).
std::string spanishBelowThousand(int n);
std::string frenchBelowThousand(int n);
std::string frenchBelowHundred(int n);

}  // namespace sonaric
