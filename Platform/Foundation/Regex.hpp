#pragma once
// Regular expressions in ICU syntax, as the platform's regular-expression class offers them.
//
// A Regex is compiled once and then shared read-only between threads. Matching runs on the UTF-8
// text directly; every range is a byte range into the searched text. Patterns see the text as
// scalars: "." matches one scalar, so "e\u0301" is two matches of "." (as on the platform). Searches
// find non-overlapping matches from left to right; an empty match is followed by a search that
// starts one scalar further on.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Regex {
public:
    enum Options : unsigned {
        none = 0,
        caseInsensitive = 1u << 0,
        allowCommentsAndWhitespace = 1u << 1,
        ignoreMetacharacters = 1u << 2,
        dotMatchesLineSeparators = 1u << 3,
        anchorsMatchLines = 1u << 4,
        useUnixLineSeparators = 1u << 5,
        useUnicodeWordBoundaries = 1u << 6,
    };

    // One match: the byte range of the whole match (group 0) and of each capture group, a group that
    // took no part in the match having no range.
    class Match {
    public:
        struct Range {
            std::size_t location;
            std::size_t length;
        };
        std::size_t numberOfRanges() const noexcept { return ranges_.size(); }
        std::optional<Range> range(std::size_t group = 0) const;
        // The text of a group, nullopt when it took no part (or does not exist).
        std::optional<std::string_view> group(std::size_t group) const;
        // The group's text, or the empty text when it took no part.
        std::string_view groupOrEmpty(std::size_t index) const { return group(index).value_or(std::string_view()); }
        std::string_view text() const { return groupOrEmpty(0); }

        Match(std::string_view subject, std::vector<std::optional<Range>> ranges)
            : subject_(subject), ranges_(std::move(ranges)) {}

    private:
        std::string_view subject_;
        std::vector<std::optional<Range>> ranges_;
    };

    // Throws PlatformError (Cocoa domain, formatting error 2048) when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned options = none);
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const noexcept;
    unsigned options() const noexcept;
    std::size_t numberOfCaptureGroups() const noexcept;
    // The number of a named group "(?<name>...)", nullopt when there is none.
    std::optional<std::size_t> groupNumber(std::string_view name) const;

    std::vector<Match> matches(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    std::size_t numberOfMatches(std::string_view text) const;
    bool containsMatch(std::string_view text) const { return firstMatch(text).has_value(); }
    // True when the pattern matches the whole text.
    bool matchesEntirely(std::string_view text) const;

    // Each match replaced by the template, in which "$n" is the text of group n (the longest run of
    // digits that names an existing group; an absent group gives nothing), "${name}" the named group,
    // and a backslash takes the next character literally.
    std::string replacingMatches(std::string_view text, std::string_view templ) const;
    // Each match replaced by what `replacement` returns for it.
    std::string replacingMatches(std::string_view text,
                                 const std::function<std::string(const Match&)>& replacement) const;

    // `text` with every pattern metacharacter escaped, so that it matches itself.
    static std::string escapedPattern(std::string_view text);
    // `text` with "$" and "\" escaped, so that as a template it inserts itself.
    static std::string escapedTemplate(std::string_view text);

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;

    template <class Visit>
    void search(std::string_view text, Visit&& visit) const;
};

inline Regex::Options operator|(Regex::Options a, Regex::Options b) {
    return static_cast<Regex::Options>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

}  // namespace platform
