/*
 * Rewrites digit expressions in Mandarin text as Chinese number words. normalize() runs a fixed
 * list of regex passes in order: full dates, year–month, dash or slash dates, years, clock times,
 * currencies, percentages, fractions, decimals and finally bare integers. Each pass rewrites every
 * match over the previous pass's output, so the specific patterns have spelled out their digits
 * before the general ones run. The spell helpers either turn a parsed integer into grouped
 * numerals (千, 百 and 十 inside groups of four digits, 万, 亿 and 兆 between groups) or read digits one
 * by one.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::MandarinNumberNormalizer {

namespace {

constexpr std::array<std::string_view, 10> kDigitWords{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// The unit of each four-digit group, counted from the right; 兆 stands for 10^12.
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

// Reads digits one at a time: "2024" gives 二零二四 and "-1.5" gives 负一点五. Any scalar other than a
// digit, "-" or "." adds nothing.
std::string spellDigits(std::string_view text) {
    std::string out;
    // Scalar by scalar: every text read here is a run of \d matches, "." and "-", none of which
    // combines with a neighbour into one character.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::utf8::decode(text, i);
        if (const auto digit = platform::Unicode::decimalDigitValue(scalar))
            out += kDigitWords[static_cast<std::size_t>(*digit)];
        else if (scalar == U'-')
            out += "负";
        else if (scalar == U'.')
            out += "点";
    }
    return out;
}

// Spells one group of 0–9999. For example, 1205 gives 一千二百零五 and 1025 gives 一千零二十五. When `leading`
// is true, 10–19 drop the 一 before 十, so 15 is 十五 at the start but 一十五 after a higher group.
std::string spellGroup(int n, bool leading) {
    std::string out;
    if (n == 0) return out;
    const int k = n / 1000, h = n / 100 % 10, t = n / 10 % 10, o = n % 10;
    if (n >= 1000) out += std::string(kDigitWords[k]) + "千";
    if (h > 0) out += std::string(kDigitWords[h]) + "百";
    if (t > 0) {
        if (n >= 1000 && h == 0) out += "零";
        if (n >= 10 && n <= 19 && leading)
            out += "十";
        else
            out += std::string(kDigitWords[t]) + "十";
    }
    if (o > 0) {
        if (t == 0 && n >= 100) out += "零";
        out += kDigitWords[o];
    }
    return out;
}

// The magnitude is unsigned so that the most negative 64-bit value, whose negation does not fit,
// reads like every other negative number: 负 and the digits of its magnitude.
std::string spellMagnitude(std::uint64_t n) {
    if (n == 0) return std::string(kDigitWords[0]);
    // From 10^16 upward the four groups up to 兆 are not enough, so the number is read digit by
    // digit.
    if (n >= 10'000'000'000'000'000ull) return spellDigits(std::to_string(n));
    std::array<int, 4> groups{};
    // Splits the number into four groups of four digits, least significant first: 120005 gives 5,
    // 12, 0, 0.
    for (std::size_t g = 0; g < 4; ++g, n /= 10000) groups[g] = static_cast<int>(n % 10000);
    std::string out;
    bool written = false;
    // Goes from the highest group down; a group below 1000 that follows a written group gets a 零.
    // For example, 10010 gives 一万, then 零, then 一十: 一万零一十.
    for (std::size_t g = 4; g-- > 0;) {
        if (groups[g] == 0) continue;
        if (written && groups[g] < 1000) out += "零";
        out += spellGroup(groups[g], !written);
        out += kGroupUnits[g];
        written = true;
    }
    return out;
}

std::string spellInteger(std::int64_t n) {
    // Negating in unsigned arithmetic yields the magnitude even for the smallest int64.
    if (n < 0) return "负" + spellMagnitude(0 - static_cast<std::uint64_t>(n));
    return spellMagnitude(static_cast<std::uint64_t>(n));
}

std::string spellNumberText(std::string_view text) {
    const auto value = platform::NumberText::parseInt(text);
    // When parseInt gives no value, the digits are kept exactly as written.
    return value ? spellInteger(*value) : std::string(text);
}

std::string spellDecimalText(std::string_view text) {
    auto spellWhole = [](std::string_view part) {
        const auto value = platform::NumberText::parseInt(part);
        // A whole part that parseInt cannot take is read digit by digit instead of kept as
        // written.
        return value ? spellInteger(*value) : spellDigits(part);
    };
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return spellWhole(text);
    std::string_view fraction = text.substr(dot + 1);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
    std::string out = spellWhole(text.substr(0, dot));
    if (fraction.empty() || fraction == "0") return out;
    return out + "点" + spellDigits(fraction);
}

using Groups = std::vector<std::string_view>;
using Transform = std::string (*)(const Groups&);

struct Pass {
    platform::Regex pattern;
    Transform transform;
    // Literal text the pattern cannot match without (any one of them); an empty list: digits only.
    // Passes are skipped over text that holds none of them, which changes no result.
    std::vector<std::string_view> required;
};

platform::Regex compile(std::string_view pattern) {
    try {
        // The patterns are constants, so a pattern that fails to compile is a programming error,
        // rethrown as std::logic_error naming the pattern.
        return platform::Regex(pattern);
    } catch (const std::exception&) {
        throw std::logic_error("MandarinNumberNormalizer: invalid regex " + std::string(pattern));
    }
}

std::string date(const Groups& g) {
    // The year is read digit by digit and the month and day as numbers: 2024年3月15日 gives
    // 二零二四年三月十五日.
    return spellDigits(g[1]) + "年" + spellNumberText(g[2]) + "月" + spellNumberText(g[3]) + "日";
}

// Compiled once: the patterns are constants, and the result depends only on the text.
const std::vector<Pass>& passes() {
    // Order matters because each pass sees the previous one's output. Full dates come before
    // year–month and bare years, and the dash or slash date comes before fractions, which would
    // otherwise read 2024/3 as a fraction.
    static const std::vector<Pass> list = [] {
        std::vector<Pass> p;
        p.push_back({compile("(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]"), date, {"年"}});
        p.push_back({compile("(\\d{4})年(\\d{1,2})月"),
                     [](const Groups& g) { return spellDigits(g[1]) + "年" + spellNumberText(g[2]) + "月"; },
                     {"年"}});
        p.push_back({compile("(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b"), date, {"-", "/"}});
        p.push_back({compile("(\\d{4})年"), [](const Groups& g) { return spellDigits(g[1]) + "年"; }, {"年"}});
        p.push_back({compile("(\\d{1,2}):(\\d{2}):(\\d{2})"),
                     [](const Groups& g) {
                         return spellNumberText(g[1]) + "点" + spellNumberText(g[2]) + "分" + spellNumberText(g[3]) +
                                "秒";
                     },
                     {":"}});
        p.push_back({compile("(\\d{1,2}):(\\d{2})"),
                     [](const Groups& g) { return spellNumberText(g[1]) + "点" + spellNumberText(g[2]) + "分"; },
                     {":"}});
        p.push_back({compile("[¥￥](\\d+(?:\\.\\d+)?)"),
                     [](const Groups& g) { return spellDecimalText(g[1]) + "元"; },
                     {"¥", "￥"}});
        p.push_back(
            {compile("\\$(\\d+(?:\\.\\d+)?)"), [](const Groups& g) { return spellDecimalText(g[1]) + "美元"; }, {"$"}});
        p.push_back(
            {compile("€(\\d+(?:\\.\\d+)?)"), [](const Groups& g) { return spellDecimalText(g[1]) + "欧元"; }, {"€"}});
        p.push_back(
            {compile("£(\\d+(?:\\.\\d+)?)"), [](const Groups& g) { return spellDecimalText(g[1]) + "英镑"; }, {"£"}});
        p.push_back(
            {compile("(\\d+(?:\\.\\d+)?)%"), [](const Groups& g) { return "百分之" + spellDecimalText(g[1]); }, {"%"}});
        // The denominator is spoken first, so 3/4 gives 四分之三.
        p.push_back({compile("(\\d+)/(\\d+)"),
                     [](const Groups& g) { return spellNumberText(g[2]) + "分之" + spellNumberText(g[1]); },
                     {"/"}});
        // Decimals are rewritten before bare integers, so 3.5 is not read as two integers around
        // the dot.
        p.push_back({compile("\\d+\\.\\d+"), [](const Groups& g) { return spellDecimalText(g[0]); }, {"."}});
        p.push_back({compile("\\d+"), [](const Groups& g) { return spellNumberText(g[0]); }, {}});
        return p;
    }();
    return list;
}

// ASCII bytes are checked directly; other scalars are decoded and tested as Unicode decimal
// digits.
bool containsDecimalDigit(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte >= '0' && byte <= '9') return true;
            ++i;
            continue;
        }
        if (platform::Unicode::decimalDigitValue(platform::utf8::decode(text, i))) return true;
    }
    return false;
}

std::string rewriteMatches(const Pass& pass, std::string text) {
    const std::vector<platform::Regex::Match> matches = pass.pattern.matches(text);
    if (matches.empty()) return text;
    std::string out;
    // Spelled numbers take more bytes than their digits, so the reserve leaves room to grow.
    out.reserve(text.size() + text.size() / 2);
    std::size_t copied = 0;
    Groups groups;
    for (const auto& match : matches) {
        groups.clear();
        // Group 0 is the whole match, and groups that took no part arrive as empty views.
        for (std::size_t g = 0; g < match.numberOfRanges(); ++g) groups.push_back(match.groupOrEmpty(g));
        const auto range = *match.range(0);
        // Copies the unmatched text between the previous match and this one, then appends the
        // replacement.
        out.append(text, copied, range.location - copied);
        out += pass.transform(groups);
        copied = range.location + range.length;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::string normalize(std::string_view text) {
    // Every pattern needs a decimal digit; most sentences have none.
    if (!containsDecimalDigit(text)) return std::string(text);
    std::string current(text);
    for (const Pass& pass : passes()) {
        // A pass is skipped when none of its required literals appear, since it cannot match; an
        // empty list means the pass always runs.
        if (!pass.required.empty()) {
            bool present = false;
            for (std::string_view literal : pass.required)
                present = present || current.find(literal) != std::string::npos;
            if (!present) continue;
        }
        current = rewriteMatches(pass, std::move(current));
    }
    return current;
}

}  // namespace sonaric::MandarinNumberNormalizer
