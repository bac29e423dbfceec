// The Kokoro language front ends: the store's Mandarin, Japanese, French and Spanish front ends
// (variant checks, optional assets degrading, the Spanish back-off, default folders, the custom
// lexicon swapped in place), the manager's rows for those variants (pass-through rules, numbers,
// empty text, quoting the caller's text), and text to WAV in all four languages from the local hub
// with tiny stage bundles, a tiny g2pW bundle and generated assets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"
#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/G2P/Japanese/JapaneseTestDictionary.hpp"
#include "tests/Sonaric/TTS/G2P/Mandarin/MandarinTestAssets.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"

namespace kokoro_front_end_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// ---- Generated assets

// Pinyin tables: the numerals, 中, 国 and 行 (háng first, so that only the g2pW model reads xíng).
void writeMandarinTables(const fs::path& g2p) {
    using mandarintest::singleRecord;
    // The 18 entries here give the "singles=18" in the load log lines checked below; the phrase
    // table holds only 中国, which gives "phrases=1".
    const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> singles{
        {0x96F6, {"l\u00EDng"}},  {0x4E00, {"y\u012B"}},  {0x4E8C, {"\u00E8r"}},
        {0x4E09, {"s\u0101n"}},   {0x56DB, {"s\u00EC"}},  {0x4E94, {"w\u01D4"}},
        {0x516D, {"li\u00F9"}},   {0x4E03, {"q\u012B"}},  {0x516B, {"b\u0101"}},
        {0x4E5D, {"ji\u01D4"}},   {0x5341, {"sh\u00ED"}}, {0x767E, {"b\u01CEi"}},
        {0x5343, {"qi\u0101n"}},  {0x4E07, {"w\u00E0n"}}, {0x4E24, {"li\u01CEng"}},
        {0x4E2D, {"zh\u014Dng"}}, {0x56FD, {"gu\u00F3"}}, {0x884C, {"h\u00E1ng", "x\u00EDng"}}};
    // The single records are appended into one byte string and written as a single file.
    std::string singleBytes;
    for (const auto& [scalar, readings] : singles) singleBytes += singleRecord(scalar, readings);
    mandarintest::writeBytes(g2p / "pinyin_single.bin", singleBytes);
    mandarintest::writeBytes(g2p / "pinyin_phrases.bin",
                             mandarintest::phraseRecord("\u4E2D\u56FD", {"zh\u014Dng", "gu\u00F3"}));
}

void writeJiebaTables(const fs::path& g2p) {
    // The start, transition and emission values are encoded into three byte blobs, each written to
    // its own file. The emission table covers two characters, which the store logs as "emit
    // chars=2".
    const auto encoded = MandarinJiebaHmmTables({-0.5, -1e10, -1e10, -1.0},
                                                {{-1e10, -1.0, -0.5, -1e10},
                                                 {-1e10, -1.0, -0.5, -1e10},
                                                 {-0.5, -1e10, -1e10, -1.0},
                                                 {-0.5, -1e10, -1e10, -1.0}},
                                                {{"\u4E2D", {-1, -2, -3, -1}}, {"\u884C", {-2, -2, -1, -1}}})
                             .encoded();
    mandarintest::writeBytes(g2p / "jieba_hmm_start.bin", encoded.start);
    mandarintest::writeBytes(g2p / "jieba_hmm_trans.bin", encoded.trans);
    mandarintest::writeBytes(g2p / "jieba_hmm_emit.bin", encoded.emit);
}

// The tiny dictionary's files and a word list in `folder`.
void writeJapaneseAssets(const fs::path& folder) {
    // The tiny dictionary files come from the shared test support; the word list holds two words,
    // one per line.
    sonaric::testing::copyTinyDictionary(folder);
    mandarintest::writeBytes(folder / "ja_words.txt", "\u65E5\u672C\n\u5B66\u6821\n");
}

// Builds the lexicon JSON layout the store reads: a "lower" map from one word to its phoneme
// pieces and an empty "caseSensitive" object.
std::string lexiconJSON(const std::string& word, const std::vector<std::string>& pieces) {
    return nlohmann::json{{"lower", {{word, pieces}}}, {"caseSensitive", nlohmann::json::object()}}.dump();
}

