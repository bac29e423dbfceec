/*
 * Rewrites tones of a syllable sequence in place. MandarinToneSandhi::apply works on the whole
 * sequence: bu before a fourth tone, the yi rules, then third-tone runs.
 * MandarinToneSandhiPOS::apply first validates word ranges and tags and maps each syllable to its
 * word. It exempts A-not-A bu and a lone numeral yi, resolves third-tone runs inside each word,
 * then joins third tones across word boundaries. In both, the bu and yi rules run before the
 * third-tone passes and read the next syllable's tone as it stands then.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <optional>
#include <stdexcept>

namespace sonaric {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// yi 1 before a tone: 4 before tones 1-3, 2 before tone 4, unchanged before a neutral tone.
std::int64_t yiTone(std::int64_t nextTone) noexcept {
    // Example: yi before ge (tone 4) gives tone 2. yi before a neutral tone 5 returns 1 and stays
    // unchanged.
    if (nextTone >= 1 && nextTone <= 3) return 4;
    if (nextTone == 4) return 2;
    return 1;
}

// Every maximal run of third tones in [lower, upper) of two or more syllables: all but the last
// become tone 2.
void resolveThirdToneRuns(std::vector<Syllable>& syllables, std::size_t lower, std::size_t upper) {
    // Example: tones 3, 3, 3, 1 become 2, 2, 3, 1, and a lone 3 stays 3.
    std::size_t k = lower;
    while (k < upper) {
        if (syllables[k].tone != 3) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < upper && syllables[end].tone == 3) ++end;
        // Only the last syllable of the run keeps tone 3.
        for (std::size_t m = k; m + 1 < end; ++m) syllables[m].tone = 2;
        k = end;
    }
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
    // A single syllable has no neighbour to change it.
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        Syllable& previous = syllables[i - 1];
        // syllables[i] is changed only in the next iteration, so each rule sees the following
        // syllable's tone before any change to it.
        const std::int64_t nextTone = syllables[i].tone;
        // bu shi (4, 4) becomes bu 2, shi 4.
        if (previous.base == "bu" && previous.tone == 4 && nextTone == 4)
            previous.tone = 2;
        else if (previous.base == "yi" && previous.tone == 1)
            previous.tone = yiTone(nextTone);
    }
    // Runs span the whole sequence, since no word bounds are known here: four third tones become
    // 2, 2, 2, 3.
    resolveThirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    // tags[w] is the part-of-speech tag of words[w].
    if (tags.size() != words.size())
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(words.size()) + " words but " +
                                    std::to_string(tags.size()) + " tags");
    // A lone syllable may come with no words, but longer input needs at least one.
    if (syllables.size() > 1 && words.empty())
        throw std::invalid_argument("MandarinToneSandhiPOS: no word for " + std::to_string(syllables.size()) +
                                    " syllables");
    // Each range must satisfy lower <= upper <= syllable count. An empty range passes.
    for (const WordRange& word : words)
        if (word.lower > word.upper || word.upper > syllables.size())
            throw std::invalid_argument("MandarinToneSandhiPOS: word range [" + std::to_string(word.lower) + ", " +
                                        std::to_string(word.upper) + ") outside " + std::to_string(syllables.size()) +
                                        " syllables");
    // The checks above run first, so invalid input throws even for zero or one syllable.
    if (syllables.size() <= 1) return;

    // A syllable covered by no word keeps nullopt.
    std::vector<std::optional<std::size_t>> wordOf(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t k = words[w].lower; k < words[w].upper; ++k) wordOf[k] = w;

    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& current = syllables[j];
        const std::int64_t nextTone = syllables[j + 1].tone;
        if (current.base == "bu" && current.tone == 4 && nextTone == 4) {
            // A-not-A (shi bu shi) keeps the fourth tone.
            const bool aNotA = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
            if (!aNotA) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            const auto word = wordOf[j];
            // A one-syllable word tagged "m" keeps yi at tone 1. A yi outside any word still gets
            // the change.
            const bool loneNumeral = word && words[*word].upper - words[*word].lower == 1 && tags[*word] == "m";
            if (!loneNumeral) current.tone = yiTone(nextTone);
        }
    }
    // Runs stop at word bounds here, so a third tone at a word's end is still 3.
    for (const WordRange& word : words) resolveThirdToneRuns(syllables, word.lower, word.upper);
    for (std::size_t w = 1; w < words.size(); ++w) {
        const WordRange& before = words[w - 1];
        const WordRange& after = words[w];
        // Skipping empty words keeps before.upper - 1 from wrapping below zero.
        if (before.upper == before.lower || after.upper == after.lower) continue;
        // Uses the tones left by the in-word pass. For words [3, 3] and [3], the in-word pass
        // gives 2, 3 | 3, and this step gives 2, 2 | 3.
        if (syllables[before.upper - 1].tone == 3 && syllables[after.lower].tone == 3)
            syllables[before.upper - 1].tone = 2;
    }
}

}  // namespace sonaric
