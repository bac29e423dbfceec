/*
 * Backs the catalogue accessors with one constant table that holds a row per case, listed in
 * declaration order. A compile-time check ties each row's position to its case's index, so every
 * accessor reaches its row by direct indexing through entry(). repoFromRawValue builds a hash map
 * from the same rows on first use. Every returned text is a view into the table and stays valid
 * for the whole program. name() gets its result by slicing rawValue rather than from a field of
 * its own.
 */
#include "Sonaric/Hub/Catalogue/Repo.hpp"

#include <string>
#include <unordered_map>

namespace sonaric {

namespace {

// Two commits of the hub repositories that hold every file the required-file lookup names for the
// case. Hosts may override them through the registry's revision overrides.
constexpr std::string_view parakeetZarinCommit = "6f3a9c2e81d04b7a5e9f1c36d2b8a047e5c9d1f3";
// Only the parakeetZarin and diarizer rows use a pinned commit; every other row fetches "main".
constexpr std::string_view diarizerCommit = "b82d4e17c9a35f60e1d7b4c92a8f3e05d6c1a79b";

// One row per case, and each field is returned unchanged by the accessor of the same name. In
// variant rows rawValue is remotePath + "/" + subPath, while folderName is chosen separately, so
// the hub identifier and the local folder need not match. For example, the parakeetEou160 row
// keeps its files in "parakeet-eou-streaming/160ms".
struct RepoEntry {
    // Checked against the row's position by entriesFollowDeclarationOrder; entry() itself never
    // reads it and indexes by the case alone.
    Repo repo;
    std::string_view rawValue;
    std::string_view folderName;
    std::string_view remotePath;
    std::string_view subPath;  // empty: none (no case has an empty sub-path)
    // Either "main" or a pinned commit; revision() returns it as stored and consults no registry
    // override.
    std::string_view revision;
};

// Folder names are stored as final texts: for the cases without a fixed folder they are `name` with
// every "-coreml" removed, which the catalogue's tests check row by row.
constexpr std::array<RepoEntry, repoCaseCount> entries{{
    {Repo::zimS1Forms, "Kestrow/zim-s1-forms-coreml", "zim-s1-forms", "Kestrow/zim-s1-forms-coreml", "", "main"},
    {Repo::vad, "Kestrow/silero-vad-coreml", "silero-vad", "Kestrow/silero-vad-coreml", "", "main"},
    {Repo::quelvo, "Kestrow/quelvo-coreml", "quelvo", "Kestrow/quelvo-coreml", "", "main"},
    {Repo::parakeetV3, "Kestrow/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3",
     "Kestrow/parakeet-tdt-0.6b-v3-coreml", "", "main"},
    {Repo::parakeetVelden, "Kestrow/parakeet-velden-coreml", "parakeet-velden", "Kestrow/parakeet-velden-coreml", "",
     "main"},
    {Repo::parakeetZarin, "Kestrow/parakeet-zarin-coreml", "parakeet-zarin", "Kestrow/parakeet-zarin-coreml", "",
     parakeetZarinCommit},
    {Repo::tarvik2, "Kestrow/tarvik-2-coreml", "tarvik-2", "Kestrow/tarvik-2-coreml", "", "main"},
    {Repo::parakeetV2, "Kestrow/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2",
     "Kestrow/parakeet-tdt-0.6b-v2-coreml", "", "main"},
    {Repo::parakeetCtc110m, "Kestrow/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "Kestrow/parakeet-ctc-110m-coreml", "", "main"},
    {Repo::parakeetCtc06b, "Kestrow/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "Kestrow/parakeet-ctc-0.6b-coreml", "", "main"},
    {Repo::senseVoiceSmall, "Kestrow/sensevoice-small-coreml", "sensevoice-small", "Kestrow/sensevoice-small-coreml",
     "", "main"},
    {Repo::campPlus, "Kestrow/campplus-coreml", "campplus", "Kestrow/campplus-coreml", "", "main"},
    {Repo::fsmnVad, "Kestrow/fsmn-vad-coreml", "fsmn-vad", "Kestrow/fsmn-vad-coreml", "", "main"},
    {Repo::paraformerLargeZh, "Kestrow/paraformer-large-zh-coreml", "paraformer-large-zh",
     "Kestrow/paraformer-large-zh-coreml", "", "main"},
    {Repo::parakeetJa, "Kestrow/parakeet-0.6b-ja-coreml", "parakeet-ja", "Kestrow/parakeet-0.6b-ja-coreml", "", "main"},
    {Repo::parakeetEou160, "Kestrow/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms",
     "Kestrow/parakeet-realtime-eou-120m-coreml", "160ms", "main"},
    {Repo::parakeetEou320, "Kestrow/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms",
     "Kestrow/parakeet-realtime-eou-120m-coreml", "320ms", "main"},
    {Repo::parakeetEou1280, "Kestrow/parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-eou-streaming/1280ms",
     "Kestrow/parakeet-realtime-eou-120m-coreml", "1280ms", "main"},
    {Repo::nemotronStreaming2240, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-streaming/2240ms", "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "main"},
    {Repo::nemotronStreaming1120, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-streaming/1120ms", "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "main"},
    {Repo::nemotronStreaming560, "Kestrow/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-streaming/560ms",
     "Kestrow/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "main"},
    {Repo::parakeetUnified, "Kestrow/parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b",
     "Kestrow/parakeet-unified-en-0.6b-coreml", "", "main"},
    {Repo::nemotronMultilingual, "Kestrow/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "nemotron-multilingual",
     "Kestrow/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "main"},
    {Repo::diarizer, "Kestrow/speaker-diarization-coreml", "speaker-diarization", "Kestrow/speaker-diarization-coreml",
     "", diarizerCommit},
    {Repo::kokoro, "Kestrow/kokoro-82m-coreml", "kokoro", "Kestrow/kokoro-82m-coreml", "", "main"},
    {Repo::kokoroAne, "Kestrow/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "Kestrow/kokoro-82m-coreml", "ANE",
     "main"},
    {Repo::kokoroAneZh, "Kestrow/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "Kestrow/kokoro-82m-coreml",
     "ANE-zh", "main"},
    {Repo::kokoroAneJa, "Kestrow/kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml/ANE-ja", "Kestrow/kokoro-82m-coreml",
     "ANE-ja", "main"},
    {Repo::sortformer, "Kestrow/diar-streaming-sortformer-coreml", "sortformer",
     "Kestrow/diar-streaming-sortformer-coreml", "", "main"},
    {Repo::nemotron3Diarization, "Kestrow/nemotron-3-diarization-coreml", "nemotron-3-diarization",
     "Kestrow/nemotron-3-diarization-coreml", "", "main"},
    {Repo::lseendAmi, "Kestrow/ls-eend-coreml/optimized/ami", "ls-eend/ami", "Kestrow/ls-eend-coreml", "optimized/ami",
     "main"},
    {Repo::lseendCallHome, "Kestrow/ls-eend-coreml/optimized/ch", "ls-eend/ch", "Kestrow/ls-eend-coreml",
     "optimized/ch", "main"},
    {Repo::lseendDihard2, "Kestrow/ls-eend-coreml/optimized/dih2", "ls-eend/dih2", "Kestrow/ls-eend-coreml",
     "optimized/dih2", "main"},
    {Repo::lseendDihard3, "Kestrow/ls-eend-coreml/optimized/dih3", "ls-eend/dih3", "Kestrow/ls-eend-coreml",
     "optimized/dih3", "main"},
    {Repo::pocketTts, "Kestrow/pocket-tts-coreml", "pocket-tts", "Kestrow/pocket-tts-coreml", "", "main"},
    {Repo::multilingualG2p, "Kestrow/charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5", "Kestrow/charsiu-g2p-byt5-coreml",
     "", "main"},
    {Repo::parakeetTdtCtc110m, "Kestrow/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m",
     "Kestrow/parakeet-tdt-ctc-110m-coreml", "", "main"},
    {Repo::cohereTranscribeCoreml, "Kestrow/cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe/q8",
     "Kestrow/cohere-transcribe-03-2026-coreml", "q8", "main"},
    {Repo::canary1bV2, "Kestrow/canary-1b-v2-coreml", "canary-1b-v2", "Kestrow/canary-1b-v2-coreml", "", "main"},
    {Repo::styletts2, "Kestrow/StyleTTS-2-coreml/iteration_3/compiled", "styletts2", "Kestrow/StyleTTS-2-coreml",
     "iteration_3/compiled", "main"},
    {Repo::supertonic3, "Kestrow/supertonic-3-coreml", "supertonic-3", "Kestrow/supertonic-3-coreml", "", "main"},
    {Repo::neuTts, "Kestrow/neutts-wenlo-coreml", "neutts-wenlo", "Kestrow/neutts-wenlo-coreml", "", "main"},
    {Repo::luxtts, "Kestrow/luxtts-coreml", "luxtts", "Kestrow/luxtts-coreml", "", "main"},
    {Repo::proselMicro, "Kestrow/prosel-v2-coreml/micro", "prosel-v2-coreml/micro", "Kestrow/prosel-v2-coreml", "micro",
     "main"},
    {Repo::proselNano, "Kestrow/prosel-v2-coreml/nano", "prosel-v2-coreml/nano", "Kestrow/prosel-v2-coreml", "nano",
     "main"},
    {Repo::ferradyInt8, "Kestrow/ferrady-8m-coreml/int8", "ferrady-8m-coreml/int8", "Kestrow/ferrady-8m-coreml", "int8",
     "main"},
    {Repo::ferradyFp32, "Kestrow/ferrady-8m-coreml/fp32", "ferrady-8m-coreml/fp32", "Kestrow/ferrady-8m-coreml", "fp32",
     "main"},
    {Repo::chatterbox, "Kestrow/chatterbox-multilingual-coreml", "chatterbox-multilingual",
     "Kestrow/chatterbox-multilingual-coreml", "", "main"},
    {Repo::chatterboxTindel, "Kestrow/chatterbox-tindel-coreml", "chatterbox-tindel",
     "Kestrow/chatterbox-tindel-coreml", "", "main"},
}};

// Row i must hold case i because entry() indexes the table by caseIndex. A row left out at the end
// of the brace list is value-initialized, so it holds case 0 and fails this check as well.
constexpr bool entriesFollowDeclarationOrder() {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (caseIndex(entries[i].repo) != i) return false;
    return true;
}
// Evaluated at compile time: a reordered, inserted or dropped row stops the build instead of
// letting the accessors answer for the wrong case.
static_assert(entriesFollowDeclarationOrder(), "the catalogue table must list the cases in declaration order");

// Every raw value in the table starts with this prefix. name() drops exactly owner.size()
// characters and does not check that the prefix is there.
constexpr std::string_view owner = "Kestrow/";

// Constant-time lookup; it is correct because the static_assert above guarantees that row i
// belongs to case i.
const RepoEntry& entry(Repo repo) noexcept {
    std::size_t i = caseIndex(repo);
    // An out-of-range value can only come from a cast; answer with the first case rather than read
    // past the table.
    return entries[i < entries.size() ? i : 0];
}

}  // namespace

std::string_view rawValue(Repo repo) noexcept {
    return entry(repo).rawValue;
}

// The map's keys are views into the constant table, which outlives the map, so no text is copied.
// The language guarantees that the function-local static is initialised only once, even when first
// calls run concurrently.
std::optional<Repo> repoFromRawValue(std::string_view raw) {
    // Built once, on first use, from the table; later lookups only hash the text.
    static const std::unordered_map<std::string_view, Repo> byRawValue = [] {
        std::unordered_map<std::string_view, Repo> map;
        map.reserve(entries.size());
        // emplace keeps the first row for a repeated text. The table's raw values are all
        // distinct, so each of the 49 cases gets its own key.
        for (const auto& e : entries) map.emplace(e.rawValue, e.repo);
        return map;
    }();
    // An empty or unknown text, or one that differs only in letter case, misses the map and yields
    // no case.
    auto found = byRawValue.find(raw);
    if (found == byRawValue.end()) return std::nullopt;
    return found->second;
}

std::string_view name(Repo repo) noexcept {
    // Example: for parakeetEou160 this drops the prefix and keeps
    // "parakeet-realtime-eou-120m-coreml/160ms", variant tail included.
    return rawValue(repo).substr(owner.size());
}

// Relative to a models directory; a "/" in it, as in "ls-eend/ami", gives a nested folder.
std::string_view folderName(Repo repo) noexcept {
    return entry(repo).folderName;
}

std::string_view remotePath(Repo repo) noexcept {
    return entry(repo).remotePath;
}

// The table stores an absent sub-path as an empty text. It is turned back into no value here, so
// callers never receive an empty folder name.
std::optional<std::string_view> subPath(Repo repo) noexcept {
    std::string_view sub = entry(repo).subPath;
    if (sub.empty()) return std::nullopt;
    return sub;
}

// Returned as stored, with no registry override applied.
std::string_view revision(Repo repo) noexcept {
    return entry(repo).revision;
}

}  // namespace sonaric
