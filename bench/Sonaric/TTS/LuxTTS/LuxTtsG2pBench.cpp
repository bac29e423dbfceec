// Measures the LuxTTS G2P converter, single-threaded: loading a generated lexicon of 140,000 entries
// (decompression and parsing; target under 300 ms) and phonemizing 1 MB of English-like prose (target
// at least 500 KB/s).
//
//   LuxTtsG2pBench [--entries 140000] [--megabytes 1]
//
// Lexicon and prose come from a fixed seed: words of 2 to 10 letters with made-up IPA readings, a fifth
// of them with final, reduced and vowel readings; the prose mixes lexicon words, plurals, capitalised
// words, numbers and punctuation. When the build generated the bundled resources (from festlex-cmu),
// their load through LuxTtsG2p::init() is timed as well.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Resources.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "tools/luxtts-g2p-resources/RawDeflate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Deterministic 64-bit linear congruential generator. Each call advances the state by one
// multiply-add, wrapping modulo 2^64, and reduces bits 33 to 63 modulo `bound`, giving a value in
// [0, bound). `bound` must be nonzero. One instance feeds the lexicon and then the prose, so
// changing --entries also changes the prose.
struct Generator {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::uint32_t below(std::uint32_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    }
};

// Thirty symbols, matching the `below(30)` in reading(). Several are two or three UTF-8 bytes, so
// a reading's byte length is not fixed per letter.
const char* const phones[] = {"p", "b", "t", "d", "k", "ɡ", "f",  "v", "θ", "ð",  "s", "z",  "ʃ", "m", "n",
                              "ŋ", "l", "ɹ", "w", "j", "æ", "ɑː", "ɛ", "ɪ", "iː", "ʊ", "uː", "ʌ", "ə", "eɪ"};

