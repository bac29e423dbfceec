/*
 * Rewrites numbers and small roman numerals in English text as words, using regular expressions
 * compiled once into function-local statics. normalize first counts the roman candidates to decide
 * how strict the roman rewrite is. It then expands parenthesised numerals, then list markers, and
 * finally runs seven number passes, each over the previous pass's output. Every reading comes from
 * SayAsInterpreter and is dropped if its words still contain a number, leaving that match as
 * written.
 */
#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"

#include <array>
#include <optional>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/SayAsInterpreter.hpp"

namespace sonaric {

namespace {

using FrontEndText::hyphensAsSpaces;
using FrontEndText::MatchGroups;
using FrontEndText::readInteger;
using platform::Unicode::containsNumber;

constexpr const char* normalizerOwner = "Sonaric/EnglishTextNormalizer";

// Group 1 holds zero to three X for the tens and group 2 the units part, which may be empty. The
// whole token must match, so the value is at most 39.
const platform::Regex& romanValidationPattern() {
    static const platform::Regex pattern =
        FrontEndText::compileConstantPattern(normalizerOwner, R"(^(X{0,3})(IX|IV|V?I{0,3})$)");
    return pattern;
}

// The number passes, each compiled once. A number touching a letter, a digit, or a point, comma or
// colon before it is never read: "5.2.1", "1,000" and "15:30" stay as written.
struct NumberPatterns {
    // Hours 1 to 12 and minutes 00 to 59, followed by "pm", "p.m." or "p.m". Without the am/pm
    // part a time is not matched here.
    platform::Regex clockTime = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))");
    platform::Regex decade = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))");
    // The trailing lookahead refuses "1.2.3", so only a single point between digit runs reads as a
    // decimal.
    platform::Regex decimal = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    platform::Regex ordinal = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))");
    platform::Regex leadingZero = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
    platform::Regex year = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))");
    platform::Regex cardinal = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))");
};

const NumberPatterns& numberPatterns() {
    static const NumberPatterns patterns;
    return patterns;
}

// The words, unless they still hold a number: then the interpreter could not read the digits and
// the match is left as written.
std::optional<std::string> wordsWithoutNumber(std::string words) {
    if (containsNumber(words)) return std::nullopt;
    return words;
}

std::optional<std::string> interpreted(std::string_view digits, std::string_view kind) {
    return wordsWithoutNumber(hyphensAsSpaces(SayAsInterpreter::interpret(digits, kind)));
}

// ----- Roman numerals -----

// 1...39, or nothing for a token that is no valid numeral.
std::optional<int> romanValue(std::string_view token) {
    // Indexed by the units text; the empty entry lets a tens-only numeral such as "XX" add
    // nothing.
    static constexpr std::array<std::pair<std::string_view, int>, 10> units{
        {{"", 0}, {"I", 1}, {"II", 2}, {"III", 3}, {"IV", 4}, {"V", 5}, {"VI", 6}, {"VII", 7}, {"VIII", 8}, {"IX", 9}}};
    const std::string upper = platform::Unicode::uppercased(token);
    const auto match = romanValidationPattern().firstMatch(upper);
    if (!match) return std::nullopt;
    const std::string_view tens = match->groupOrEmpty(1);
    const std::string_view unit = match->groupOrEmpty(2);
    // Each X adds ten. For "XIV" the tens are "X" and the unit is "IV", so 10 + 4 = 14.
    int value = static_cast<int>(tens.size()) * 10;
    for (const auto& [text, unitValue] : units)
        if (text == unit) value += unitValue;
    // The pattern also matches an empty token, which sums to zero and is refused here.
    if (value <= 0) return std::nullopt;
    return value;
}

// Outside a list of several numerals, a lone token is rewritten only when it is unlikely to be a
// letter or an abbreviation: lower case, and "i" or more than one letter with one other than "x".
bool mayRewrite(std::string_view token, bool acceptAll) {
    if (acceptAll) return true;
    if (platform::Unicode::lowercased(token) != token) return false;
    if (token == "i") return true;
    // Traced: "i" passed above, "v" stops here, "xx" fails below because it holds only x, while
    // "iv" and "xi" pass.
    if (platform::Unicode::characterCount(token) == 1) return false;
    return token.find_first_not_of('x') != std::string_view::npos;
}