// Single-entry lexicons, used both as local cache files and as files published on the hub.
const std::string spanishLexicon = lexiconJSON("hola", {"\u02C8o", "\u028E", "a"});
const std::string frenchLexicon = lexiconJSON("bonjour", {"b", "\u0254\u0303", "\u0292", "u", "\u0281"});

// A vocabulary of the first two symbols that occur once each in `phonemes`, so that the phonemes
// encode to the four ids the tiny chain takes (BOS, 5, 7, EOS).
std::string twoSymbolVocabulary(const std::string& phonemes) {
    // Works on Unicode scalars rather than bytes, so a multi-byte phoneme such as ʎ counts as one
    // symbol.
    const auto scalars = platform::Unicode::scalars(phonemes);
    std::vector<std::string> symbols;
    for (const char32_t s : scalars) {
        // Symbols that occur more than once, and spaces, are skipped, so each chosen symbol
        // encodes to exactly one id. For "abca", 'a' repeats, so 'b' gets 5 and 'c' gets 7.
        if (std::count(scalars.begin(), scalars.end(), s) != 1 || s == U' ') continue;
        std::string symbol;
        platform::Unicode::appendUTF8(symbol, s);
        symbols.push_back(symbol);
        if (symbols.size() == 2) break;
    }
    // With fewer than two single symbols the four-id sequence cannot be formed, so the helper
    // throws instead of writing a vocabulary that cannot encode it.
    if (symbols.size() < 2) throw std::runtime_error("no two single symbols in '" + phonemes + "'");
    return nlohmann::json{{symbols[0], 5}, {symbols[1], 7}}.dump();
}

// A null model under every stage key: enough for installLoadedForTesting to mark the store loaded
// without running any model.
KokoroAneModelStore::Models placeholderModels() {
    KokoroAneModelStore::Models models;
    for (const auto stage : kokoroAneStageAllCases) models[stage] = nullptr;
    return models;
}

// Bopomofo form of a pinyin base and tone; .value() assumes the encoding exists.
std::string enc(const char* base, std::int64_t tone) {
    return MandarinBopomofoMap::encode(base, tone, false).value();
}

class KokoroFrontEndTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        // Stores built with std::nullopt as their models root read from here in the tests below,
        // as the Japanese default-folder test shows.
        homeModels = directory / "home" / ".cache" / "sonaric" / "Models";
        // The asset directory handed to installLoadedForTesting; front ends read their tables from
        // below it.
        repo = directory / "repo";
    }

    // A store of `variant` that counts as loaded, with `repo` as its asset directory.
    std::shared_ptr<KokoroAneModelStore> installedStore(KokoroAneVariant variant) {
        auto store = std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::cpuOnly(), variant);
        // Marks the store loaded with placeholder models and an empty vocabulary. Front-end
        // requests then read files from repo and need no hub download.
        store->installLoadedForTesting(placeholderModels(), KokoroAneVocab{}, repo);
        return store;
    }

    // Counts the log lines in a category that start with prefix; used to prove that a load or a
    // failure happened a given number of times.
    std::size_t count(const std::string& category, const std::string& prefix) const {
        const auto all = messages(category);
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
    }

    // The CI variable is unset for each test and put back when the fixture is destroyed.
    foundation_test::ScopedEnvironment ci_{"CI", std::nullopt};
    fs::path homeModels, repo;
};

// ---- The store

