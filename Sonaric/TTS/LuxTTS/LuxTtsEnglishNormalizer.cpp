/*
 * Rewrites English text in fixed stages. First, wide and curly punctuation becomes ASCII and each
 * ellipsis form becomes one ellipsis character. Then whole-word abbreviations are expanded, then
 * eight regular-expression passes rewrite numbers. Each stage rewrites the whole text and hands it
 * on, so a later pass sees what an earlier one wrote: commas inside digit runs are gone before
 * money, fractions and decimals are matched, and the digits those passes leave are spelled out by
 * the last pass through spokenNumber. The abbreviation rules and number passes are compiled once,
 * on first use, into function-local statics, and writtenWords reads the same word tables.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace {

// The patterns are constants; should the engine reject one, that is a programming error.
platform::Regex compiled(std::string_view pattern, unsigned options = platform::Regex::none) {
    // Any exception the regex engine throws becomes a std::logic_error naming the pattern, so a
    // bad constant fails on first use of the tables rather than being handled as input.
    try {
        return platform::Regex(pattern, options);
    } catch (const std::exception& error) {
        throw std::logic_error("Sonaric/LuxTtsEnglishNormalizer: invalid pattern " + std::string(pattern) + ": " +
                               error.what());
    }
}

// A base-10 value that fits a signed 64-bit integer; nothing for an empty, unreadable or too large text.
std::optional<std::int64_t> readInteger(std::string_view text) {
    std::int64_t value = 0;
    // from_chars takes an optional leading minus but no plus or spaces; end must reach the text's
    // end, so "12a" gives nothing, and a value outside 64 bits sets error to result_out_of_range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Used to drop thousands separators: "1,234,567" → "1234567".
std::string removingCharacter(std::string_view text, char removed) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != removed) out.push_back(c);
    return out;
}

struct Abbreviation {
    platform::Regex pattern;
    std::string_view expansion;
};

// Lowercase keys; each becomes a case-insensitive whole-word pattern, so "Dr" and "DR" both become
// "doctor", while "drs" is matched only by its own row because no word boundary lies inside it. A
// trailing period stays: "Mr." → "mister.".
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> abbreviationTable{{
    {"mrs", "misess"},   {"mr", "mister"},    {"dr", "doctor"},     {"st", "saint"},
    {"co", "company"},   {"jr", "junior"},    {"maj", "major"},     {"gen", "general"},
    {"drs", "doctors"},  {"rev", "reverend"}, {"lt", "lieutenant"}, {"hon", "honorable"},
    {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},   {"ltd", "limited"},
    {"col", "colonel"},  {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

// Built once in table order and applied in that order by normalize; each expansion views a
// constexpr table entry, which lives for the whole program.
const std::vector<Abbreviation>& abbreviations() {
    static const std::vector<Abbreviation> rules = [] {
        const auto& table = abbreviationTable;
        std::vector<Abbreviation> built;
        built.reserve(table.size());
        for (const auto& [abbreviation, expansion] : table)
            built.push_back(
                {compiled("\\b" + std::string(abbreviation) + "\\b", platform::Regex::caseInsensitive), expansion});
        return built;
    }();
    return rules;
}

using Replacement = std::string (*)(const platform::Regex::Match&);

struct NumberPass {
    platform::Regex pattern;
    Replacement replacement;
};

const std::vector<NumberPass>& numberPasses() {
    using Match = platform::Regex::Match;
    using N = LuxTtsEnglishNormalizer;
    static const std::vector<NumberPass> passes = [] {
        std::vector<NumberPass> built;
        // Removes commas from a run of three or more characters with a digit at each end: "1,234"
        // → "1234". A run with no comma matches too and comes back unchanged.
        built.push_back({compiled(R"(([0-9][0-9\,]+[0-9]))"),
                         [](const Match& m) { return removingCharacter(m.groupOrEmpty(1), ','); }});
        // "£12" → "12 pounds"; the digits are spelled later by the last pass.
        built.push_back({compiled(R"(£([0-9\,]*[0-9]+))"),
                         [](const Match& m) { return std::string(m.groupOrEmpty(1)) + " pounds"; }});
        // "$3.50" → dollarAmount("3.50") → " 3 dollars, 50 cents ", and the last pass then spells
        // 3 and 50.
        built.push_back(
            {compiled(R"(\$([0-9\.\,]*[0-9]+))"), [](const Match& m) { return N::dollarAmount(m.groupOrEmpty(1)); }});
        // "3/4" → fractionWords(3, 4); value_or supplies 0 for a numerator and 1 for a denominator
        // that does not fit 64 bits.
        built.push_back({compiled(R"(([0-9]+)/([0-9]+))"), [](const Match& m) {
                             return N::fractionWords(readInteger(m.groupOrEmpty(1)).value_or(0),
                                                     readInteger(m.groupOrEmpty(2)).value_or(1));
                         }});
        // "3.14" → "3 point 14", leaving both digit runs for the last pass. Because this runs
        // before the percent pass, "2.5%" becomes "2 point 5%" and the percent pass then sees only
        // "5%".
        built.push_back({compiled(R"(([0-9]+\.[0-9]+))"), [](const Match& m) {
                             return StringUtils::replacingAll(std::string(m.groupOrEmpty(1)), ".", " point ");
                         }});
        // "50%" → "50 percent".
        built.push_back({compiled(R"(([0-9\.\,]*[0-9]+%))"), [](const Match& m) {
                             return StringUtils::replacingAll(std::string(m.groupOrEmpty(1)), "%", " percent");
                         }});
        // "21st" → " twenty-first "; ordinalNumber reads only the leading digits, so the suffix
        // letters are not checked against the number.
        built.push_back({compiled(R"([0-9]+(st|nd|rd|th))"),
                         [](const Match& m) { return " " + N::ordinalNumber(m.text()) + " "; }});
        // Every digit run still left goes through spokenNumber, so four-digit years come out in
        // pairs.
        built.push_back(
            {compiled(R"([0-9]+)"), [](const Match& m) { return N::spokenNumber(readInteger(m.text()).value_or(0)); }});
        return built;
    }();
    return passes;
}

// Index n gives the word for n below 20; cardinalWords also uses it for the hundreds digit, 1 to
// 9.
constexpr std::array<std::string_view, 20> smallWords{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The two empty slots are not reached by cardinalWords, which handles n
// below 20 first, and writtenWords skips them.
constexpr std::array<std::string_view, 10> tensWords{"",      "",      "twenty",  "thirty", "forty",
                                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
// Largest first, so cardinalWords peels off the groups in descending order.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 4> scaleWords{{
    {1'000'000'000'000, "trillion"},
    {1'000'000'000, "billion"},
    {1'000'000, "million"},
    {1'000, "thousand"},
}};
// The words the number passes write besides cardinals and ordinals: years ("nineteen oh five"),
// decimals, percentages, money and the fractions with names of their own.
constexpr std::array<std::string_view, 12> unitWords{"oh",      "point", "percent", "pounds",  "dollar",  "dollars",
                                                     "cent",    "cents", "half",    "halves",  "quarter", "quarters"};

}  // namespace

// The punctuation table is applied in its order, so every three-dot form is already one ellipsis
// character before any number pass runs.
std::string LuxTtsEnglishNormalizer::normalize(std::string_view input) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> punctuation{{
        {"\uFF0C", ","},
        {"\u3002", "."},
        {"\uFF01", "!"},
        {"\uFF1F", "?"},
        {"\uFF1B", ";"},
        {"\uFF1A", ":"},
        {"\u3001", ","},
        {"\u2018", "'"},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2019", "'"},
        {"\u22EF", "\u2026"},
        {"\u00B7\u00B7\u00B7", "\u2026"},
        {"\u30FB\u30FB\u30FB", "\u2026"},
        {"...", "\u2026"},
    }};
    std::string text(input);
    for (const auto& [from, to] : punctuation) text = StringUtils::replacingAll(std::move(text), from, to);
    for (const Abbreviation& rule : abbreviations()) {
        const std::string_view expansion = rule.expansion;
        // Each abbreviation rewrites the whole text in turn; the match is ignored because the
        // expansion is fixed.
        text = rule.pattern.replacingMatches(
            text, [expansion](const platform::Regex::Match&) { return std::string(expansion); });
    }
    return normalizeNumbers(text);
}

// The eight passes run in order, each over the whole text left by the one before.
std::string LuxTtsEnglishNormalizer::normalizeNumbers(std::string_view input) {
    std::string text(input);
    for (const NumberPass& pass : numberPasses()) {
        const Replacement replacement = pass.replacement;
        text = pass.pattern.replacingMatches(text,
                                             [replacement](const platform::Regex::Match& m) { return replacement(m); });
    }
    return text;
}

// Recursive. Below 20 the value comes from the table; below 100 it is the tens word plus a
// hyphenated unit ("forty-two"); below 1000 it is "<digit> hundred" plus the rest. Larger values
// peel off trillions down to thousands, each group spelled recursively and joined with ", ". So
// 1050 → "one thousand, fifty" and 2000000 → "two million". No "and" is inserted.
std::string LuxTtsEnglishNormalizer::cardinalWords(std::int64_t n) {
    if (n < 0) n = 0;  // callers pass only values read from digit runs
    if (n < 20) return std::string(smallWords[static_cast<std::size_t>(n)]);
    if (n < 100) {
        std::string words(tensWords[static_cast<std::size_t>(n / 10)]);
        if (n % 10 != 0) words += "-" + std::string(smallWords[static_cast<std::size_t>(n % 10)]);
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(smallWords[static_cast<std::size_t>(n / 100)]) + " hundred";
        if (n % 100 != 0) words += " " + cardinalWords(n % 100);
        return words;
    }
    std::string words;
    const auto emit = [&words](const std::string& group) {
        if (!words.empty()) words += ", ";
        words += group;
    };
    for (const auto& [scale, name] : scaleWords) {
        if (n >= scale) {
            emit(cardinalWords(n / scale) + " " + std::string(name));
            n %= scale;
        }
    }
    if (n > 0) emit(cardinalWords(n));
    return words;
}

// Outside 1001–2999 this gives the plain cardinal; 2000–2009 say "two thousand" and the unit. The
// rest split into hundreds and the last two digits: 1905 → " nineteen oh five ", 1900 → " nineteen
// hundred ", 2015 → " twenty fifteen ", 2005 → " two thousand five ". The padding keeps the words
// apart from adjoining text.
std::string LuxTtsEnglishNormalizer::spokenNumber(std::int64_t n) {
    if (n < 1001 || n > 2999) return " " + cardinalWords(n) + " ";
    if (n == 2000) return " two thousand ";
    if (n >= 2001 && n <= 2009) return " two thousand " + cardinalWords(n % 100) + " ";
    const std::int64_t high = n / 100;
    const std::int64_t low = n % 100;
    if (low == 0) return " " + cardinalWords(high) + " hundred ";
    if (low <= 9) return " " + cardinalWords(high) + " oh " + cardinalWords(low) + " ";
    return " " + cardinalWords(high) + " " + cardinalWords(low) + " ";
}

// Only the word after the last space or hyphen changes. A listed irregular word is swapped, a
// final "y" becomes "ieth" ("twenty" → "twentieth"), and anything else gains "th" ("seven" →
// "seventh", "one hundred" → "one hundredth"). An empty text gives "th".
std::string LuxTtsEnglishNormalizer::ordinalize(std::string_view words) {
    const std::size_t separator = words.find_last_of(" -");
    const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view head = words.substr(0, start);
    const std::string_view last = words.substr(start);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> irregular{{
        {"one", "first"},
        {"two", "second"},
        {"three", "third"},
        {"five", "fifth"},
        {"eight", "eighth"},
        {"nine", "ninth"},
        {"twelve", "twelfth"},
    }};
    for (const auto& [cardinal, ordinal] : irregular)
        if (last == cardinal) return std::string(head) + std::string(ordinal);
    if (!last.empty() && last.back() == 'y')
        return std::string(head) + std::string(last.substr(0, last.size() - 1)) + "ieth";
    return std::string(words) + "th";
}

// A digit run too long for 64 bits comes back exactly as matched, suffix included. The suffix is
// not checked, so "1th" still reads as "first".
std::string LuxTtsEnglishNormalizer::ordinalNumber(std::string_view match) {
    std::size_t digits = 0;
    while (digits < match.size() && match[digits] >= '0' && match[digits] <= '9') ++digits;
    const std::optional<std::int64_t> value = readInteger(match.substr(0, digits));
    if (!value) return std::string(match);
    return ordinalize(cardinalWords(*value));
}

// Splits on every dot. Three or more pieces ("1.2.3") keep the amount as written, followed by "
// dollars ". Otherwise the whole part and the cents part are read as integers, a missing or
// unreadable part counting as 0: "3.50" → " 3 dollars, 50 cents ", "1" → " 1 dollar ", ".99" → "
// 99 cents ", "0.00" → " zero dollars ". The amounts stay digits for the last number pass to
// spell.
std::string LuxTtsEnglishNormalizer::dollarAmount(std::string_view amount) {
    std::vector<std::string_view> pieces;
    std::size_t position = 0;
    while (true) {
        const std::size_t dot = amount.find('.', position);
        pieces.push_back(
            amount.substr(position, dot == std::string_view::npos ? std::string_view::npos : dot - position));
        if (dot == std::string_view::npos) break;
        position = dot + 1;
    }
    if (pieces.size() >= 3) return " " + std::string(amount) + " dollars ";
    const std::int64_t dollars = readInteger(pieces[0]).value_or(0);
    const std::int64_t cents = pieces.size() == 2 && !pieces[1].empty() ? readInteger(pieces[1]).value_or(0) : 0;
    const std::string unit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars != 0 && cents != 0)
        return " " + std::to_string(dollars) + " " + unit + ", " + std::to_string(cents) + " " + centUnit + " ";
    if (dollars != 0) return " " + std::to_string(dollars) + " " + unit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

// Halves and quarters have their own words, with the singular only for numerator 1: 3/4 → " three
// quarters ". Other denominators use ordinalize on the denominator's cardinal, in the singular:
// 1/8 → " one eighth ".
std::string LuxTtsEnglishNormalizer::fractionWords(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2)
        return numerator == 1 ? std::string(" one half ") : " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4)
        return numerator == 1 ? std::string(" one quarter ") : " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

// Collects into a std::set, which sorts and removes duplicates. It takes each space-separated word
// of the expansions ("et cetera" gives two), then each cardinal word below 20, each tens word,
// "hundred" and each scale word together with its ordinalize form ("zero" → "zeroth"), then the
// unit words. Hyphenated forms such as "twenty-one" are not added, only their parts.
std::vector<std::string> LuxTtsEnglishNormalizer::writtenWords() {
    std::set<std::string> words;
    const auto addWords = [&words](std::string_view text) {
        std::size_t start = 0;
        while (start < text.size()) {
            // find gives npos after the last space; min clamps it to the size so the final word is
            // taken and the loop ends. Consecutive spaces give empty pieces, which end > start
            // skips.
            const std::size_t end = std::min(text.find(' ', start), text.size());
            if (end > start) words.emplace(text.substr(start, end - start));
            start = end + 1;
        }
    };
    for (const auto& [abbreviation, expansion] : abbreviationTable) addWords(expansion);
    std::vector<std::string_view> cardinals(smallWords.begin(), smallWords.end());
    for (const std::string_view tens : tensWords)
        if (!tens.empty()) cardinals.push_back(tens);
    cardinals.push_back("hundred");
    for (const auto& [scale, name] : scaleWords) cardinals.push_back(name);
    for (const std::string_view cardinal : cardinals) {
        words.emplace(cardinal);
        words.insert(ordinalize(cardinal));
    }
    for (const std::string_view unit : unitWords) words.emplace(unit);
    return {words.begin(), words.end()};
}

}  // namespace sonaric