std::optional<std::string> romanWords(std::string_view token, bool acceptAll) {
    if (!mayRewrite(token, acceptAll)) return std::nullopt;
    const auto value = romanValue(token);
    if (!value) return std::nullopt;
    return interpreted(std::to_string(*value), "cardinal");
}

// ----- Number passes -----

std::optional<std::string> clockTime(const MatchGroups& g) {
    // Rebuilt as "H:MM" for the time reading. The am/pm marker is not passed to the interpreter
    // and is appended afterwards as spaced letters.
    auto words = interpreted(std::string(g[1]) + ":" + std::string(g[2]), "time");
    if (!words) return std::nullopt;
    const bool pm = g[3] == "p" || g[3] == "P";
    return *words + (pm ? " p m" : " a m");
}

// "eighty" -> "eighties", "nineteen eighty" -> "nineteen eighties", "two thousand" -> "two thousands".
std::string decadePlural(const std::string& words) {
    const auto pieces = platform::Unicode::split(words, " ");
    if (pieces.empty()) return words;
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0) out.push_back(' ');
        std::string_view piece = pieces[k];
        // Only the last word is pluralised: a final "y" becomes "ies", and any other last word
        // gets "s".
        if (k + 1 == pieces.size() && !piece.empty() && piece.back() == 'y') {
            out.append(piece.substr(0, piece.size() - 1));
            out += "ies";
        } else {
            out.append(piece);
            if (k + 1 == pieces.size()) out.push_back('s');
        }
    }
    return out;
}

std::optional<std::string> decade(const MatchGroups& g) {
    const std::string_view digits = g[1];
    // Only numbers ending in 0 name a decade. "1985s" stays as written, and "00s" reads as zero
    // and is refused below.
    if (digits.empty() || digits.back() != '0') return std::nullopt;
    const auto value = readInteger(digits);
    if (!value || *value == 0) return std::nullopt;
    // Four digits are read as a year ("nineteen eighty") and two digits as a cardinal ("eighty").
    auto words = interpreted(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return decadePlural(*words);
}

std::optional<std::string> decimal(const MatchGroups& g) {
    const auto whole = interpreted(g[1], "cardinal");
    if (!whole) return std::nullopt;
    // The fraction uses the "digits" kind rather than a cardinal reading, unlike the whole part.
    const auto fraction = wordsWithoutNumber(SayAsInterpreter::interpret(g[2], "digits"));
    if (!fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

std::optional<std::string> ordinal(const MatchGroups& g) {
    const auto n = readInteger(g[1]);
    if (!n) return std::nullopt;
    // The suffix must agree with the number. A last two digits of 11 to 13 take "th"; otherwise
    // the last digit picks "st", "nd" or "rd". So "112th" is read, while "112nd" and "21th" stay
    // as written.
    const std::int64_t lastTwo = *n % 100;
    const std::int64_t last = *n % 10;
    std::string_view expected = "th";
    if (!(lastTwo >= 11 && lastTwo <= 13)) {
        if (last == 1) expected = "st";
        if (last == 2) expected = "nd";
        if (last == 3) expected = "rd";
    }
    if (platform::Unicode::lowercased(g[2]) != expected) return std::nullopt;
    return interpreted(g[1], "ordinal");
}

std::optional<std::string> leadingZero(const MatchGroups& g) {
    // Read with the "digits" kind rather than as a cardinal, whose value would lose the leading
    // zero.
    return wordsWithoutNumber(SayAsInterpreter::interpret(g[1], "digits"));
}

std::optional<std::string> year(const MatchGroups& g) {
    const auto n = readInteger(g[1]);
    // Four-digit values outside 1000...2099, such as "3000", are left for the cardinal pass.
    if (!n || *n < 1000 || *n > 2099) return std::nullopt;
    return interpreted(g[1], "year");
}

std::optional<std::string> cardinal(const MatchGroups& g) {
    return interpreted(g[1], "cardinal");
}

}  // namespace

// The lookarounds keep "a(iv)" and "(iv)b" out. A numeral must be all one letter case, so "(Iv)"
// never matches.
const platform::Regex& EnglishTextNormalizer::parenthesizedRomanNumeralRegex() {
    static const platform::Regex pattern =
        FrontEndText::compileConstantPattern(normalizerOwner, R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))");
    return pattern;
}

const platform::Regex& EnglishTextNormalizer::romanListMarkerRegex() {
    // Group 1 is a line start with blanks, or a separator plus one whitespace. Group 2 is the
    // numeral. Group 3 is a ")" or a "." followed by whitespace. Line mode lets "^" match after
    // every newline.
    static const platform::Regex pattern = FrontEndText::compileConstantPattern(
        normalizerOwner, R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))",
        platform::Regex::anchorsMatchLines);
    return pattern;
}

