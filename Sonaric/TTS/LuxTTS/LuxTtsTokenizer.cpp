/*
 * Builds the phoneme-to-id table from a tokens file and maps phoneme text or token lists to ids.
 * The constructor reads the file under a size cap and hands the text to parse, which fills the map
 * line by line and only then looks up the pad id. Both tokenIds overloads only read that map and
 * drop whatever it lacks.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <set>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"

namespace sonaric {

namespace {

// Far beyond any symbol table; bounds what a hostile file can make us hold.
constexpr std::size_t kMaximumTokensFileBytes = 16u << 20;

const AppLogger& tokenizerLogger() {
    static const AppLogger logger("LuxTtsTokenizer");
    return logger;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFile) {
    std::string text;
    try {
        // Any read failure, including a file over the cap, is rethrown as tokenizerFailed with the
        // path and the original error's description.
        text = platform::FileIO::readRegularFile(tokensFile, kMaximumTokensFileBytes);
    } catch (...) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFile.string() + ": " +
                                           platform::localizedDescription(std::current_exception()));
    }
    *this = parse(text);
}

LuxTtsTokenizer LuxTtsTokenizer::parse(std::string_view text) {
    LuxTtsTokenizer tokenizer;
    std::size_t position = 0;
    // The bound is <= so that a last line without a newline is still read. For "a\t1\n" the second
    // pass gets an empty line at the end, which is skipped, and position becomes size + 1, ending
    // the loop.
    while (position <= text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (line.empty()) continue;
        // Only the first tab splits the line, so "a\t5" gives token "a" with id 5.
        const std::size_t tab = line.find('\t');
        const auto malformed = [&] {
            return LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        };
        if (tab == std::string_view::npos || tab + 1 == line.size()) throw malformed();
        const auto id = platform::NumberText::parseInt(line.substr(tab + 1));
        // The encoder's "tokens" input holds 32-bit ids: a wider one could never be written.
        if (!id || *id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
            throw malformed();
        std::string token(line.substr(0, tab));
        // emplace would silently keep the first entry, so the duplicate is caught before it.
        if (tokenizer.tokenToId_.contains(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenizer.tokenToId_.emplace(std::move(token), *id);
    }
    // The pad token is looked up after all lines are read, so "_" may stand on any line.
    const auto pad = tokenizer.tokenToId_.find("_");
    if (pad == tokenizer.tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    tokenizer.padId_ = pad->second;
    return tokenizer;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<std::int64_t> ids;
    // An ordered set makes the warning list each unknown symbol once, sorted.
    std::set<std::string> unknown;
    for (const char32_t scalar : platform::Unicode::scalars(phonemes)) {
        // Each scalar is re-encoded as UTF-8 and looked up on its own, so a table token made of
        // several scalars never matches here. For "ab" with only "a" → 1 in the table, the result
        // is [1] and "b" is logged.
        std::string symbol = platform::Unicode::utf8(std::u32string_view(&scalar, 1));
        const auto found = tokenToId_.find(symbol);
        if (found != tokenToId_.end())
            ids.push_back(found->second);
        else
            unknown.insert(std::move(symbol));
    }
    if (!unknown.empty()) {
        std::string message = "Skipped OOV phoneme tokens:";
        for (const auto& symbol : unknown) message += " " + symbol;
        tokenizerLogger().warning(message);
    }
    return ids;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::span<const std::string> tokens) const {
    std::vector<std::int64_t> ids;
    // The reserve is an upper bound, since tokens not in the table are left out.
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        const auto found = tokenToId_.find(token);
        if (found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonaric
