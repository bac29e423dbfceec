/*
 * Rewrites the supported SSML tags in a text and collects pronunciation overrides from phoneme
 * tags. parseTags finds each kind of tag with its own case-insensitive pattern and reads its
 * required attribute. process orders the tags from last to first and, with wordIndices, counts the
 * words before each phoneme tag. It then builds each tag's replacement (the alias,
 * SayAsInterpreter's reading, or the phoneme content) and stitches the text together front to
 * back. The compiled patterns are built once and shared by all calls.
 */
#include "Sonaric/TTS/FrontEnd/SSMLProcessor.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/SayAsInterpreter.hpp"

namespace sonaric {

namespace {

constexpr const char* ssmlOwner = "Sonaric/SSMLTagParser";

struct Patterns {
    static platform::Regex compile(std::string_view pattern) {
        return FrontEndText::compileConstantPattern(ssmlOwner, pattern, platform::Regex::caseInsensitive);
    }
    // Content may not contain "<", so a tag holding another element does not match and stays as
    // written.
    platform::Regex phonemeTag = compile(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    platform::Regex subTag = compile(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    platform::Regex sayAsTag = compile(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    // \b stops names like "graph" from matching as "ph"; either quote may open or close the value,
    // and the value may be empty.
    platform::Regex phAttribute = compile(R"(\bph\s*=\s*["']([^"']*)["'])");
    platform::Regex aliasAttribute = compile(R"(\balias\s*=\s*["']([^"']*)["'])");
    platform::Regex interpretAsAttribute = compile(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    platform::Regex formatAttribute = compile(R"(\bformat\s*=\s*["']([^"']*)["'])");
};

const Patterns& patterns() {
    // Built once on first use; after that the compiled patterns are only read.
    static const Patterns compiled;
    return compiled;
}

struct PhonemeTag {
    std::string_view ph;
    std::string_view content;
};
struct SubTag {
    std::string_view alias;
    std::string_view content;
};
struct SayAsTag {
    std::string_view interpretAs;
    std::optional<std::string_view> format;
    std::string_view content;
};

// location and length give the whole tag's byte range in the input, the span that gets replaced.
struct ParsedTag {
    std::variant<PhonemeTag, SubTag, SayAsTag> type;
    std::size_t location;
    std::size_t length;
};

// The first match wins, so a repeated attribute uses its first value; an empty value gives an
// empty view, unlike a missing attribute.
std::optional<std::string_view> attribute(const platform::Regex& pattern, std::string_view attributes) {
    const auto match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->groupOrEmpty(1);
}

std::vector<ParsedTag> parseTags(std::string_view text) {
    const Patterns& p = patterns();
    std::vector<ParsedTag> tags;
    // Each pattern scans the whole text on its own, so tags come out grouped by kind, not by
    // position; process sorts them afterwards.
    auto each = [&](const platform::Regex& tagPattern, auto&& makeTag) {
        for (const auto& match : tagPattern.matches(text)) {
            const auto range = *match.range(0);
            // A tag without its required attribute yields no entry and stays in the text
            // unchanged.
            if (auto type = makeTag(match.groupOrEmpty(1), match.groupOrEmpty(2)))
                tags.push_back(ParsedTag{std::move(*type), range.location, range.length});
        }
    };
    using Type = std::optional<std::variant<PhonemeTag, SubTag, SayAsTag>>;
    each(p.phonemeTag, [&](std::string_view attributes, std::string_view content) -> Type {
        const auto ph = attribute(p.phAttribute, attributes);
        if (!ph) return std::nullopt;
        return PhonemeTag{*ph, content};
    });
    each(p.subTag, [&](std::string_view attributes, std::string_view content) -> Type {
        const auto alias = attribute(p.aliasAttribute, attributes);
        if (!alias) return std::nullopt;
        return SubTag{*alias, content};
    });
    each(p.sayAsTag, [&](std::string_view attributes, std::string_view content) -> Type {
        const auto interpretAs = attribute(p.interpretAsAttribute, attributes);
        if (!interpretAs) return std::nullopt;
        return SayAsTag{*interpretAs, attribute(p.formatAttribute, attributes), content};
    });
    return tags;
}

// Apostrophe, modifier letter apostrophe, single high-reversed-9 quotation mark, reversed prime
// and prime: "don't" written with any of them stays one word.
constexpr std::array<std::string_view, 5> apostrophes{"'", "\u02BC", "\u201B", "\u2035", "\u2032"};

// Letters, numbers, the listed apostrophes and any character holding an emoji scalar count as word
// characters.
bool isWordCharacter(std::string_view character) {
    if (platform::Unicode::isLetter(character) || platform::Unicode::isNumber(character)) return true;
    if (std::find(apostrophes.begin(), apostrophes.end(), character) != apostrophes.end()) return true;
    for (std::size_t i = 0; i < character.size();) {
        const char32_t scalar = platform::utf8::decode(character, i);
        if (platform::Unicode::isEmoji(scalar) || platform::Unicode::isEmojiPresentation(scalar)) return true;
    }
    return false;
}

// The word index of each position (ascending): the number of words that end in the text before
// it, a word ending where a non-word character follows word characters. One pass over the text.
// The characters are those of the text before each position taken alone: a character of the whole
// text that runs across a position (a prepended mark glued to "<") ends there.
std::vector<std::int64_t> wordIndices(std::string_view text, const std::vector<std::size_t>& positions) {
    std::vector<std::int64_t> indices;
    indices.reserve(positions.size());
    const std::vector<std::size_t> bounds = platform::Unicode::characterBoundaries(text);
    std::int64_t words = 0;
    bool inWord = false;
    std::size_t k = 0;  // characters [bounds[0], bounds[k]) are counted
    for (std::size_t position : positions) {
        while (k + 1 < bounds.size() && bounds[k + 1] <= position) {
            const bool word = isWordCharacter(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
            if (inWord && !word) ++words;
            inWord = word;
            ++k;
        }
        std::int64_t index = words;
        // For a character straddling the position, only its part before the position is judged; if
        // that part is no word character, it ends the current word.
        if (bounds[k] < position && inWord && !isWordCharacter(text.substr(bounds[k], position - bounds[k]))) ++index;
        indices.push_back(index);
    }
    return indices;
}

TtsPhoneticOverride makeOverride(std::int64_t wordIndex, std::string_view ph, std::string_view content) {
    TtsPhoneticOverride entry;
    entry.wordIndex = wordIndex;
    const std::string_view trimmed = FrontEndText::trimmingBlanks(ph);
    // Splitting only when a space is present keeps an empty ph as one empty token instead of none.
    if (trimmed.find(' ') != std::string_view::npos) {
        for (std::string_view token : platform::Unicode::split(trimmed, " ")) entry.tokens.emplace_back(token);
    } else {
        entry.tokens.emplace_back(trimmed);
    }
    // Scalars come from the untrimmed value, so leading and trailing spaces become tokens too.
    for (char32_t scalar : platform::Unicode::scalars(ph)) {
        std::string one;
        platform::Unicode::appendUTF8(one, scalar);
        entry.scalarTokens.push_back(std::move(one));
    }
    entry.raw = std::string(ph);
    entry.word = std::string(FrontEndText::trimmingBlanks(content));
    return entry;
}

}  // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    SSMLProcessingResult result;
    // Fast path: without "<" no tag can match.
    if (text.find('<') == std::string_view::npos) {
        result.text = std::string(text);
        return result;
    }
    std::vector<ParsedTag> tags = parseTags(text);
    // Tags never overlap (content holds no "<"), so rewriting from the last one keeps the ranges of
    // those still to come.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const ParsedTag& a, const ParsedTag& b) { return a.location > b.location; });

