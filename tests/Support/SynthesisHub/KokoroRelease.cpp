/*
 * Assembles the tiny Kokoro English repository from the shared Kokoro and English front-end test
 * fixtures, plus a small lexicon. The same lexicon also supplies the list of known words.
 */
#include "tests/Support/SynthesisHub/KokoroRelease.hpp"

#include <nlohmann/json.hpp>

#include "tests/Sonaric/TTS/Kokoro/EnglishFrontEndFixtures.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"

namespace synthesishub {

namespace {

// Phonemes from the tiny vocabulary only ("a", "b", "ə"), a different string per word.
const std::vector<std::pair<std::string, std::vector<std::string>>>& lexicon() {
    // Each word maps to a distinct phoneme sequence, and knownWords lists the words in this order.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> words{
        {"hello", {"a", "b"}},
        {"world", {"b", "\u0259", "b"}},
        {"this", {"b", "a"}},
        {"is", {"a"}},
        {"a", {"\u0259"}},
        {"test", {"b", "a", "b"}},
        {"of", {"\u0259", "b"}},
        {"speech", {"b", "b", "a"}},
        {"synthesis", {"b", "\u0259", "a", "b"}},
        {"sonaric", {"a", "\u0259", "b", "a"}},
    };
    return words;
}

}  // namespace

const std::vector<std::string>& knownWords() {
    // Built once, on first call, from the lexicon's words.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> result;
        for (const auto& [word, phonemes] : lexicon()) result.push_back(word);
        return result;
    }();
    return words;
}

fakehub::HubRepository kokoroEnglishRepository(const std::filesystem::path& staging) {
    fakehub::HubRepository repo("Kestrow/kokoro-82m-coreml");
    kokorotest::publishStages(repo, "ANE", staging, true, 0.5, kokorotest::anyLength);
    repo.addFile("ANE/vocab.json", kokorotest::vocabJSON(), false);
    repo.addFile("ANE/af_heart.bin", kokorotest::voiceBinary(1.0f));
    englishfixtures::publishEnglishAssets(repo, staging);
    // The lexicon file holds every word under "lower", mapped to its phoneme array (for example
    // "hello" -> ["a", "b"]), next to an empty "caseSensitive" object.
    nlohmann::json lower = nlohmann::json::object();
    for (const auto& [word, phonemes] : lexicon()) lower[word] = phonemes;
    repo.addFile("us_lexicon_cache.json",
                 nlohmann::json{{"lower", lower}, {"caseSensitive", nlohmann::json::object()}}.dump(), false);
    return repo;
}

}  // namespace synthesishub
