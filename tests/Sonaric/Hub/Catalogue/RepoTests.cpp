/*
 * Checks the Repo catalogue against a hand-written table of every case: its index, identifier,
 * name, local folder, hub path, optional sub-path, and whether its revision is pinned to a commit.
 * The first test compares each column row by row. The second checks rules that tie columns
 * together, such as the identifier being the owner prefix plus the name, and the folder being the
 * name without -coreml. The remaining tests cover pinned commits, exact identifier lookup and the
 * Parakeet encoder precision enum. Two local helpers rebuild the derived folder text and recognise
 * a commit hash.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Sonaric/Hub/Catalogue/ParakeetEncoderPrecision.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

using namespace sonaric;

namespace {

// One row per Repo case, listed in declaration order. The index must equal the row's position, and
// folderName is compared directly whatever fixedFolder says.
struct RepoRow {
    Repo repo;
    std::size_t index;
    std::string_view rawValue;
    std::string_view name;
    std::string_view folderName;
    bool fixedFolder;  // a fixed folder text rather than the name with "-coreml" removed
    std::string_view remotePath;
    // Set only when the identifier points below a hub repository; remotePath then names that
    // repository alone.
    std::optional<std::string_view> subPath;
    bool pinned;  // a pinned commit rather than "main"
};

// The whole catalogue, in declaration order.
const RepoRow catalogue[] = {
    {Repo::zimS1Forms, 0, "Kestrow/zim-s1-forms-coreml", "zim-s1-forms-coreml", "zim-s1-forms", false,
     "Kestrow/zim-s1-forms-coreml", std::nullopt, false},
    {Repo::vad, 1, "Kestrow/silero-vad-coreml", "silero-vad-coreml", "silero-vad", false, "Kestrow/silero-vad-coreml",
     std::nullopt, false},
    {Repo::quelvo, 2, "Kestrow/quelvo-coreml", "quelvo-coreml", "quelvo", false, "Kestrow/quelvo-coreml", std::nullopt,
     false},
    {Repo::parakeetV3, 3, "Kestrow/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3",
     false, "Kestrow/parakeet-tdt-0.6b-v3-coreml", std::nullopt, false},
    {Repo::parakeetVelden, 4, "Kestrow/parakeet-velden-coreml", "parakeet-velden-coreml", "parakeet-velden", false,
     "Kestrow/parakeet-velden-coreml", std::nullopt, false},
    {Repo::parakeetZarin, 5, "Kestrow/parakeet-zarin-coreml", "parakeet-zarin-coreml", "parakeet-zarin", false,
     "Kestrow/parakeet-zarin-coreml", std::nullopt, true},
    {Repo::tarvik2, 6, "Kestrow/tarvik-2-coreml", "tarvik-2-coreml", "tarvik-2", false, "Kestrow/tarvik-2-coreml",
     std::nullopt, false},
    {Repo::parakeetV2, 7, "Kestrow/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2",
     false, "Kestrow/parakeet-tdt-0.6b-v2-coreml", std::nullopt, false},
    {Repo::parakeetCtc110m, 8, "Kestrow/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "parakeet-ctc-110m-coreml", true, "Kestrow/parakeet-ctc-110m-coreml", std::nullopt, false},
    {Repo::parakeetCtc06b, 9, "Kestrow/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "parakeet-ctc-0.6b-coreml", true, "Kestrow/parakeet-ctc-0.6b-coreml", std::nullopt, false},
    {Repo::senseVoiceSmall, 10, "Kestrow/sensevoice-small-coreml", "sensevoice-small-coreml", "sensevoice-small", false,
     "Kestrow/sensevoice-small-coreml", std::nullopt, false},
    {Repo::campPlus, 11, "Kestrow/campplus-coreml", "campplus-coreml", "campplus", false, "Kestrow/campplus-coreml",
     std::nullopt, false},
    {Repo::fsmnVad, 12, "Kestrow/fsmn-vad-coreml", "fsmn-vad-coreml", "fsmn-vad", false, "Kestrow/fsmn-vad-coreml",
     std::nullopt, false},
    {Repo::paraformerLargeZh, 13, "Kestrow/paraformer-large-zh-coreml", "paraformer-large-zh-coreml",
     "paraformer-large-zh", false, "Kestrow/paraformer-large-zh-coreml", std::nullopt, false},
    {Repo::parakeetJa, 14, "Kestrow/parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", "parakeet-ja", true,
     "Kestrow/parakeet-0.6b-ja-coreml", std::nullopt, false},
    {Repo::parakeetEou160, 15, "Kestrow/parakeet-realtime-eou-120m-coreml/160ms",
     "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms", true,
     "Kestrow/parakeet-realtime-eou-120m-coreml", "160ms", false},
    {Repo::parakeetEou320, 16, "Kestrow/parakeet-realtime-eou-120m-coreml/320ms",
     "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms", true,
     "Kestrow/parakeet-realtime-eou-120m-coreml", "320ms", false},
    {Repo::parakeetEou1280, 17, "Kestrow/parakeet-realtime-eou-120m-coreml/1280ms",
     "parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-eou-streaming/1280ms", true,
     "Kestrow/parakeet-realtime-eou-120m-coreml", "1280ms", false},
    {Repo::nemotronStreaming2240, 18, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron-streaming/2240ms", true,
     "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", false},
    {Repo::nemotronStreaming1120, 19, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-streaming/1120ms", true,
     "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", false},
    {Repo::nemotronStreaming560, 20, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-streaming/560ms", true,
     "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", false},
    {Repo::parakeetUnified, 21, "Kestrow/parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml",
     "parakeet-unified-en-0.6b", false, "Kestrow/parakeet-unified-en-0.6b-coreml", std::nullopt, false},
    {Repo::nemotronMultilingual, 22, "Kestrow/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "nemotron-multilingual", true,
     "Kestrow/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt, false},
    {Repo::diarizer, 23, "Kestrow/speaker-diarization-coreml", "speaker-diarization-coreml", "speaker-diarization",
     false, "Kestrow/speaker-diarization-coreml", std::nullopt, true},
    {Repo::kokoro, 24, "Kestrow/kokoro-82m-coreml", "kokoro-82m-coreml", "kokoro", true, "Kestrow/kokoro-82m-coreml",
     std::nullopt, false},
    {Repo::kokoroAne, 25, "Kestrow/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", true,
     "Kestrow/kokoro-82m-coreml", "ANE", false},
    {Repo::kokoroAneZh, 26, "Kestrow/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh",
     true, "Kestrow/kokoro-82m-coreml", "ANE-zh", false},
    {Repo::kokoroAneJa, 27, "Kestrow/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja",
     true, "Kestrow/kokoro-82m-coreml", "ANE-ja", false},
    {Repo::sortformer, 28, "Kestrow/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", "sortformer",
     true, "Kestrow/diar-streaming-sortformer-coreml", std::nullopt, false},
    {Repo::nemotron3Diarization, 29, "Kestrow/nemotron-3-diarization-coreml", "nemotron-3-diarization-coreml",
     "nemotron-3-diarization", false, "Kestrow/nemotron-3-diarization-coreml", std::nullopt, false},
    {Repo::lseendAmi, 30, "Kestrow/ls-eend-coreml/optimized/ami", "ls-eend-coreml/optimized/ami", "ls-eend/ami", true,
     "Kestrow/ls-eend-coreml", "optimized/ami", false},
    {Repo::lseendCallHome, 31, "Kestrow/ls-eend-coreml/optimized/ch", "ls-eend-coreml/optimized/ch", "ls-eend/ch", true,
     "Kestrow/ls-eend-coreml", "optimized/ch", false},
    {Repo::lseendDihard2, 32, "Kestrow/ls-eend-coreml/optimized/dih2", "ls-eend-coreml/optimized/dih2", "ls-eend/dih2",
     true, "Kestrow/ls-eend-coreml", "optimized/dih2", false},
    {Repo::lseendDihard3, 33, "Kestrow/ls-eend-coreml/optimized/dih3", "ls-eend-coreml/optimized/dih3", "ls-eend/dih3",
     true, "Kestrow/ls-eend-coreml", "optimized/dih3", false},
    {Repo::pocketTts, 34, "Kestrow/pocket-tts-coreml", "pocket-tts-coreml", "pocket-tts", false,
     "Kestrow/pocket-tts-coreml", std::nullopt, false},
    {Repo::multilingualG2p, 35, "Kestrow/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5", false,
     "Kestrow/charsiu-g2p-byt5-coreml", std::nullopt, false},
    {Repo::parakeetTdtCtc110m, 36, "Kestrow/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml",
     "parakeet-tdt-ctc-110m", true, "Kestrow/parakeet-tdt-ctc-110m-coreml", std::nullopt, false},
    {Repo::cohereTranscribeCoreml, 37, "Kestrow/cohere-transcribe-03-2026-coreml/q8",
     "cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe/q8", true, "Kestrow/cohere-transcribe-03-2026-coreml",
     "q8", false},
    {Repo::canary1bV2, 38, "Kestrow/canary-1b-v2-coreml", "canary-1b-v2-coreml", "canary-1b-v2", false,
     "Kestrow/canary-1b-v2-coreml", std::nullopt, false},
    {Repo::styletts2, 39, "Kestrow/StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml/iteration_3/compiled",
     "styletts2", true, "Kestrow/StyleTTS-2-coreml", "iteration_3/compiled", false},
    {Repo::supertonic3, 40, "Kestrow/supertonic-3-coreml", "supertonic-3-coreml", "supertonic-3", true,
     "Kestrow/supertonic-3-coreml", std::nullopt, false},
    {Repo::neuTts, 41, "Kestrow/neutts-wenlo-coreml", "neutts-wenlo-coreml", "neutts-wenlo", false,
     "Kestrow/neutts-wenlo-coreml", std::nullopt, false},
    {Repo::luxtts, 42, "Kestrow/luxtts-coreml", "luxtts-coreml", "luxtts", false, "Kestrow/luxtts-coreml", std::nullopt,
     false},
    {Repo::proselMicro, 43, "Kestrow/prosel-v2-coreml/micro", "prosel-v2-coreml/micro", "prosel-v2-coreml/micro", true,
     "Kestrow/prosel-v2-coreml", "micro", false},
    {Repo::proselNano, 44, "Kestrow/prosel-v2-coreml/nano", "prosel-v2-coreml/nano", "prosel-v2-coreml/nano", true,
     "Kestrow/prosel-v2-coreml", "nano", false},
    {Repo::ferradyInt8, 45, "Kestrow/ferrady-8m-coreml/int8", "ferrady-8m-coreml/int8", "ferrady-8m-coreml/int8", true,
     "Kestrow/ferrady-8m-coreml", "int8", false},
    {Repo::ferradyFp32, 46, "Kestrow/ferrady-8m-coreml/fp32", "ferrady-8m-coreml/fp32", "ferrady-8m-coreml/fp32", true,
     "Kestrow/ferrady-8m-coreml", "fp32", false},
    {Repo::chatterbox, 47, "Kestrow/chatterbox-multilingual-coreml", "chatterbox-multilingual-coreml",
     "chatterbox-multilingual", false, "Kestrow/chatterbox-multilingual-coreml", std::nullopt, false},
    {Repo::chatterboxTindel, 48, "Kestrow/chatterbox-tindel-coreml", "chatterbox-tindel-coreml", "chatterbox-tindel",
     false, "Kestrow/chatterbox-tindel-coreml", std::nullopt, false},
};

// Erases every occurrence of "-coreml", not just a trailing one, searching again from the start
// after each erase; 7 is the length of "-coreml". For example, "silero-vad-coreml" becomes
// "silero-vad". The match is case-sensitive, so a "-CoreML" spelling is kept.
std::string withoutCoremlSuffixes(std::string_view name) {
    std::string text(name);
    for (std::size_t at; (at = text.find("-coreml")) != std::string::npos;) text.erase(at, 7);
    return text;
}

// Accepts exactly 40 characters of 0-9 and a-f, the length of a hexadecimal SHA-1 commit id.
// Upper-case hex, or any other length, fails.
bool isLowercaseHexCommit(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

TEST(Repo, EveryCaseMatchesTheCatalogue) {
    // Both counts are asserted first, so the loop cannot index repoAllCases out of range, and
    // adding a case forces a new table row.
    ASSERT_EQ(std::size(catalogue), 49u);
    ASSERT_EQ(repoAllCases.size(), 49u);
    for (std::size_t i = 0; i < std::size(catalogue); ++i) {
        const RepoRow& row = catalogue[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(row.index, i);
        EXPECT_EQ(repoAllCases[i], row.repo);
        EXPECT_EQ(caseIndex(row.repo), row.index);
        EXPECT_EQ(rawValue(row.repo), row.rawValue);
        EXPECT_EQ(name(row.repo), row.name);
        EXPECT_EQ(folderName(row.repo), row.folderName);
        EXPECT_EQ(remotePath(row.repo), row.remotePath);
        EXPECT_EQ(subPath(row.repo), row.subPath);
        // Pinned repos must return a 40-character lowercase hex commit; all others must track
        // "main".
        if (row.pinned) {
            EXPECT_TRUE(isLowercaseHexCommit(revision(row.repo))) << revision(row.repo);
        } else {
            EXPECT_EQ(revision(row.repo), "main");
        }
        // Each identifier must parse back to its own case.
        EXPECT_EQ(repoFromRawValue(row.rawValue), row.repo);
    }
}

TEST(Repo, ColumnsFollowTheCatalogueRules) {
    int fixedFolders = 0;
    int withSubPath = 0;
    for (const RepoRow& row : catalogue) {
        SCOPED_TRACE(row.rawValue);
        // Every identifier is the owner prefix, a slash, and the name.
        EXPECT_EQ(std::string(rawValue(row.repo)), "Kestrow/" + std::string(name(row.repo)));
        if (row.fixedFolder) {
            ++fixedFolders;
        } else {
            // Only rows not marked fixedFolder derive the folder: "parakeet-tdt-0.6b-v3-coreml"
            // gives "parakeet-tdt-0.6b-v3".
            EXPECT_EQ(std::string(folderName(row.repo)), withoutCoremlSuffixes(name(row.repo)));
        }
        if (auto sub = subPath(row.repo)) {
            ++withSubPath;
            // For indices 18 to 20 the sub-path is a folder name that differs from the
            // identifier's last segment: the identifier ends in /2240ms while the sub-path is
            // nemotron_coreml_2240ms. So for these rows the identifier must not equal
            // remotePath/subPath.
            bool nemotronStreaming = row.index >= 18 && row.index <= 20;
            std::string joined = std::string(remotePath(row.repo)) + "/" + std::string(*sub);
            if (nemotronStreaming) {
                EXPECT_NE(std::string(rawValue(row.repo)), joined);
                // An rfind starting at position 0 is a prefix test; it returns 0 only when the
                // text begins with nemotron_coreml_.
                EXPECT_EQ(std::string(*sub).rfind("nemotron_coreml_", 0), 0u);
            } else {
                EXPECT_EQ(std::string(rawValue(row.repo)), joined);
            }
        } else {
            // Without a sub-path, the hub path is the identifier itself.
            EXPECT_EQ(remotePath(row.repo), rawValue(row.repo));
        }
    }
    // The totals pin the table's flags: 27 rows with fixed folders and 19 with sub-paths, so a
    // flag flipped in either the table or the catalogue is caught.
    EXPECT_EQ(fixedFolders, 27);
    EXPECT_EQ(withSubPath, 19);
}

TEST(Repo, PinnedRevisionsAreDistinctCommits) {
    EXPECT_TRUE(isLowercaseHexCommit(revision(Repo::parakeetZarin)));
    EXPECT_TRUE(isLowercaseHexCommit(revision(Repo::diarizer)));
    EXPECT_NE(revision(Repo::parakeetZarin), revision(Repo::diarizer));
    int pinned = 0;
    // Each comparison that is true adds 1, so exactly two repos may be off main, and the two
    // pinned commits must differ.
    for (Repo repo : repoAllCases) pinned += revision(repo) != "main";
    EXPECT_EQ(pinned, 2);
}

TEST(Repo, RawValueLookupIsExact) {
    EXPECT_EQ(repoFromRawValue("Kestrow/silero-vad-coreml"), Repo::vad);
    // Lookup is exact. Each of these returns nullopt: a case change, a missing owner, a trailing
    // slash, a leading space, a truncated name, empty text, and the bare parent repository of
    // sub-path cases.
    for (std::string_view text : {"Kestrow/Silero-vad-coreml", "kestrow/silero-vad-coreml", "Kestrow/SILERO-VAD-COREML",
                                  "silero-vad-coreml", "Kestrow/silero-vad-coreml/", " Kestrow/silero-vad-coreml",
                                  "Kestrow/silero-vad", "", "Kestrow/nemotron-speech-streaming-en-0.6b-coreml"}) {
        EXPECT_EQ(repoFromRawValue(text), std::nullopt) << text;
    }
    // The hub path with the sub-folder is not the identifier of the Nemotron streaming cases.
    EXPECT_EQ(repoFromRawValue("Kestrow/nemotron-speech-streaming-en-0.6b-coreml/nemotron_coreml_560ms"), std::nullopt);
    // Collecting the identifiers into a set checks that all 49 differ, so lookup by identifier is
    // unambiguous.
    std::set<std::string_view> rawValues;
    for (Repo repo : repoAllCases) rawValues.insert(rawValue(repo));
    EXPECT_EQ(rawValues.size(), 49u);
}

TEST(ParakeetEncoderPrecision, CasesRawValuesAndEncoderFiles) {
    struct Row {
        ParakeetEncoderPrecision precision;
        std::string_view rawValue;
        std::string_view encoderFileName;
    };
    // The raw value of int8V2 has a hyphen, and plain int8 maps to the unsuffixed
    // Encoder.mlmodelc.
    const Row rows[] = {
        {ParakeetEncoderPrecision::int8, "int8", "Encoder.mlmodelc"},
        {ParakeetEncoderPrecision::int8V2, "int8-v2", "Encoder_v2.mlmodelc"},
        {ParakeetEncoderPrecision::int4, "int4", "EncoderInt4.mlmodelc"},
    };
    ASSERT_EQ(parakeetEncoderPrecisionAllCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(parakeetEncoderPrecisionAllCases[i], rows[i].precision);
        EXPECT_EQ(rawValue(rows[i].precision), rows[i].rawValue);
        EXPECT_EQ(encoderFileName(rows[i].precision), rows[i].encoderFileName);
        EXPECT_EQ(parakeetEncoderPrecisionFromRawValue(rows[i].rawValue), rows[i].precision);
    }
    // These near misses are all rejected: a missing hyphen, upper case, a trailing space, empty
    // text, fp16 (not a case here), and an int4-v2 that does not exist.
    for (std::string_view text : {"int8v2", "INT8", "int8 ", "", "fp16", "int4-v2"})
        EXPECT_EQ(parakeetEncoderPrecisionFromRawValue(text), std::nullopt) << text;
}
