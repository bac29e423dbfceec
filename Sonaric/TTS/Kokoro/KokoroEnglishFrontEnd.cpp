/*
 * Turns English text into Kokoro phoneme strings by normalising it, running a lexicon phonemizer
 * built on demand, then applying the engine's replacement pairs in order. prepare() fetches the
 * G2P assets and loads the shared networks before it marks the front end prepared. phonemizer()
 * builds from the caller's vocabulary and the English lexicon and caches the result under the
 * mutex. setCustomLexicon() and resetPhonemizer() drop that cache, so the next call rebuilds. Each
 * locked section only copies or stores fields; downloads, lexicon loads and phonemization run
 * outside it.
 */
#include "Sonaric/TTS/Kokoro/KokoroEnglishFrontEnd.hpp"

#include <exception>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

namespace sonaric {

namespace {

// Replaces each non-overlapping occurrence of from, scanning left to right; an empty from would
// match at every position, so the text comes back unchanged. Resuming after the inserted text
// stops a replacement that contains from from being matched again: replacing "a" with "aa" in "ab"
// gives "aab".
std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

KokoroEnglishFrontEnd::KokoroEnglishFrontEnd(const AppLogger& logger, Replacements replacements)
    : logger_(logger), replacements_(std::move(replacements)) {}

void KokoroEnglishFrontEnd::prepare() {
    if (isPrepared()) return;
    KokoroAneResourceDownloader::ensureG2PAssets();
    G2PModel::shared().ensureModelsLoaded();
    // A missing lexicon is no failure here: the phonemizer degrades to the neural model.
    (void)KokoroAneResourceDownloader::ensureEnglishLexicon();
    std::lock_guard lock(mutex_);
    prepared_ = true;
}

bool KokoroEnglishFrontEnd::isPrepared() const {
    std::lock_guard lock(mutex_);
    return prepared_;
}

std::unordered_set<std::string> KokoroEnglishFrontEnd::punctuation(const KokoroAneVocab& vocab) {
    std::unordered_set<std::string> result;
    for (const auto& [symbol, id] : vocab.map) {
        (void)id;
        if (platform::Unicode::isLetter(symbol) || platform::Unicode::isNumber(symbol) ||
            platform::Unicode::isWhitespace(symbol))
            continue;
        result.insert(symbol);
    }
    return result;
}

KokoroAneEnglishPhonemizer KokoroEnglishFrontEnd::phonemizer(const VocabularySource& vocabulary) {
    std::unordered_map<std::string, std::string> custom;
    {
        std::lock_guard lock(mutex_);
        // The cache is returned by copy. The custom lexicon is copied while the lock is held, so
        // the build below uses one consistent snapshot even if setCustomLexicon runs meanwhile.
        if (phonemizer_) return *phonemizer_;
        custom = customLexicon_;
    }
    // The fallback has no word or case-sensitive lexicon and is never stored, so a later call
    // tries the lexicon again; a null why means the lexicon is merely absent, so no warning is
    // logged.
    const auto degraded = [&](std::exception_ptr why, std::unordered_set<std::string> allowed) {
        if (why)
            logger_.warning("English lexicon unavailable (" + platform::localizedDescription(why) +
                            "); using BART G2P only");
        return KokoroAneEnglishPhonemizer(nullptr, nullptr, custom, std::move(allowed));
    };

    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        vocab = vocabulary();
    } catch (...) {
        return degraded(std::current_exception(), {});
    }
    auto allowed = punctuation(*vocab);

    const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon();
    if (!folder) return degraded(nullptr, std::move(allowed));

    std::unordered_set<std::string> tokens;
    for (const auto& [symbol, id] : vocab->map) {
        (void)id;
        tokens.insert(symbol);
    }
    try {
        lexiconCache_.ensureLoaded(*folder, tokens);
    } catch (...) {
        return degraded(std::current_exception(), std::move(allowed));
    }
    const auto lexicons = lexiconCache_.lexicons();
    // custom is moved only here, after the last degraded path, which copies it through its
    // reference capture.
    KokoroAneEnglishPhonemizer built(lexicons.word, lexicons.caseSensitive, std::move(custom), std::move(allowed));
    std::lock_guard lock(mutex_);
    phonemizer_ = built;
    return built;
}

std::string KokoroEnglishFrontEnd::normalize(std::string_view text) {
    return EnglishTextNormalizer::normalize(text);
}

std::string KokoroEnglishFrontEnd::phonemes(std::string_view text, const VocabularySource& vocabulary) {
    return phonemizeNormalized(normalize(text), vocabulary);
}

std::string KokoroEnglishFrontEnd::phonemizeNormalized(std::string_view normalized,
                                                       const VocabularySource& vocabulary) {
    // Works on a copy of the phonemizer, so the lock is not held while phonemizing and a
    // concurrent reset cannot affect this call.
    const auto built = phonemizer(vocabulary);
    std::string result = built.phonemize(normalized);
    // Each pair runs over the previous pair's output: with (a, b) then (b, c), every a ends up as
    // c.
    for (const auto& [from, to] : replacements_) result = replacingAll(std::move(result), from, to);
    return result;
}

void KokoroEnglishFrontEnd::setCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    customLexicon_ = std::move(lexicon);
    phonemizer_.reset();
}

void KokoroEnglishFrontEnd::resetPhonemizer() {
    std::lock_guard lock(mutex_);
    phonemizer_.reset();
}

}  // namespace sonaric
