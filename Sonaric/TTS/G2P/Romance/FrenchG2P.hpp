#pragma once
// The French text front end of Kokoro: French text (numbers already written out in words) to one
// IPA phoneme string. Words come from the pronunciation lexicon, a small override table or an
// asynchronous fallback (a neural model in the Kokoro store) whose answers are cached; the French
// rules then handle fixed phrases, acronyms, elided articles and pronouns, stress by word class,
// hyphenated compounds and liaison.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonaric/TTS/G2P/Romance/FrenchPhonology.hpp"
#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"

namespace sonaric {

namespace FrenchPhonology {

struct LookupResult {
    enum class Origin { lexicon, lexiconHAspire, derived };
    std::string phonemes;
    Origin origin = Origin::lexicon;
};

using Lookup = std::function<std::optional<LookupResult>(const std::string& word)>;

struct WordPhonemes {
    std::string phonemes;
    bool hAspire = false;
};

struct PhraseMatch {
    std::size_t count = 0;
    std::string phonemes;
};

// The override table, then the lexicon (h aspiré when its word list says so).
std::optional<LookupResult> lookup(std::string_view word, const KokoroAneLexicon& lexicon);
// One word at one stress level; a word nobody knows is spoken from its hyphen and apostrophe
// pieces, or not at all.
WordPhonemes phonemizeWord(const std::string& word, StressLevel stress, const Lookup& lookup);
// The first fixed phrase whose words start at tokens[at].
std::optional<PhraseMatch> matchPhrase(const std::vector<Token>& tokens, std::size_t at);
// The synchronous word-and-rule pass over the whole text, with `lookup` supplying the words.
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon, const Lookup& lookup);

}  // namespace FrenchPhonology

// One French front end per voice store. Serial: its cache is guarded by a mutex that is never held
// across the fallback, so while one call waits for the fallback another may run, use and fill the
// cache (two such calls may ask for the same word; the later answer wins).
class FrenchG2P {
public:
    // Phonemes for one letter-only word, nothing when it has none; may throw.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // The whole text as one phoneme string. The fallback is asked, one word after another in text
    // order, for letter-only words that neither the lexicon nor the cache knows; its error ends the
    // call with that same error, and answers cached before it remain.
    std::string phonemize(std::string_view text);

    const KokoroAneLexicon& lexicon() const noexcept { return lexicon_; }

private:
    const KokoroAneLexicon lexicon_;
    const Fallback fallback_;
    std::mutex mutex_;
    // Word to the fallback's answer; the empty string records that it had none.
    std::unordered_map<std::string, std::string> fallbackCache_;
};

}  // namespace sonaric