// Builds a reading of `letters` random phones with a stress mark placed before exactly one of
// them. For example, with letters 3 and stressed 1 the result is phone, ˈ, phone, phone. `letters`
// must be at least 1 for the modulo in below(); callers pass 2 to 10, or one less.
std::string reading(Generator& rng, std::size_t letters) {
    std::string out;
    const std::size_t stressed = rng.below(static_cast<std::uint32_t>(letters));
    for (std::size_t i = 0; i < letters; ++i) {
        if (i == stressed) out += "ˈ";
        out += phones[rng.below(30)];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 140000;
    double megabytes = 1;
    // Options are read in name/value pairs. An unknown name is skipped together with its value, a
    // trailing name without a value is ignored, and values are not checked.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtod(argv[i + 1], nullptr);
    }

    Generator rng;
    std::vector<std::string> words;
    std::string lexicon;
    std::unordered_set<std::string> seen;
    // Each lexicon line is the word, a tab and its reading, optionally followed by three more
    // tab-separated readings, and ends with a newline.
    while (words.size() < entries) {
        std::string word;
        // A draw of 0 to 8 gives words of 2 to 10 letters.
        const std::size_t length = 2 + rng.below(9);
        for (std::size_t k = 0; k < length; ++k) word += static_cast<char>('a' + rng.below(26));
        // A word already drawn is dropped and a new one drawn, so the loop stops only at `entries`
        // distinct words.
        if (!seen.insert(word).second) continue;
        lexicon += word + "\t" + reading(rng, length);
        // About one word in five gets the three extra readings; the middle one is one phone
        // shorter.
        if (rng.below(5) == 0)
            lexicon += "\t" + reading(rng, length) + "\t" + reading(rng, length - 1) + "\t" + reading(rng, length);
        lexicon += "\n";
        words.push_back(std::move(word));
    }
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c)
        letters += std::string(letters.empty() ? "" : ",") + "\"" + c + "\":\"ɛ" + c + "\"";
    const std::string aux = R"({"phrases":{"of course":{"mid":"ʌvkˈɔːɹs"}},"homographs":{},)"
                            R"("flag_set":{"verbf":["to"],"pause":["and"]},"letters":{)" +
                            letters + "}}";
    // Compression happens before the timer starts, so the load time covers only what fromData()
    // does with the compressed lexicon and the aux JSON.
    const std::string compressed = sonaric::luxtts_resources::deflateRaw(lexicon);

    const auto loadStart = Clock::now();
    const sonaric::LuxTtsG2p g2p = sonaric::LuxTtsG2p::fromData(compressed, aux);
    const double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();

    // For example, 1 MB gives 1,048,576 bytes.
    const std::size_t targetBytes = static_cast<std::size_t>(megabytes * 1024 * 1024);
    std::string prose;
    const char* const punctuation[] = {", ", ". ", "? ", "; ", " and ", " to "};
    // The size is checked only between sentences, so the prose can overrun the target by up to one
    // sentence.
    while (prose.size() < targetBytes) {
        const std::size_t sentence = 6 + rng.below(12);
        for (std::size_t k = 0; k < sentence; ++k) {
            std::string word = words[rng.below(static_cast<std::uint32_t>(words.size()))];
            // Lexicon words are all lowercase letters, so shifting by 'A' - 'a' capitalises the
            // first letter.
            if (k == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            if (rng.below(10) == 0) word += "s";
            // A number from 0 to 2999 replaces the whole word, discarding any capital or plural
            // added above.
            if (rng.below(40) == 0) word = std::to_string(rng.below(3000));
            prose += word;
            // A sentence ends with ", ", ". " or "? ". Inside a sentence, about one word in eight
            // is followed by "; ", " and " or " to " instead of a space.
            prose += k + 1 == sentence ? punctuation[rng.below(3)]
                                       : (rng.below(8) == 0 ? punctuation[3 + rng.below(3)] : " ");
        }
    }

    const auto phonemizeStart = Clock::now();
    const std::string phonemes = g2p.phonemize(prose);
    const double seconds = std::chrono::duration<double>(Clock::now() - phonemizeStart).count();

    // Throughput divides by 1024, so KB here means KiB per second.
    std::printf("lexicon: %zu entries (%zu bytes compressed) loaded in %.1f ms (target < 300 ms)\n", g2p.entryCount(),
                compressed.size(), loadMs);
    std::printf("phonemize: %zu bytes of prose in %.3f s = %.0f KB/s (target >= 500 KB/s), %zu bytes out\n",
                prose.size(), seconds, prose.size() / 1024.0 / seconds, phonemes.size());

    // The bundled load and the English run happen only when the lexicon resource is present in
    // this build.
    if (platform::Resources::find(sonaric::LuxTtsG2p::lexiconResource)) {
        const auto bundledStart = Clock::now();
        const sonaric::LuxTtsG2p bundled = sonaric::LuxTtsG2p::init();
        const double bundledMs = std::chrono::duration<double, std::milli>(Clock::now() - bundledStart).count();
        std::printf("bundled resources: %zu entries loaded in %.1f ms\n", bundled.entryCount(), bundledMs);
        // Real words this time: the prose's made-up words would all be spelled out.
        const char* const sentences[] = {
            "The quick brown fox jumps over the lazy dog. ",
            "We went to the market on Monday morning, and I bought some fresh bread for my family. ",
            "It was a beautiful day, so we decided to walk home through the park. ",
            "Children were playing near the water while their parents talked about work and school. ",
            "Don't you think it's wonderful when people take the time to enjoy simple things? ",
            "In 1984, the committee approved 3.5 million dollars for the new library's collection. "};
        std::string english;
        // Cycles through the six sentences (k % 6) until the English text reaches the same byte
        // target as the prose.
        for (std::size_t k = 0; english.size() < targetBytes; ++k) english += sentences[k % std::size(sentences)];
        const auto englishStart = Clock::now();
        const std::string englishPhonemes = bundled.phonemize(english);
        const double englishSeconds = std::chrono::duration<double>(Clock::now() - englishStart).count();
        std::printf("phonemize with the bundled lexicon: %zu bytes of English in %.3f s = %.0f KB/s, %zu bytes out\n",
                    english.size(), englishSeconds, english.size() / 1024.0 / englishSeconds, englishPhonemes.size());
    }
    return 0;
}