TEST_F(KokoroFrontEndTest, EachFrontEndRefusesAStoreOfAnotherVariant) {
    // The tables are written so that the failure below comes from the variant check, not from
    // missing files.
    writeMandarinTables(repo / "g2p");
    const auto japanese = installedStore(KokoroAneVariant::japanese);
    // Each front-end accessor checks the store's variant first and throws inputProcessingFailed,
    // naming the language that was asked for.
    auto error = kokorotest::caughtKokoroError([&] { japanese->mandarinG2PPipeline(); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
    EXPECT_EQ(error.texts(), (std::vector<std::string>{"Mandarin G2P requested on a non-mandarin store"}));
    error = kokorotest::caughtKokoroError([&] { installedStore(KokoroAneVariant::mandarin)->japaneseFrontend(); });
    EXPECT_EQ(error.texts(), (std::vector<std::string>{"Japanese G2P requested on a non-japanese store"}));
    error = kokorotest::caughtKokoroError([&] { installedStore(KokoroAneVariant::spanish)->frenchFrontend(); });
    EXPECT_EQ(error.texts(), (std::vector<std::string>{"French G2P requested on a non-french store"}));

    // This store was never loaded, so it has no asset directory, and the Mandarin accessor throws
    // modelNotLoaded instead.
    KokoroAneModelStore unloaded(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
    error = kokorotest::caughtKokoroError([&] { unloaded.mandarinG2PPipeline(); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::modelNotLoaded);
    EXPECT_EQ(error.texts(), (std::vector<std::string>{"Mandarin G2P (repo not initialized)"}));
    // None of these failures made a request to the hub.
    EXPECT_TRUE(filePaths().empty());
}

TEST_F(KokoroFrontEndTest, StoresAndPipelinesStartWithTheSharedEmptyCustomLexicon) {
    const KokoroAneModelStore store(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
    // A new store starts with the shared empty custom lexicon, whose longest key has 0 characters;
    // a pipeline built without one gets the same empty lexicon.
    EXPECT_TRUE(store.mandarinCustomLexicon().isEmpty());
    EXPECT_EQ(store.mandarinCustomLexicon().maxKeyCharCount(), 0);
    EXPECT_EQ(MandarinG2P(MandarinPinyinDict()).customLexicon(), MandarinCustomLexicon::empty());
}

TEST_F(KokoroFrontEndTest, MandarinPipelineRunsWithoutJiebaOrG2pwWhenTheyAreMissingOrBroken) {
    writeMandarinTables(repo / "g2p");
    auto store = installedStore(KokoroAneVariant::mandarin);
    // Neither the HMM tables nor the g2pW files are on the hub.
    auto pipeline = store->mandarinG2PPipeline();
    // Neither optional part is present, yet the pipeline builds and reads 行 from the dictionary
    // alone, taking its first reading, háng.
    EXPECT_FALSE(pipeline.hasJiebaHmm());
    EXPECT_FALSE(pipeline.hasG2pw());
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded Mandarin G2P (phrases=1, singles=18, jieba=false, g2pw=off)"));
    EXPECT_EQ(pipeline.phonemize("\u884C"), enc("hang", 2));

    // Unparsable tables and a bundle that does not load: logged, and the pipeline still builds.
    store->cleanup();
    // cleanup drops the loaded state and the cached pipeline, so the store is installed again
    // before the next request rebuilds from the files written below.
    store->installLoadedForTesting(placeholderModels(), KokoroAneVocab{}, repo);
    // Three bytes cannot parse as HMM tables and the model text is not a valid program. Each
    // failure is logged once and the pipeline falls back to the dictionary; the second "Loaded
    // Mandarin G2P" line shows it was rebuilt.
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"})
        mandarintest::writeBytes(repo / "g2p" / name, "xyz");
    mandarintest::writeBytes(repo / "g2pw" / "vocab.txt", mandarintest::tinyVocabText());
    mandarintest::writeBytes(repo / "g2pw" / "POLYPHONIC_CHARS.txt", mandarintest::tinyCatalogText());
    mandarintest::writeBytes(repo / "g2pw" / "g2pw.mlmodelc" / "model.mil", "not a program");
    pipeline = store->mandarinG2PPipeline();
    EXPECT_FALSE(pipeline.hasJiebaHmm());
    EXPECT_FALSE(pipeline.hasG2pw());
    EXPECT_EQ(count("KokoroAneModelStore", "Jieba HMM tables failed to parse ("), 1u);
    EXPECT_TRUE(loggedContainingIn("KokoroAneModelStore", "); HMM segmentation disabled."));
    EXPECT_EQ(count("KokoroAneModelStore", "g2pW load failed ("), 1u);
    EXPECT_TRUE(loggedContainingIn("KokoroAneModelStore", ") \u2014 Mandarin G2P will run dict-only"));
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Mandarin G2P (phrases=1, singles=18, jieba=false, g2pw=off)"), 2u);

    // Both in order: the HMM segments and the tiny network reads 行 as xíng.
    store->cleanup();
    store->installLoadedForTesting(placeholderModels(), KokoroAneVocab{}, repo);
    writeJiebaTables(repo / "g2p");
    // The broken g2pW folder is removed first, so no stale file sits next to the tiny assets.
    fs::remove_all(repo / "g2pw");
    mandarintest::writeTinyG2pwAssets(repo / "g2pw");
    pipeline = store->mandarinG2PPipeline();
    EXPECT_TRUE(pipeline.hasJiebaHmm());
    EXPECT_TRUE(pipeline.hasG2pw());
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded jieba HMM tables (emit chars=2)"));
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded Mandarin G2P (phrases=1, singles=18, jieba=true, g2pw=on)"));
    // With g2pW loaded, the network overrides the dictionary's first reading and picks xíng, shown
    // in Bopomofo with tone 2.
    EXPECT_EQ(pipeline.phonemize("\u884C"),
              "\u3112\u3127\u3125"
              "2");
}

TEST_F(KokoroFrontEndTest, ACustomLexiconIsSwappedIntoTheCachedPipelineAndSurvivesCleanup) {
    writeMandarinTables(repo / "g2p");
    auto store = installedStore(KokoroAneVariant::mandarin);
    // The manager is given the test's store, so it shares that store's cached pipeline.
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                             store);
    EXPECT_EQ(manager.phonemes("\u4E2D"), enc("zhong", 1));
    // The lexicon is swapped into the cached pipeline: 中 moves from tone 1 to tone 4 while the
    // load count stays at one.
    manager.setMandarinCustomLexicon(
        MandarinCustomLexicon(std::map<std::string, std::vector<std::string>>{{"\u4E2D", {"zhong4"}}}));
    EXPECT_EQ(manager.phonemes("\u4E2D"), enc("zhong", 4));
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Mandarin G2P"), 1u);  // no rebuild

    store->cleanup();
    store->installLoadedForTesting(placeholderModels(), KokoroAneVocab{}, repo);
    // The custom lexicon belongs to the store and outlives cleanup, so the rebuilt pipeline, the
    // second load, still applies it.
    EXPECT_EQ(store->mandarinCustomLexicon().count(), 1u);
    EXPECT_EQ(store->mandarinG2PPipeline().phonemize("\u4E2D"), enc("zhong", 4));
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Mandarin G2P"), 2u);
}

TEST_F(KokoroFrontEndTest, AFailedSpanishLexiconIsNotRetriedFor300Seconds) {
    // The injected clock starts at a fixed point; the shared_ptr lets the test move time forward
    // after the lambda has captured it.
    auto now = std::make_shared<Clock::time_point>(Clock::time_point(std::chrono::hours(1000)));
    KokoroAneModelStore store(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::spanish);
    store.setClockForTesting([now] { return *now; });
    // The repository exists but has no lexicon file, so the first fetch fails.
    hub->addRepository(fakehub::HubRepository("Kestrow/kokoro-82m-coreml"));

    // A failed fetch gives an empty lexicon instead of throwing, and the failure is logged once.
    EXPECT_TRUE(store.spanishLexicon()->lower.empty());
    EXPECT_EQ(count("KokoroAneModelStore", "Spanish lexicon unavailable ("), 1u);
    EXPECT_TRUE(loggedContainingIn("KokoroAneModelStore", "); using spelling rules only"));
    // The hub requests made by the failed attempt, used to show that no later call fetches again
    // inside the back-off.
    const auto requests = filePaths().size();
    EXPECT_GE(requests, 1u);

    hub->updateRepository("Kestrow/kokoro-82m-coreml",
                          [](fakehub::HubRepository& r) { r.addFile("es_lexicon_cache.json", spanishLexicon, false); });
    *now += std::chrono::seconds(299);
    // 299 seconds after the failure, the remembered failure still applies: no new request and no
    // new log line, even though the file now exists.
    EXPECT_TRUE(store.spanishLexicon()->lower.empty());
    EXPECT_EQ(filePaths().size(), requests);
    EXPECT_EQ(count("KokoroAneModelStore", "Spanish lexicon unavailable ("), 1u);

    *now += std::chrono::seconds(1);
    // At exactly 300 seconds the store tries again and loads the single "hola" exception.
    EXPECT_EQ(store.spanishLexicon()->lower.size(), 1u);
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded Spanish lexicon (1 exceptions)"));
    EXPECT_EQ(store.spanishLexicon()->lower.count("hola"), 1u);
}

TEST_F(KokoroFrontEndTest, JapaneseFrontEndBeforeAnyLoadUsesTheDefaultRepositoryFolder) {
    writeJapaneseAssets(models / "kokoro-82m-coreml" / "ANE-ja" / "g2p");
    // With no earlier load, the Japanese front end reads <models>/kokoro-82m-coreml/ANE-ja/g2p.
    KokoroAneModelStore given(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::japanese);
    const auto frontEnd = given.japaneseFrontend();
    // A second call returns the same shared front end, and only one load is logged.
    EXPECT_EQ(given.japaneseFrontend(), frontEnd);
    EXPECT_FALSE(frontEnd->phonemize("\u65E5\u672C").empty());
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Japanese G2P (MeCab + Cutlet)"), 1u);

    writeJapaneseAssets(homeModels / "kokoro-82m-coreml" / "ANE-ja" / "g2p");
    // Without a models root, the store falls back to the home models folder; the assets are
    // already there, so nothing is fetched from the hub.
    KokoroAneModelStore defaulted(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::japanese);
    EXPECT_NE(defaulted.japaneseFrontend(), nullptr);
    EXPECT_TRUE(filePaths().empty());
}

// ---- The manager's rows

TEST_F(KokoroFrontEndTest, JapanesePassesPhonemesThroughButNotDigitsOrEmptyText) {
    writeJapaneseAssets(repo / "g2p");
    KokoroAneManager manager(KokoroAneVariant::japanese, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                             installedStore(KokoroAneVariant::japanese));
    // Text made only of phoneme characters, including punctuation and guillemets, is returned
    // unchanged, and the Japanese G2P is never loaded.
    EXPECT_EQ(manager.phonemes("k\u0251\u02D0 d\u0259, \u00ABja\u00BB."), "k\u0251\u02D0 d\u0259, \u00ABja\u00BB.");
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Japanese G2P"), 0u);
    // A digit is text: the Japanese front end reads it.
    EXPECT_NE(manager.phonemes("ab1"), "ab1");
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Japanese G2P"), 1u);
    // Empty text is not passed through; it reaches the Japanese front end, which rejects it.
    const auto error = kokorotest::caughtKokoroError([&] { manager.phonemes(""); });
    EXPECT_EQ(error.texts(), (std::vector<std::string>{"Japanese G2P received empty text."}));

    // IPA letters, modifier letters, the em dash, the single angle quote and the space count as
    // phoneme characters.
    EXPECT_FALSE(KokoroAneManager::containsNonPhonemeCharacters("abc \u0283\u02C8\u1D4A\u2014\u203A"));
    // Each of these is flagged on its own: a digit, kana, a hanzi, a no-break space, an inverted
    // question mark, a tab, a line separator and a Cyrillic letter.
    for (const char* text : {"1", "\u3042", "\u65E5", "\u00A0", "\u00BF", "\t", "\u2028", "\u0400"})
        EXPECT_TRUE(KokoroAneManager::containsNonPhonemeCharacters(text)) << text;
}

TEST_F(KokoroFrontEndTest, MandarinPassesTextWithoutHanziThroughAndReadsDigitsAsNumerals) {
    writeMandarinTables(repo / "g2p");
    auto store = installedStore(KokoroAneVariant::mandarin);
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                             store);
    // Text with no hanzi is passed through unchanged, without building the pipeline.
    EXPECT_EQ(manager.phonemes("ni hao!"), "ni hao!");
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded Mandarin G2P"), 0u);
    // Digits are first normalized to Chinese numerals, which count as hanzi. So "2024" goes
    // through the pipeline, its output matches phonemizing the numerals directly, and no digit
    // reaches the output.
    const std::string numerals = MandarinNumberNormalizer::normalize("2024");
    ASSERT_TRUE(MandarinG2P::looksLikeHanzi(numerals));
    const auto phonemes = manager.phonemes("2024");
    EXPECT_EQ(phonemes, store->mandarinG2PPipeline().phonemize(numerals));
    EXPECT_EQ(phonemes.find("2024"), std::string::npos);
}

TEST_F(KokoroFrontEndTest, RomanceTextWithoutLettersFailsQuotingTheCallersText) {
    // Both lexicon caches are written under the home models folder before the stores are built.
    mandarintest::writeBytes(homeModels / "kokoro" / "fr_lexicon_cache.json", frenchLexicon);
    mandarintest::writeBytes(homeModels / "kokoro" / "es_lexicon_cache.json", spanishLexicon);
    for (const auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        KokoroAneManager manager(variant, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                                 installedStore(variant));
        // Punctuation alone, and a 13-digit number, each produce no phonemes. The error quotes the
        // caller's original text, not any normalized form.
        for (const std::string text : {"?! ...", "1000000000000"}) {
            const auto error = kokorotest::caughtKokoroError([&] { manager.phonemes(text); });
            EXPECT_EQ(error.texts(), (std::vector<std::string>{"G2P produced no phonemes for '" + text + "'."}))
                << rawValue(variant);
        }
        // The lexicon word still phonemizes, so the failure above is tied to the input and not to
        // a broken front end.
        EXPECT_FALSE(manager.phonemes(variant == KokoroAneVariant::french ? "bonjour" : "hola").empty());
    }
}

// ---- Text to WAV from the local hub

class KokoroLanguagesHubTest : public KokoroFrontEndTest {
protected:
    // The variant's folder of "Kestrow/kokoro-82m-coreml": stages, a vocabulary of two symbols of
    // `phonemes` and the default voice (the English folder also keeps its own default voice).
    fakehub::HubRepository repository(const std::string& folder, const std::string& voiceFile,
                                      const std::string& phonemes) {
        fakehub::HubRepository r("Kestrow/kokoro-82m-coreml");
        // The stage bundles, a vocabulary mapping two symbols of the expected phonemes to ids 5
        // and 7, and a voice pack filled with 2.0 make up the tiny chain under the variant's
        // folder.
        kokorotest::publishStages(r, folder, staging);
        r.addFile(folder + "/vocab.json", twoSymbolVocabulary(phonemes), false);
        r.addFile(folder + "/" + voiceFile, kokorotest::voiceBinary(2.0f));
        if (folder == "ANE") r.addFile("ANE/af_heart.bin", kokorotest::voiceBinary(1.0f));
        return r;
    }

    // Speaks `text` through a new manager and checks the chain's audio and the WAV bytes.
    KokoroAneSynthesisResult speak(KokoroAneVariant variant, const std::string& text, const std::string& phonemes) {
        // The manager is given a models root and no store, so initialize downloads the variant's
        // folder from the local hub.
        KokoroAneManager manager(variant, std::nullopt, models, KokoroAneComputeUnits::cpuOnly());
        manager.initialize();
        auto result = manager.synthesizeDetailed(text);
        EXPECT_EQ(result.phonemes, phonemes);
        EXPECT_EQ(result.samples, kokorotest::chainAudio);
        // The WAV is a 44-byte header plus two bytes per sample; for 100 samples that is 244
        // bytes.
        EXPECT_EQ(manager.synthesize(text).size(), 44u + 2 * kokorotest::chainAudio.size());
        return result;
    }
};

TEST_F(KokoroLanguagesHubTest, SpeaksMandarinWithTheG2pwModel) {
    const std::string phonemes =
        "\u3112\u3127\u3125"
        "2";
    // The voice sits under voices/ because Mandarin uses the voice subfolder.
    auto r = repository("ANE-zh", "voices/zf_001.bin", phonemes);
    const fs::path staged = staging / "zh";
    writeMandarinTables(staged / "assets");
    writeJiebaTables(staged / "assets");
    mandarintest::writeTinyG2pwAssets(staged / "g2pw");
    // The tables go to ANE-zh/assets and the tiny network to ANE-zh/g2pw. The expected phonemes
    // are g2pW's xíng reading, so the test passes only if the hub-fetched network ran.
    r.addTree("ANE-zh/assets", staged / "assets");
    r.addTree("ANE-zh/g2pw", staged / "g2pw");
    hub->addRepository(r);
    const auto result = speak(KokoroAneVariant::mandarin, "\u884C", phonemes);
    EXPECT_EQ(result.normalizedText, "\u884C");
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded Mandarin G2P (phrases=1, singles=18, jieba=true, g2pw=on)"));
}

TEST_F(KokoroLanguagesHubTest, SpeaksJapaneseAndPassesItsPhonemesThrough) {
    const fs::path staged = staging / "ja";
    writeJapaneseAssets(staged);
    const std::string text = "\u65E5\u672C\u8A9E\u3067\u3059";
    // The expected phonemes come from loading the Japanese G2P straight from the staged files on
    // width-normalized text, so the dictionary's output is not written into the test by hand.
    const std::string phonemes = JapaneseG2P::load(staged)->phonemize(normalizeJapaneseWidth(text));
    auto r = repository("ANE-ja", "voices/jf_alpha.bin", phonemes);
    r.addTree("ANE-ja/assets", staged);
    hub->addRepository(r);
    const auto result = speak(KokoroAneVariant::japanese, text, phonemes);
    EXPECT_EQ(result.normalizedText, text);
    // Pass-through is checked only when the produced phonemes contain no non-phoneme character.
    // Then the manager skips G2P and reports no normalized text.
    if (!KokoroAneManager::containsNonPhonemeCharacters(phonemes)) {
        KokoroAneManager manager(KokoroAneVariant::japanese, std::nullopt, models, KokoroAneComputeUnits::cpuOnly());
        const auto passed = manager.synthesizeDetailed(phonemes);
        EXPECT_EQ(passed.normalizedText, std::nullopt);
        EXPECT_EQ(passed.samples, kokorotest::chainAudio);
    }
}

TEST_F(KokoroLanguagesHubTest, SpeaksSpanishWithItsExceptionsLexicon) {
    const std::string text = "hola";
    // The expected phonemes use a lexicon holding only the hola exception. ASSERT_NE proves the
    // exception changes the result, so matching it shows the hub lexicon was used rather than
    // spelling rules alone.
    const std::string phonemes = SpanishG2P::phonemize(text, [] {
        KokoroAneLexicon lexicon;
        lexicon.lower.emplace("hola", "\u02C8o\u028Ea");
        return lexicon;
    }());
    ASSERT_NE(phonemes, SpanishG2P::phonemize(text));
    auto r = repository("ANE", "ef_dora.bin", phonemes);
    r.addFile("es_lexicon_cache.json", spanishLexicon, false);
    hub->addRepository(r);
    const auto result = speak(KokoroAneVariant::spanish, text, phonemes);
    EXPECT_EQ(result.normalizedText, text);
    EXPECT_TRUE(loggedIn("KokoroAneModelStore", "Loaded Spanish lexicon (1 exceptions)"));
}

TEST_F(KokoroLanguagesHubTest, SpeaksFrenchAfterWarmingItsFrontEnd) {
    // The multilingual G2P set is already cached (complete bundle folders), so the warm-up fetches nothing.
    for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
        for (const char* file :
             {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"})
            mandarintest::writeBytes(homeModels / "kokoro" / name / file, "x");
    // The expected French phonemes come from verbalizing numbers and then running FrenchG2P with
    // the bonjour entry and no model.
    const std::string text = "Bonjour";
    KokoroAneLexicon lexicon;
    lexicon.lower.emplace("bonjour", "b\u0254\u0303\u0292u\u0281");
    const std::string phonemes = FrenchG2P(lexicon, nullptr).phonemize(verbalizeRomanceNumbers(text, true));
    auto r = repository("ANE", "ff_siwis.bin", phonemes);
    r.addFile("fr_lexicon_cache.json", frenchLexicon, false);
    hub->addRepository(r);
    const auto result = speak(KokoroAneVariant::french, text, phonemes);
    EXPECT_EQ(result.normalizedText, text);
    // The front end is built exactly once across the warm-up and the synthesis, with the one
    // lexicon entry from the hub.
    EXPECT_EQ(count("KokoroAneModelStore", "Loaded French G2P (1 lexicon entries)"), 1u);
}

}  // namespace kokoro_front_end_tests
