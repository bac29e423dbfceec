/*
 * Regular expressions over UTF-8 text, built on ICU. The constructor compiles the pattern once
 * into a Compiled record that copies of the Regex share. Each search builds its own matcher over a
 * UText that reads the caller's bytes, so every reported range is a byte offset into that text.
 * matches, firstMatch, numberOfMatches and replacingMatches all go through search with a visitor
 * whose return value says whether to continue. The template form of replacingMatches reads $n,
 * ${name} and backslash escapes, and escapedPattern and escapedTemplate produce text that pattern
 * and template parsing take literally.
 */
#include "Platform/Foundation/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <climits>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

// groupCount is taken once from a probe matcher, so numberOfCaptureGroups and template parsing
// never build a matcher.
struct Regex::Compiled {
    std::string pattern;
    unsigned options = 0;
    std::unique_ptr<icu::RegexPattern> icuPattern;
    std::size_t groupCount = 0;
};

namespace {

// Each option bit adds one ICU flag; bits not listed here add nothing.
uint32_t icuFlags(unsigned options) {
    uint32_t flags = 0;
    if (options & Regex::caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & Regex::allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    if (options & Regex::ignoreMetacharacters) flags |= UREGEX_LITERAL;
    if (options & Regex::dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options & Regex::anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options & Regex::useUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
    if (options & Regex::useUnicodeWordBoundaries) flags |= UREGEX_UWORD;
    return flags;
}

// Failures while matching, as opposed to compiling, become a Cocoa formatting error carrying ICU's
// error name.
[[noreturn]] void matchFailure(UErrorCode status) {
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
                        std::string("Regular expression matching failed: ") + u_errorName(status));
}

// A UText over the caller's UTF-8 bytes: match positions come back as byte offsets into them.
class Utf8Text {
public:
    explicit Utf8Text(std::string_view text) {
        // Texts longer than INT32_MAX bytes are refused with fileReadTooLarge before ICU sees
        // them.
        if (text.size() > static_cast<std::size_t>(INT32_MAX))
            throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadTooLarge,
                                "The text is too long for a regular expression search (more than 2 GiB).");
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&utext_, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) matchFailure(status);
    }
    ~Utf8Text() { utext_close(&utext_); }
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;
    UText* get() { return &utext_; }

private:
    // UTEXT_INITIALIZER lets utext_openUTF8 fill this member in place, and the destructor closes
    // it. Copying is deleted so the same UText is never closed twice.
    UText utext_ = UTEXT_INITIALIZER;
};

