#pragma once
// The closed catalogue of model repositories the framework can fetch from the model hub.
//
// A case names one repository, or one variant folder inside a repository. Everything needed to
// locate its files follows from the case: the hub identifier (`rawValue`), the local cache folder
// (`folderName`, relative to a models directory), the hub repository (`remotePath`), the folder
// inside that repository (`subPath`) and the revision to fetch. `rawValue` is an identifier only:
// files are always located through `remotePath` and `subPath`.
//
// The declaration order is part of the contract: other code computes cases from indices
// (the Nemotron streaming chunk sizes are cases 18-20, the LS-EEND variants start at case 30).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sonaric {

enum class Repo {
    zimS1Forms,
    vad,
    quelvo,
    parakeetV3,
    parakeetVelden,
    parakeetZarin,
    tarvik2,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    proselMicro,
    proselNano,
    ferradyInt8,
    ferradyFp32,
    chatterbox,
    chatterboxTindel,
};

inline constexpr std::size_t repoCaseCount = 49;

// Every case in declaration order.
inline constexpr std::array<Repo, repoCaseCount> repoAllCases = [] {
    std::array<Repo, repoCaseCount> cases{};
    for (std::size_t i = 0; i < repoCaseCount; ++i) cases[i] = static_cast<Repo>(i);
    return cases;
}();

// The case's position in the declaration order.
constexpr std::size_t caseIndex(Repo repo) noexcept {
    return static_cast<std::size_t>(repo);
}

// The hub identifier, "Kestrow/" followed by `name`.
std::string_view rawValue(Repo repo) noexcept;
// Exact, case-sensitive match against the 49 raw values; anything else yields no case.
std::optional<Repo> repoFromRawValue(std::string_view raw);

// `rawValue` without the leading "Kestrow/" (keeps any variant tail).
std::string_view name(Repo repo) noexcept;
// The cache folder inside a models directory; may hold "/" for a variant folder.
std::string_view folderName(Repo repo) noexcept;
// The hub repository, without any variant folder.
std::string_view remotePath(Repo repo) noexcept;
// The folder inside `remotePath` that holds the case's files, if any.
std::optional<std::string_view> subPath(Repo repo) noexcept;
// "main", or a pinned 40-digit lowercase hexadecimal commit. The registry's revision overrides
// apply on top of this default.
std::string_view revision(Repo repo) noexcept;

}  // namespace sonaric