    // Walking the descending list backwards yields ascending positions, as wordIndices requires.
    std::vector<std::size_t> phonemeStarts;
    for (auto it = tags.rbegin(); it != tags.rend(); ++it)
        if (std::holds_alternative<PhonemeTag>(it->type)) phonemeStarts.push_back(it->location);
    // Indices are counted on the original text, so the markup of earlier tags counts as words.
    const std::vector<std::int64_t> indices = wordIndices(text, phonemeStarts);
    // Counts down as phoneme tags are met from the last, pairing each with its own index.
    std::size_t nextIndex = indices.size();  // phoneme tags come last first

    // Replacements are made last tag first, as the overrides' order depends on it; the text is then
    // assembled front to back in one pass.
    std::vector<std::string> replacements;
    replacements.reserve(tags.size());
    for (const ParsedTag& tag : tags) {
        if (const auto* sub = std::get_if<SubTag>(&tag.type)) {
            replacements.emplace_back(sub->alias);
        } else if (const auto* sayAs = std::get_if<SayAsTag>(&tag.type)) {
            replacements.push_back(SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format));
        } else {
            const auto& phoneme = std::get<PhonemeTag>(tag.type);
            result.phoneticOverrides.push_back(makeOverride(indices[--nextIndex], phoneme.ph, phoneme.content));
            replacements.emplace_back(phoneme.content);
        }
    }
    std::string working;
    working.reserve(text.size());
    std::size_t copied = 0;
    // k runs from the end of the descending list, so tags are visited by ascending location and
    // text is copied in order.
    for (std::size_t k = tags.size(); k-- > 0;) {
        if (tags[k].location < copied) continue;  // cannot happen (see above); never cut into a replacement
        working.append(text.substr(copied, tags[k].location - copied));
        working += replacements[k];
        copied = tags[k].location + tags[k].length;
    }
    working.append(text.substr(copied));
    // A stable sort keeps overrides with equal indices in the order pushed, the later tag first.
    std::stable_sort(
        result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    result.text = std::move(working);
    return result;
}

}  // namespace sonaric
