/*
 * Writes out the numbers in French or Spanish text as words. `verbalizeRomanceNumbers` scans the
 * text with a per-language regular expression compiled once into a static and passes each match to
 * `verbalizeNumberToken`. That function splits off a trailing percent sign, decides whether a
 * point is a decimal mark or a group separator, drops the separators, and builds the words with
 * recursive helpers over constant tables. A token whose integer part does not read as digits is
 * spelled out character by character, and a pattern that fails to compile leaves the text as it
 * was.
 */
#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"

#include <array>
#include <optional>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"

namespace sonaric {

namespace {

// Indexed by value from 0 to 29, because Spanish writes 21 to 29 as single words; for example
// index 21 is "veintiún".
constexpr std::array<std::string_view, 30> spanishSmallNumbers{
    "cero",         "un",          "dos",        "tres",        "cuatro",     "cinco",      "seis",      "siete",
    "ocho",         "nueve",       "diez",       "once",        "doce",       "trece",      "catorce",   "quince",
    "dieciséis",    "diecisiete",  "dieciocho",  "diecinueve",  "veinte",     "veintiún",   "veintidós", "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
// Indexed by the tens digit; entries 0 to 2 stay empty because values below 30 come from the
// small-number table.
constexpr std::array<std::string_view, 10> spanishTens{"",          "",        "",        "treinta", "cuarenta",
                                                       "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
// Indexed by the hundreds digit; exactly 100 is handled separately as "cien".
constexpr std::array<std::string_view, 10> spanishHundreds{
    "",           "ciento",      "doscientos",  "trescientos", "cuatrocientos",
    "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};
// The values 0 to 19; the numbers 70 to 79 and 90 to 99 reuse entries 10 to 19.
constexpr std::array<std::string_view, 20> frenchSmallNumbers{
    "zéro", "un",   "deux",  "trois",  "quatre",   "cinq",   "six",   "sept",     "huit",     "neuf",
    "dix",  "onze", "douze", "treize", "quatorze", "quinze", "seize", "dix-sept", "dix-huit", "dix-neuf"};
// Tens only go up to 60; 70 to 99 are built from "soixante" and "quatre-vingt".
constexpr std::array<std::string_view, 7> frenchTens{"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

// Pattern text: the "\u" escapes are read by the regular-expression engine, not the compiler.
constexpr std::string_view spanishSeparatorClass = "[.]";
// A point, a no-break space, a narrow no-break space or an ordinary space.
constexpr std::string_view frenchSeparatorClass = "[.\\u00A0\\u202F ]";

std::string numberPattern(bool french) {
    const std::string separators(french ? frenchSeparatorClass : spanishSeparatorClass);
    const std::string percent = french ? "(?:[\\u00A0\\u202F ]?%)?" : "%?";
    // The grouped alternative comes first, so "1.234,5" matches whole; the plain one takes a
    // single comma or point decimal. For French, a space of any of the three kinds may stand
    // before the percent sign.
    return "\\d{1,3}(?:" + separators + "\\d{3})+(?:,\\d+)?" + percent + "|\\d+(?:[,.]\\d+)?" + percent;
}

std::string groupedIntegerPattern(std::string_view separatorClass) {
    // The anchors require the whole text to be grouped: "1.234" matches, but "1.23" does not, so
    // its point is read as a decimal mark.
    return "^\\d{1,3}(" + std::string(separatorClass) + "\\d{3})+$";
}

// A pattern that does not compile gives nothing; the callers then leave the text as it is.
std::optional<platform::Regex> compiled(const std::string& pattern) {
    try {
        // A compile error surfaces as an exception from the constructor and is turned into
        // nullopt.
        return platform::Regex(pattern);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const std::optional<platform::Regex>& numberRegex(bool french) {
    // Each static is compiled once, on the first call for either language.
    static const std::optional<platform::Regex> spanish = compiled(numberPattern(false));
    static const std::optional<platform::Regex> frenchRegex = compiled(numberPattern(true));
    return french ? frenchRegex : spanish;
}

bool isGroupedInteger(std::string_view text, std::string_view separatorClass) {
    static const std::optional<platform::Regex> spanish = compiled(groupedIntegerPattern(spanishSeparatorClass));
    static const std::optional<platform::Regex> french = compiled(groupedIntegerPattern(frenchSeparatorClass));
    // Any other separator class is compiled afresh on every call and is not cached.
    std::optional<platform::Regex> other;
    const std::optional<platform::Regex>* regex = &other;
    if (separatorClass == spanishSeparatorClass) {
        regex = &spanish;
    } else if (separatorClass == frenchSeparatorClass) {
        regex = &french;
    } else {
        other = compiled(groupedIntegerPattern(separatorClass));
    }
    // A pattern that failed to compile makes every token read as not grouped.
    return *regex && (*regex)->firstMatch(text).has_value();
}

// Without White_Space scalars at its end (these include the no-break and narrow no-break spaces).
std::string_view trimmingTrailingWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        // This steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the last
        // scalar.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto scalar = platform::Unicode::firstScalar(text.substr(start));
        // An undecodable last scalar ends the trimming as well.
        if (!scalar || !platform::Unicode::isWhiteSpace(*scalar)) break;
        // This removes the whole last scalar, which may be several bytes.
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string spacedCharacters(std::string_view token) {
    std::string out;
    for (std::string_view character : platform::Unicode::characters(token)) {
        if (!out.empty()) out += ' ';
        out += character;
    }
    return out;
}

// ASCII digits only, with an overflow check: other decimal digits do not read as a number here.
std::optional<std::int64_t> asciiInteger(std::string_view digits) {
    // An empty integer part gives nothing, so a token like ",5" is spelled out.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return platform::NumberText::parseInt(digits);
}

std::string numberWords(std::int64_t n, bool french) {
    return french ? frenchNumberWords(n) : spanishNumberWords(n);
}

}  // namespace

std::string spanishBelowThousand(int n) {
    if (n < 0) return {};
    // Larger values are handed on to the full number builder.
    if (n > 999) return spanishNumberWords(n);
    if (n == 100) return "cien";
    std::string out;
    if (n >= 100) out = spanishHundreds[n / 100];
    const int b = n % 100;
    // Zero gives "cero"; exact hundreds such as 200 stop at "doscientos". For 101: "ciento" then
    // b=1, giving "ciento un".
    if (n == 0 || b > 0) {
        if (!out.empty()) out += ' ';
        // For 45: tens[4] plus " y " plus small[5], giving "cuarenta y cinco"; 30 gives only
        // "treinta".
        if (b > 29) {
            out += spanishTens[b / 10];
            if (b % 10 != 0) {
                out += " y ";
                out += spanishSmallNumbers[b % 10];
            }
        } else {
            out += spanishSmallNumbers[b];
        }
    }
    return out;
}

std::string spanishNumberWords(std::int64_t n) {
    if (n < 0) return {};
    if (n < 1000) return spanishBelowThousand(static_cast<int>(n));
    if (n < 1000000) {
        // Values 1000 to 1999 say "mil" alone, so 1500 gives "mil quinientos"; 21000 gives
        // "veintiún mil".
        std::string out = n >= 2000 ? spanishBelowThousand(static_cast<int>(n / 1000)) + " mil" : "mil";
        if (n % 1000 != 0) out += " " + spanishBelowThousand(static_cast<int>(n % 1000));
        return out;
    }
    // For 2,500,000: "dos millones" then " quinientos mil". For 10^9: the recursion on 1000 gives
    // "mil millones".
    std::string out = n >= 2000000 ? spanishNumberWords(n / 1000000) + " millones" : "un millón";
    if (n % 1000000 != 0) out += " " + spanishNumberWords(n % 1000000);
    return out;
}

std::string frenchBelowHundred(int n) {
    if (n < 0) return {};
    if (n > 99) return frenchNumberWords(n);
    // Values 0 to 19 come straight from the table.
    if (n < 20) return std::string(frenchSmallNumbers[n]);
    const int units = n % 10;
    if (n < 70) {
        std::string out(frenchTens[n / 10]);
        // For 21 this gives "vingt et un"; for 41, "quarante et un".
        if (units == 1) return out + " et un";
        if (units != 0) out += "-" + std::string(frenchSmallNumbers[units]);
        return out;
    }
    if (n == 71) return "soixante et onze";
    // The numbers 70 to 79 other than 71 are "soixante-" plus 10 to 19: 70 gives "soixante-dix"
    // and 75 gives "soixante-quinze".
    if (n < 80) return "soixante-" + std::string(frenchSmallNumbers[10 + units]);
    if (n == 80) return "quatre-vingts";
    if (n < 90) return "quatre-vingt-" + std::string(frenchSmallNumbers[units]);
    // The numbers 90 to 99: 90 gives "quatre-vingt-dix" and 91 gives "quatre-vingt-onze".
    return "quatre-vingt-" + std::string(frenchSmallNumbers[10 + units]);
}

std::string frenchBelowThousand(int n) {
    if (n < 0) return {};
    if (n > 999) return frenchNumberWords(n);
    const int b = n % 100;
    std::string out;
    if (n >= 200) {
        // "cents" takes its plural only when nothing follows: 300 gives "trois cents", but 305
        // gives "trois cent cinq".
        out = std::string(frenchSmallNumbers[n / 100]) + (b > 0 ? " cent" : " cents");
    } else if (n >= 100) {
        // The numbers 100 to 199 start with "cent" without "un".
        out = "cent";
    }
    if (n == 0 || b > 0) {
        if (!out.empty()) out += ' ';
        out += frenchBelowHundred(b);
    }
    return out;
}

std::string frenchNumberWords(std::int64_t n) {
    if (n < 0) return {};
    if (n < 1000) return frenchBelowThousand(static_cast<int>(n));
    if (n < 1000000) {
        // "mille" never takes a plural: 2000 gives "deux mille".
        std::string out = n >= 2000 ? frenchBelowThousand(static_cast<int>(n / 1000)) + " mille" : "mille";
        const int rest = static_cast<int>(n % 1000);
        if (rest == 0) return out;
        // Only 1001 takes "et": it gives "mille et un", while 2001 gives "deux mille un".
        if (n < 2000 && rest == 1) return out + " et un";
        return out + " " + frenchBelowThousand(rest);
    }
    constexpr std::int64_t million = 1000000, milliard = 1000000000;
    // Below 10^9 the unit is the million; from 10^9 on it is the milliard.
    const bool millions = n < milliard;
    const std::int64_t unit = millions ? million : milliard;
    // For 3,000,000: "trois millions"; for 1,200,000: "un million" then " deux cent mille".
    std::string out = n >= 2 * unit ? frenchNumberWords(n / unit) + (millions ? " millions" : " milliards")
                                    : (millions ? "un million" : "un milliard");
    if (n % unit != 0) out += " " + frenchNumberWords(n % unit);
    return out;
}

std::string verbalizeNumberToken(std::string_view token, bool french, std::string_view separatorClass) {
    std::string_view body = token;
    const bool percentage = !body.empty() && body.back() == '%';
    // The percent sign is cut off, and so is any white space before it, as in the French "50 %".
    if (percentage) body = trimmingTrailingWhiteSpace(body.substr(0, body.size() - 1));

    std::string_view integerPart = body, fractionPart;
    // A comma is always the decimal mark. A point is one only when the body is not a grouped
    // integer: "3.5" splits into 3 and 5, while "1.234" stays whole.
    std::size_t separator = body.find(',');
    if (separator == std::string_view::npos && body.find('.') != std::string_view::npos &&
        !isGroupedInteger(body, separatorClass))
        separator = body.find('.');
    if (separator != std::string_view::npos) {
        integerPart = body.substr(0, separator);
        fractionPart = body.substr(separator + 1);
    }

    // The group separators are no numbers and drop out; a digit of another script stays and then
    // does not read, so the token is read out character by character.
    const std::optional<std::int64_t> n = asciiInteger(FrontEndText::numericCharacters(integerPart));
    // Integers of 10^12 or more are spelled out character by character, like unreadable ones.
    if (!n || *n >= 1000000000000) return spacedCharacters(token);

    std::string words = numberWords(*n, french);
    if (!fractionPart.empty()) {
        std::string fractionWords;
        // Each leading zero of the fraction is read as a zero, then the rest as one integer:
        // "3,05" gives "tres coma cero cinco" and "2,50" gives "dos coma cincuenta".
        std::size_t zeros = 0;
        while (zeros < fractionPart.size() && fractionPart[zeros] == '0') ++zeros;
        for (std::size_t i = 0; i < zeros; ++i) {
            if (!fractionWords.empty()) fractionWords += ' ';
            fractionWords += french ? "zéro" : "cero";
        }
        // An all-zero fraction such as "2,00" leaves nothing here and reads as "dos coma cero
        // cero".
        if (const auto rest = asciiInteger(fractionPart.substr(zeros))) {
            if (!fractionWords.empty()) fractionWords += ' ';
            fractionWords += numberWords(*rest, french);
        }
        words += french ? " virgule " : " coma ";
        words += fractionWords;
    }
    // The percent words come after any fraction, as in "cinco coma cinco por ciento".
    if (percentage) words += french ? " pour cent" : " por ciento";
    return words;
}

std::string verbalizeRomanceNumbers(std::string_view text, bool french) {
    const std::optional<platform::Regex>& regex = numberRegex(french);
    // Without a compiled pattern the text is returned unchanged.
    if (!regex) return std::string(text);
    const std::string_view separatorClass = french ? frenchSeparatorClass : spanishSeparatorClass;
    return FrontEndText::rewritingMatches(std::string(text), *regex,
                                          [&](const FrontEndText::MatchGroups& groups) -> std::optional<std::string> {
                                              // groups[0] is the whole match, and the returned
                                              // words replace it.
                                              return verbalizeNumberToken(groups[0], french, separatorClass);
                                          });
}

}  // namespace sonaric