// Validity is judged by romanValue alone, not by mayRewrite, so the count includes tokens that the
// cautious tests would later leave alone.
std::vector<std::string> EnglishTextNormalizer::romanNumeralCandidates(std::string_view text) {
    std::vector<std::string> candidates;
    auto collect = [&](const platform::Regex& regex, std::size_t group) {
        for (const auto& match : regex.matches(text)) {
            const std::string_view token = match.groupOrEmpty(group);
            if (romanValue(token)) candidates.emplace_back(token);
        }
    };
    collect(parenthesizedRomanNumeralRegex(), 1);
    collect(romanListMarkerRegex(), 2);
    return candidates;
}

std::string EnglishTextNormalizer::expandParenthesizedRomanNumerals(std::string_view text, const platform::Regex& regex,
                                                                    bool acceptAll) {
    return FrontEndText::rewritingMatches(std::string(text), regex,
                                          [acceptAll](const MatchGroups& g) -> std::optional<std::string> {
                                              // g[1] is the numeral without its parentheses, which
                                              // are put back around the words.
                                              const auto words = romanWords(g.size() > 1 ? g[1] : "", acceptAll);
                                              if (!words) return std::nullopt;
                                              return "(" + *words + ")";
                                          });
}

std::string EnglishTextNormalizer::expandRomanListMarkers(std::string_view text, const platform::Regex& regex,
                                                          bool acceptAll) {
    return FrontEndText::rewritingMatches(std::string(text), regex,
                                          [acceptAll](const MatchGroups& g) -> std::optional<std::string> {
                                              if (g.size() < 4) return std::nullopt;
                                              const auto words = romanWords(g[2], acceptAll);
                                              if (!words) return std::nullopt;
                                              // The prefix (group 1) and the closer (group 3) are
                                              // kept; only the numeral is replaced.
                                              return std::string(g[1]) + *words + std::string(g[3]);
                                          });
}

std::string EnglishTextNormalizer::normalizeNumbers(std::string_view text) {
    const NumberPatterns& p = numberPatterns();
    std::string out(text);
    // Order matters. Clock times go first so their digits are not taken as cardinals, and years
    // come before the cardinal pass so "1984" reads as a year. Words hold no digits, so a later
    // pass never matches an earlier rewrite.
    out = FrontEndText::rewritingMatches(std::move(out), p.clockTime, clockTime);
    out = FrontEndText::rewritingMatches(std::move(out), p.decade, decade);
    out = FrontEndText::rewritingMatches(std::move(out), p.decimal, decimal);
    out = FrontEndText::rewritingMatches(std::move(out), p.ordinal, ordinal);
    out = FrontEndText::rewritingMatches(std::move(out), p.leadingZero, leadingZero);
    out = FrontEndText::rewritingMatches(std::move(out), p.year, year);
    out = FrontEndText::rewritingMatches(std::move(out), p.cardinal, cardinal);
    return out;
}

std::string EnglishTextNormalizer::normalize(std::string_view text) {
    const std::size_t candidates = romanNumeralCandidates(text).size();
    if (candidates == 0) return normalizeNumbers(text);
    // One lone candidate may well be a letter ("(x)", "I."), so only the cautious tests apply to it;
    // several numerals together are taken for a list.
    const bool acceptAll = candidates != 1;
    // The list pass runs on the parenthesised pass's output, where a rewritten "(four)" no longer
    // matches.
    const std::string parenthesized =
        expandParenthesizedRomanNumerals(text, parenthesizedRomanNumeralRegex(), acceptAll);
    return normalizeNumbers(expandRomanListMarkers(parenthesized, romanListMarkerRegex(), acceptAll));
}

}  // namespace sonaric
