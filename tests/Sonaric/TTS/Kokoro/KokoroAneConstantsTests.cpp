/*
 * Pins the Kokoro variant and version enums and their exact raw strings, the repository, voice
 * folder and voice catalog of each variant, the numeric and file-name constants, and the voice-id
 * character check. Table rows are checked one by one under SCOPED_TRACE, so a failure names its
 * variant. Any change to a catalog's order, size or default voice must be mirrored in the rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"

namespace sonaric {
namespace {

TEST(KokoroAneVariantTest, RawValuesRoundTripAndAreCaseSensitive) {
    // Listed in the same order as kokoroAneVariantAllCases, so index i pairs each case with its
    // string in both directions of the round trip.
    const char* raws[] = {"english", "mandarin", "japanese", "spanish", "french"};
    ASSERT_EQ(kokoroAneVariantAllCases.size(), 5u);
    for (std::size_t i = 0; i < kokoroAneVariantAllCases.size(); ++i) {
        EXPECT_EQ(rawValue(kokoroAneVariantAllCases[i]), raws[i]);
        EXPECT_EQ(kokoroAneVariantFromRawValue(raws[i]), kokoroAneVariantAllCases[i]);
    }
    // Parsing is exact: a capital letter, empty input or a trailing space gives an empty result
    // rather than the nearest variant.
    EXPECT_FALSE(kokoroAneVariantFromRawValue("English"));
    EXPECT_FALSE(kokoroAneVariantFromRawValue(""));
    EXPECT_FALSE(kokoroAneVariantFromRawValue("english "));

    EXPECT_EQ(rawValue(KokoroAneVersion::legacy), "legacy");
    EXPECT_EQ(rawValue(KokoroAneVersion::v3), "v3");
    EXPECT_EQ(kokoroAneVersionAllCases[0], KokoroAneVersion::legacy);
    EXPECT_EQ(kokoroAneVersionFromRawValue("v3"), KokoroAneVersion::v3);
    EXPECT_EQ(kokoroAneVersionFromRawValue("legacy"), KokoroAneVersion::legacy);
    // The version parser is equally strict; unknown versions such as "v2" and any change of case
    // are rejected.
    for (const char* other : {"V3", "v2", "", "Legacy"}) EXPECT_FALSE(kokoroAneVersionFromRawValue(other)) << other;
}

TEST(KokoroAneVariantTest, RepositoriesVoicesAndDefaults) {
    struct Row {
        KokoroAneVariant variant;
        Repo repo;
        bool subdir;
        const char* defaultVoice;
        std::size_t voices;
        const char* first;
        const char* last;
    };
    // Mandarin and Japanese each use their own repository and keep voice packs in a voices
    // subfolder; English, Spanish and French share the main repository with no subfolder. first
    // and last pin each catalog's order, for example the 103 Mandarin voices run from af_maple to
    // zm_100.
    const Row rows[] = {
        {KokoroAneVariant::english, Repo::kokoroAne, false, "af_heart", 54, "af_alloy", "zm_yunyang"},
        {KokoroAneVariant::mandarin, Repo::kokoroAneZh, true, "zf_001", 103, "af_maple", "zm_100"},
        {KokoroAneVariant::japanese, Repo::kokoroAneJa, true, "jf_alpha", 5, "jf_alpha", "jm_kumo"},
        {KokoroAneVariant::spanish, Repo::kokoroAne, false, "ef_dora", 3, "ef_dora", "em_santa"},
        {KokoroAneVariant::french, Repo::kokoroAne, false, "ff_siwis", 1, "ff_siwis", "ff_siwis"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.variant)));
        EXPECT_EQ(repo(row.variant), row.repo);
        EXPECT_EQ(useVoicesSubdir(row.variant), row.subdir);
        EXPECT_EQ(defaultVoice(row.variant), row.defaultVoice);
        const auto voices = knownVoices(row.variant);
        ASSERT_EQ(voices.size(), row.voices);
        EXPECT_EQ(voices.front(), row.first);
        EXPECT_EQ(voices.back(), row.last);
        // Each default voice must be in its own catalog. The set has the same size as the list
        // only if no id repeats.
        EXPECT_NE(std::find(voices.begin(), voices.end(), defaultVoice(row.variant)), voices.end());
        const std::set<std::string_view> unique(voices.begin(), voices.end());
        EXPECT_EQ(unique.size(), voices.size());
        // Every catalog id must also pass the voice-id character check tested at the bottom of
        // this file.
        for (std::string_view id : voices) EXPECT_FALSE(containsNonVoiceIdCharacters(id)) << id;
    }
}

TEST(KokoroAneConstantsTest, NumbersAndFileNames) {
    namespace K = KokoroAneConstants;
    EXPECT_EQ(K::sampleRate, 24000);
    EXPECT_EQ(K::maxInputTokens, 512);
    // maxPhonemeLength is two below maxInputTokens, and voicePackRows equals it.
    EXPECT_EQ(K::maxPhonemeLength, 510);
    EXPECT_EQ(K::maxAcousticFrames, 2000);
    EXPECT_EQ(K::defaultSpeed, 1.0f);
    // BOS and EOS share token id 0.
    EXPECT_EQ(K::bosTokenId, 0);
    EXPECT_EQ(K::eosTokenId, 0);
    EXPECT_EQ(K::voicePackRows, 510);
    EXPECT_EQ(K::voicePackCols, 256);
    EXPECT_EQ(K::g2pRemoteRepo, "Kestrow/kokoro-82m-coreml");
    EXPECT_EQ(K::g2pRemoteSubdir, "ANE-zh/assets");
    EXPECT_EQ(K::g2pwRemoteSubdir, "ANE-zh/g2pw");
    EXPECT_EQ(K::japaneseG2PRemoteSubdir, "ANE-ja/assets");
    EXPECT_EQ(K::jiebaHmmEmitRemoteFile, "jieba_hmm_emit.bin");
    EXPECT_EQ(K::g2pwPolyphonicCharsRemoteFile, "POLYPHONIC_CHARS.txt");
    EXPECT_EQ(K::g2pwModelBundle, "g2pw.mlmodelc");
    // Compared as a whole std::array, so the order of the Japanese G2P file names matters as well
    // as their spelling.
    const std::array<std::string_view, 5> japanese{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"};
    EXPECT_EQ(K::japaneseG2PFiles, japanese);
    EXPECT_EQ(K::frenchLexiconCacheFile, "fr_lexicon_cache.json");
    EXPECT_EQ(K::spanishLexiconCacheFile, "es_lexicon_cache.json");
}

TEST(KokoroAneConstantsTest, VoiceIdCharacters) {
    // Lowercase letters, digits and underscores pass, and the empty string reports false because
    // it has no character to flag. A capital letter, a hyphen, a space, the path text "../x" and a
    // UTF-8 encoded non-ASCII letter are each flagged.
    const std::pair<const char*, bool> cases[] = {
        {"zf_001", false},  {"", false},        {"af_heart", false}, {"Af_heart", true},
        {"af-heart", true}, {"af heart", true}, {"../x", true},      {"zf_\xc3\xa9", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(containsNonVoiceIdCharacters(text), expected) << text;
}

}  // namespace
}  // namespace sonaric
