#pragma once
// The English front end shared by the synthesisers that speak through Kokoro's phoneme vocabulary
// (the Kokoro manager and Ferrady): asset preparation (the shared G2P networks and the English
// lexicon), the cached lexicon phonemizer with its degraded fallbacks, and text to phonemes
// (roman numerals and numbers written out, the phonemizer, the engine's symbol replacements).
//
// Thread safety: every member may be called from any thread. The lock guards the fields only; it is
// never held across a download, a lexicon load or a G2P call, so two overlapping first uses may both
// build a phonemizer (the one stored last stays) or both run the preparation.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneEnglishPhonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"

namespace sonaric {

class KokoroEnglishFrontEnd {
public:
    // The vocabulary the phonemizer's tokens and punctuation must fit; throws when there is none
    // (the thrown error's description goes into the fallback warning).
    using VocabularySource = std::function<std::shared_ptr<const KokoroAneVocab>()>;
    // Pairs (from, to) replaced in the phonemizer's output, in order.
    using Replacements = std::vector<std::pair<std::string, std::string>>;

    // `logger`: the owning engine's, which outlives the front end.
    KokoroEnglishFrontEnd(const AppLogger& logger, Replacements replacements);

    // Once prepared, returns at once. Else the G2P assets (fetched when missing), the shared G2P
    // networks loaded, the English lexicon looked for (its absence is no error). Errors propagate
    // and leave it unprepared.
    void prepare();
    bool isPrepared() const;

    // The cached phonemizer, else one built over the vocabulary and the English lexicon: cached
    // only when the lexicon loaded; without vocabulary or lexicon an uncached, degraded phonemizer
    // (neural G2P for every word) after a warning "English lexicon unavailable (<why>); using BART
    // G2P only" (no warning when the lexicon file is merely absent).
    KokoroAneEnglishPhonemizer phonemizer(const VocabularySource& vocabulary);

    // Roman numerals and numbers written out, then phonemized, then the replacements applied.
    std::string phonemes(std::string_view text, const VocabularySource& vocabulary);

    // The normalisation alone.
    static std::string normalize(std::string_view text);
    // An already normalised text phonemized, with the replacements applied.
    std::string phonemizeNormalized(std::string_view normalized, const VocabularySource& vocabulary);

    // Replaces the custom lexicon and drops the cached phonemizer.
    void setCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    // Drops the cached phonemizer; preparation and the loaded lexicon stay.
    void resetPhonemizer();

    // Every vocabulary symbol that is not a letter, a number or whitespace.
    static std::unordered_set<std::string> punctuation(const KokoroAneVocab& vocab);

private:
    const AppLogger& logger_;
    const Replacements replacements_;
    LexiconAssetCache lexiconCache_;

    mutable std::mutex mutex_;
    bool prepared_ = false;
    std::optional<KokoroAneEnglishPhonemizer> phonemizer_;
    std::unordered_map<std::string, std::string> customLexicon_;
};

}  // namespace sonaric