// Group 0 is the whole match, hence groups + 1 ranges. A group that took no part reports start -1
// and becomes nullopt: "(a)|(b)" on "b" gives group 1 nullopt and group 2 {0, 1}.
Regex::Match currentMatch(icu::RegexMatcher& matcher, std::string_view text, std::size_t groups) {
    std::vector<std::optional<Regex::Match::Range>> ranges;
    ranges.reserve(groups + 1);
    for (std::size_t g = 0; g <= groups; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int64_t start = matcher.start64(static_cast<int32_t>(g), status);
        const int64_t end = matcher.end64(static_cast<int32_t>(g), status);
        if (U_FAILURE(status)) matchFailure(status);
        if (start < 0 || end < start)
            ranges.emplace_back(std::nullopt);
        else
            ranges.emplace_back(
                Regex::Match::Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
    return Regex::Match(text, std::move(ranges));
}

}  // namespace

std::optional<Regex::Match::Range> Regex::Match::range(std::size_t group) const {
    if (group >= ranges_.size()) return std::nullopt;
    return ranges_[group];
}

std::optional<std::string_view> Regex::Match::group(std::size_t group) const {
    auto r = range(group);
    if (!r) return std::nullopt;
    return subject_.substr(r->location, r->length);
}

Regex::Regex(std::string_view pattern, unsigned options) {
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    compiled->options = options;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    compiled->icuPattern.reset(icu::RegexPattern::compile(source, icuFlags(options), parseError, status));
    // For example, the pattern "(" throws “The value “(” is invalid.”, with ICU's error name and
    // offset in the underlying Error.
    if (U_FAILURE(status) || !compiled->icuPattern) {
        // The platform reports the pattern itself as the invalid value.
        throw PlatformError(
            std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
            "The value \u201C" + compiled->pattern + "\u201D is invalid.",
            std::make_exception_ptr(Error(std::string("Regular expression error ") + u_errorName(status) +
                                          " at offset " + std::to_string(parseError.offset))));
    }
    UErrorCode groupStatus = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> probe(compiled->icuPattern->matcher(groupStatus));
    if (U_FAILURE(groupStatus)) matchFailure(groupStatus);
    // The probe matcher exists only to read the group count and is freed at the end of the
    // constructor.
    compiled->groupCount = static_cast<std::size_t>(probe->groupCount());
    compiled_ = std::move(compiled);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept {
    return compiled_->pattern;
}
unsigned Regex::options() const noexcept {
    return compiled_->options;
}
std::size_t Regex::numberOfCaptureGroups() const noexcept {
    return compiled_->groupCount;
}

std::optional<std::size_t> Regex::groupNumber(std::string_view name) const {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t number = compiled_->icuPattern->groupNumberFromName(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
    if (U_FAILURE(status) || number <= 0) return std::nullopt;
    return static_cast<std::size_t>(number);
}

template <class Visit>
void Regex::search(std::string_view text, Visit&& visit) const {
    Utf8Text utext(text);
    UErrorCode status = U_ZERO_ERROR;
    // A matcher holds the search state, so each search has its own; the compiled pattern is shared.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->icuPattern->matcher(status));
    if (U_FAILURE(status)) matchFailure(status);
    // The matcher must be reset onto the UText before find. The UText must live until the loop
    // ends.
    matcher->reset(utext.get());
    for (;;) {
        const bool found = matcher->find(status);
        if (U_FAILURE(status)) matchFailure(status);
        if (!found) break;
        // The visitor returns false to stop early, which firstMatch does after one match.
        if (!visit(currentMatch(*matcher, text, compiled_->groupCount))) break;
    }
}

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
    std::vector<Match> out;
    search(text, [&](Match&& match) {
        out.push_back(std::move(match));
        return true;
    });
    return out;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    std::optional<Match> out;
    search(text, [&](Match&& match) {
        out.emplace(std::move(match));
        return false;
    });
    return out;
}

std::size_t Regex::numberOfMatches(std::string_view text) const {
    std::size_t count = 0;
    search(text, [&](Match&&) {
        ++count;
        return true;
    });
    return count;
}

// Unlike search, matches() succeeds only when the pattern covers the whole text, not a part of it.
bool Regex::matchesEntirely(std::string_view text) const {
    Utf8Text utext(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->icuPattern->matcher(status));
    if (U_FAILURE(status)) matchFailure(status);
    matcher->reset(utext.get());
    const bool result = matcher->matches(status);
    if (U_FAILURE(status)) matchFailure(status);
    return result;
}

// A template is expanded once per match through the function form below.
std::string Regex::replacingMatches(std::string_view text, std::string_view templ) const {
    const std::size_t groups = compiled_->groupCount;
    return replacingMatches(text, [&](const Match& match) {
        std::string out;
        for (std::size_t i = 0; i < templ.size(); ++i) {
            const char c = templ[i];
            // A backslash copies the next character literally. A lone backslash at the end emits
            // nothing.
            if (c == '\\') {
                if (i + 1 < templ.size()) out.push_back(templ[++i]);
                continue;
            }
            if (c != '$' || i + 1 >= templ.size()) {
                out.push_back(c);
                continue;
            }
            const char next = templ[i + 1];
            // ${name} inserts the named group, or nothing for an unknown name, and consumes
            // through the '}'.
            if (next == '{') {
                const std::size_t close = templ.find('}', i + 2);
                if (close != std::string_view::npos) {
                    if (auto number = groupNumber(templ.substr(i + 2, close - i - 2)))
                        out += match.groupOrEmpty(*number);
                    i = close;
                    continue;
                }
                // "${" with no closing '}' copies the '$' and carries on, so the '{' and the rest
                // come out as text.
                out.push_back(c);
                continue;
            }
            // A '$' before a non-digit, or at the very end of the template, is literal.
            if (next < '0' || next > '9') {
                out.push_back(c);
                continue;
            }
            // The longest run of digits that still names an existing group.
            std::size_t number = static_cast<std::size_t>(next - '0');
            // With 5 groups, "$12" takes group 1, since 12 names no group, and the "2" is then
            // copied as text.
            std::size_t j = i + 2;
            while (j < templ.size() && templ[j] >= '0' && templ[j] <= '9') {
                const std::size_t longer = number * 10 + static_cast<std::size_t>(templ[j] - '0');
                if (longer > groups) break;
                number = longer;
                ++j;
            }
            // A lone digit above the group count, such as "$7" with 5 groups, emits nothing but is
            // still consumed.
            if (number <= groups) out += match.groupOrEmpty(number);
            i = j - 1;
        }
        return out;
    });
}

// `copied` marks where the text after the previous match begins. For "a1b22" with "\d+" and "#",
// the matches at 1 (length 1) and 3 (length 2) give "a#b#".
std::string Regex::replacingMatches(std::string_view text,
                                    const std::function<std::string(const Match&)>& replacement) const {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    search(text, [&](Match&& match) {
        // Group 0 is always set for a found match, so dereferencing it is sound.
        const auto whole = *match.range(0);
        out.append(text, copied, whole.location - copied);
        out += replacement(match);
        copied = whole.location + whole.length;
        return true;
    });
    // Copies the tail after the last match; with no match, this is the whole text.
    out.append(text, copied, std::string_view::npos);
    return out;
}

// Letters, digits, '_' and every byte of 0x80 or above, which keeps multi-byte UTF-8 intact, pass
// unchanged. Other printable bytes get a backslash: "a.b" becomes "a\.b".
std::string Regex::escapedPattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain =
            u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain && u >= 0x20) out.push_back('\\');
        if (!plain && u < 0x20) {
            // Control characters as \x{..}: a backslash before a raw newline would not be portable.
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x{";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
            out.push_back('}');
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Prefixes '\' and '$' with a backslash, so the template parser above copies them literally: "$1"
// becomes "\$1".
std::string Regex::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '\\' || c == '$') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace platform
