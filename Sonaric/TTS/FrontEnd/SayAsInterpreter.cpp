/*
 * Turns the content of an SSML say-as element into English words. interpret lowercases and trims
 * the interpret-as value, then chooses a reader: characters spaced apart, cardinals, ordinals and
 * years through one shared spell-out formatter, digits by name, dates by a format string, clock
 * times and durations, and fractions. A date, time, fraction, cardinal, ordinal or year that
 * cannot be read falls back to the text; a digit reading of text without digits gives an empty
 * string. The patterns and the formatter are function-local statics built on first use.
 */
#include "Sonaric/TTS/FrontEnd/SayAsInterpreter.hpp"

#include <array>

#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/SpellOutFormatter.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"

namespace sonaric {

namespace {

using FrontEndText::readInteger;
using FrontEndText::trimmingBlanks;

constexpr const char* sayAsOwner = "Sonaric/SayAsInterpreter";

constexpr std::array<std::string_view, 12> monthNames{"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

// Ordinals 1 to 19 come straight from this table; larger ones are built from the spelled cardinal.
constexpr std::array<std::string_view, 19> ordinalTable{
    "first",     "second",    "third",       "fourth",     "fifth",     "sixth",      "seventh",
    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth", "fourteenth",
    "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

constexpr std::array<std::string_view, 10> digitNames{"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};

const platform::SpellOutFormatter& spellOut() {
    // A fixed locale, so the words are English whatever the user's settings.
    static const platform::SpellOutFormatter formatter("en_US_POSIX");
    return formatter;
}

const platform::Regex& dateNumberPattern() {
    // Each run of digits is one field, whatever separates the runs.
    static const platform::Regex pattern = FrontEndText::compileConstantPattern(sayAsOwner, R"(\d+)");
    return pattern;
}

const platform::Regex& durationMinutesPattern() {
    // A number followed by an apostrophe gives minutes, one followed by a double quote seconds.
    static const platform::Regex pattern = FrontEndText::compileConstantPattern(sayAsOwner, R"((\d+)')");
    return pattern;
}

const platform::Regex& durationSecondsPattern() {
    static const platform::Regex pattern = FrontEndText::compileConstantPattern(sayAsOwner, R"((\d+)\")");
    return pattern;
}

std::string decimal(std::int64_t n) {
    return std::to_string(n);
}

// cardinal() of an integer's decimal digits.
std::string cardinalOf(std::int64_t n) {
    return SayAsInterpreter::cardinal(decimal(n));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string joinedBySpaces(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) out.push_back(' ');
        out += words[k];
    }
    return out;
}

// One grapheme cluster per word: "ab" reads "a b".
std::string characterWords(std::string_view text) {
    std::string out;
    bool first = true;
    for (std::string_view character : platform::Unicode::characters(text)) {
        if (!first) out.push_back(' ');
        out.append(character);
        first = false;
    }
    return out;
}

std::optional<std::string_view> monthName(std::int64_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return monthNames[static_cast<std::size_t>(month - 1)];
}

std::optional<std::string> dateWords(std::string_view text, std::optional<std::string_view> format) {
    std::vector<std::int64_t> numbers;
    // Numbers are taken in order of appearance, so "a1b22c333" gives 1, 22 and 333.
    for (const auto& match : dateNumberPattern().matches(text))
        if (auto n = readInteger(match.text())) numbers.push_back(*n);
    if (numbers.empty()) return std::nullopt;
    // No format means month, day, year; the format is compared lowercased, and any unknown value
    // also means month, day, year.
    const std::string fmt = format ? platform::Unicode::lowercased(*format) : std::string("mdy");

    enum class Field { month, day, year };
    std::vector<Field> fields;
    if (fmt == "dmy")
        fields = {Field::day, Field::month, Field::year};
    else if (fmt == "ymd")
        fields = {Field::year, Field::month, Field::day};
    else if (fmt == "md")
        fields = {Field::month, Field::day};
    else if (fmt == "dm")
        fields = {Field::day, Field::month};
    else if (fmt == "y")
        fields = {Field::year};
    else if (fmt == "m")
        fields = {Field::month};
    else if (fmt == "d")
        fields = {Field::day};
    else
        fields = {Field::month, Field::day, Field::year};  // "mdy" and every unknown format
    // Too few numbers for the format gives no reading; extra numbers are ignored.
    if (numbers.size() < fields.size()) return std::nullopt;

    std::vector<std::string> words;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::int64_t value = numbers[k];
        switch (fields[k]) {
            case Field::month: {
                const auto name = monthName(value);
                // A month outside 1 to 12 makes the whole text unreadable as a date.
                if (!name) return std::nullopt;
                words.emplace_back(*name);
                break;
            }
            case Field::day:
                words.push_back(SayAsInterpreter::ordinalWords(value));
                break;
            case Field::year:
                words.push_back(SayAsInterpreter::yearWords(value));
                break;
        }
    }
    std::string joined = joinedBySpaces(words);
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::int64_t durationPart(const platform::Regex& pattern, std::string_view text) {
    const auto match = pattern.firstMatch(text);
    // A missing or unreadable part counts as zero.
    if (!match) return 0;
    return readInteger(match->groupOrEmpty(1)).value_or(0);
}

std::optional<std::string> timeWords(std::string_view text) {
    // Any apostrophe or double quote selects the duration reading: 2'30" gives "two minutes thirty
    // seconds".
    if (text.find_first_of("'\"") != std::string_view::npos) {
        const std::int64_t minutes = durationPart(durationMinutesPattern(), text);
        const std::int64_t seconds = durationPart(durationSecondsPattern(), text);
        std::vector<std::string> parts;
        if (minutes >= 1) parts.push_back(cardinalOf(minutes) + (minutes == 1 ? " minute" : " minutes"));
        if (seconds >= 1) parts.push_back(cardinalOf(seconds) + (seconds == 1 ? " second" : " seconds"));
        if (parts.empty()) return std::nullopt;
        return joinedBySpaces(parts);
    }
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    std::vector<std::int64_t> values;
    // Pieces that don't read as integers are skipped, so the first two readable pieces become
    // hours and minutes.
    for (std::string_view piece : platform::Unicode::split(text, ":"))
        if (auto n = readInteger(trimmingBlanks(piece))) values.push_back(*n);
    if (values.size() < 2) return std::nullopt;
    const std::int64_t hours = values[0];
    const std::int64_t minutes = values[1];
    // 7:05 reads "seven oh five", 7:30 "seven thirty" and 7:00 "seven o'clock".
    if (minutes >= 1 && minutes <= 9) return cardinalOf(hours) + " oh " + cardinalOf(minutes);
    if (minutes != 0) return cardinalOf(hours) + " " + cardinalOf(minutes);
    return cardinalOf(hours) + " o'clock";
}

std::optional<std::string> simpleFraction(std::string_view text) {
    const auto pieces = platform::Unicode::split(text, "/");
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = readInteger(trimmingBlanks(pieces[0]));
    const auto denominator = readInteger(trimmingBlanks(pieces[1]));
    // The denominator must be positive; the numerator may be zero or negative.
    if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
    const std::int64_t a = *numerator;
    const std::int64_t b = *denominator;
    // Halves and quarters have their own words: 3/4 reads "three quarters" and 1/2 "one half".
    // Other denominators use the ordinal, so 3/8 reads "three eighths" and 1/3 "one third".
    if (b == 2 || b == 4) {
        const bool half = b == 2;
        if (a == 1) return std::string(half ? "one half" : "one quarter");
        return cardinalOf(a) + (half ? " halves" : " quarters");
    }
    std::string words = cardinalOf(a) + " " + SayAsInterpreter::ordinalWords(b);
    if (a != 1) words += "s";
    return words;
}

std::optional<std::string> fractionWords(std::string_view text) {
    // A plus joins a whole number to its fraction like a space: "1+1/2" and "1 1/2" both read "one
    // and one half".
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto pieces = platform::Unicode::split(spaced, " ");
    if (pieces.size() == 2) {
        const auto whole = readInteger(pieces[0]);
        if (whole) {
            if (auto fraction = simpleFraction(pieces[1])) return cardinalOf(*whole) + " and " + *fraction;
        }
    }
    // Anything else, including a first piece that isn't an integer, is read as a plain fraction.
    return simpleFraction(text);
}

}  // namespace

std::string SayAsInterpreter::cardinal(std::string_view text) {
    std::string kept;
    // Only digits and minus signs are kept, so "1,234" reads as 1234; non-ASCII text keeps any
    // numeric character as well.
    if (platform::utf8::isASCII(text)) {
        for (char c : text)
            if ((c >= '0' && c <= '9') || c == '-') kept.push_back(c);
    } else {
        for (std::string_view character : platform::Unicode::characters(text))
            if (character == "-" || platform::Unicode::isNumber(character)) kept.append(character);
    }
    if (!kept.empty()) {
        if (const auto n = readInteger(kept)) {
            if (auto words = spellOut().string(*n)) return std::move(*words);
        }
    }
    // No digits, no integer, or no spelled form gives the text back unchanged.
    return std::string(text);
}

std::string SayAsInterpreter::ordinalWords(std::int64_t n) {
    // Beyond the table, a spelled form ending in "one" with last digit 1 becomes "first", so
    // "twenty-one" turns into "twenty-first", and "forty" turns into "fortieth".
    if (n >= 1 && n <= 19) return std::string(ordinalTable[static_cast<std::size_t>(n - 1)]);
    std::optional<std::string> spelled = spellOut().string(n);
    if (!spelled) return decimal(n) + "th";
    std::string words = std::move(*spelled);
    // For 11 to 13 the last word is swapped whole: "one hundred twelve" keeps "one hundred " and
    // gains "twelfth"; with no space the whole word is replaced.
    const std::int64_t lastTwo = n % 100;
    if (lastTwo >= 11 && lastTwo <= 13) {
        const std::size_t space = words.rfind(' ');
        words.erase(space == std::string::npos ? 0 : space + 1);
        words += lastTwo == 11 ? "eleventh" : lastTwo == 12 ? "twelfth" : "thirteenth";
        return words;
    }
    struct Ending {
        std::int64_t digit;
        std::string_view cardinal;
        std::string_view ordinal;
    };
    static constexpr std::array<Ending, 7> endings{{{0, "y", "ieth"},
                                                    {1, "one", "first"},
                                                    {2, "two", "second"},
                                                    {3, "three", "third"},
                                                    {5, "five", "fifth"},
                                                    {8, "eight", "eighth"},
                                                    {9, "nine", "ninth"}}};
    const std::int64_t lastDigit = n % 10;
    for (const auto& ending : endings) {
        // The suffix must belong to the last digit, so an ending is replaced only when both the
        // digit and the spelled word agree.
        if (ending.digit != lastDigit || !endsWith(words, ending.cardinal)) continue;
        words.erase(words.size() - ending.cardinal.size());
        words += ending.ordinal;
        return words;
    }
    // Last digits 4, 6 and 7, and words whose ending did not match, just take "th".
    words += "th";
    return words;
}

std::string SayAsInterpreter::yearWords(std::int64_t n) {
    // Outside 1000 to 9999 a year is read as a plain cardinal.
    if (n < 1000 || n > 9999) return cardinalOf(n);
    const std::int64_t hi = n / 100;
    const std::int64_t lo = n % 100;
    // Numbers ending in 00 are read as hundreds, as in 1900 "nineteen hundred", except 2000, which
    // reads "two thousand"; 2005 reads "two thousand five", 1950 "nineteen fifty" and 1905
    // "nineteen oh five".
    if (lo == 0) return n == 2000 ? std::string("two thousand") : cardinalOf(hi) + " hundred";
    if (n >= 2001 && n <= 2009) return "two thousand " + cardinalOf(lo);
    if (lo >= 10) return cardinalOf(hi) + " " + cardinalOf(lo);
    return cardinalOf(hi) + " oh " + cardinalOf(lo);
}

std::string SayAsInterpreter::digitWords(std::string_view text) {
    std::string out;
    auto append = [&](char digit) {
        if (!out.empty()) out.push_back(' ');
        // Called only with '0' to '9', so the index stays within the table.
        out += digitNames[static_cast<std::size_t>(digit - '0')];
    };
    if (platform::utf8::isASCII(text)) {
        // Every ASCII character is one byte, apart from "\r\n", which is no digit either.
        for (char c : text)
            if (c >= '0' && c <= '9') append(c);
        return out;
    }
    // Only single-byte ASCII digits are named; other numeric characters are skipped.
    for (std::string_view character : platform::Unicode::characters(text))
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') append(character[0]);
    return out;
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    // Lowercased, then trimmed, so " Cardinal " selects the cardinal reader.
    const std::string lowered = platform::Unicode::lowercased(interpretAs);
    const std::string_view key = trimmingBlanks(lowered);
    const std::string_view text = trimmingBlanks(content);

    if (key == "characters" || key == "spell-out") return characterWords(text);
    if (key == "cardinal" || key == "number") return cardinal(text);
    if (key == "ordinal" || key == "year") {
        // Both read one integer from the content's numeric characters; without one, ordinal
        // returns the trimmed text but year returns the untrimmed content.
        const auto n = readInteger(FrontEndText::numericCharacters(text));
        if (key == "ordinal") return n ? ordinalWords(*n) : std::string(text);
        return n ? yearWords(*n) : std::string(content);
    }
    if (key == "digits") return digitWords(text);
    if (key == "telephone") return digitWords(FrontEndText::numericCharacters(text));
    if (key == "date") return dateWords(text, format).value_or(std::string(text));
    if (key == "time") return timeWords(text).value_or(std::string(text));
    if (key == "fraction") return fractionWords(text).value_or(std::string(text));
    // An unknown interpret-as value keeps the content exactly as written, blanks included.
    return std::string(content);
}

}  // namespace sonaric
