#pragma once
// Chinese text to the phoneme string of the Kokoro Mandarin voices: bopomofo syllables each followed
// by a tone digit 1-5, with punctuation and non-Chinese text carried through. Numbers are written as
// Chinese numerals, full-width punctuation folded, the text matched against the user's lexicon and
// the phrase dictionary (longest match first), the remaining runs segmented into words (HMM, when
// present) and read from the single-character table, polyphones handed to the g2pW model (when
// present), and erhua and tone sandhi applied over each stretch of syllables before encoding.
//
// A value: copies share the dictionary, the segmenter and the model, which never change, and own
// their custom lexicon. phonemize() keeps all working state local, so one value may serve several
// threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaric/TTS/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinDict.hpp"

namespace sonaric {

class MandarinG2P {
public:
    // Without a segmenter every character of an unmatched run is a word of its own; without a model
    // a polyphone takes its first dictionary reading. The custom lexicon starts empty.
    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm = std::nullopt,
                std::shared_ptr<const MandarinG2pwModel> g2pw = nullptr);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const noexcept { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    const MandarinPinyinDict& dict() const noexcept { return *dict_; }
    bool hasJiebaHmm() const noexcept { return jiebaHmm_ != nullptr; }
    bool hasG2pw() const noexcept { return g2pw_ != nullptr; }

    // KokoroAneError::inputProcessingFailed("(empty input)") when nothing is left after folding, and
    // ("Mandarin G2P produced no phonemes for input '<text>'") when nothing renders. A failing g2pW
    // model is logged and the dictionary readings stand; a cancellation of the calling task passes on.
    std::string phonemize(std::string_view text) const;

    // Full-width punctuation to ASCII, corner brackets to curly quotes, each whitespace run to one
    // space; the result trimmed of whitespace.
    static std::string foldPunctuation(std::string_view text);

    // Whether some scalar is a CJK ideograph (the unified blocks, extension A, the compatibility
    // block, the supplementary planes' extensions) or U+3007 "〇". False for the empty text.
    static bool looksLikeHanzi(std::string_view text);

private:
    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace sonaric
