#pragma once
// How a text is cut into chunks that fit the PocketTTS KV cache beside the voice and the frames to
// generate, and how each chunk's text is prepared before tokenizing. Pure functions, safe on any
// thread; the chunk is the synthesizer's unit of generation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonaric/TTS/PocketTTS/SentencePieceTokenizer.hpp"

namespace sonaric {

struct PocketTtsTextChunk {
    // Normalised, not yet prepared.
    std::string text;
    // Continues a sentence begun in an earlier chunk: prepared without sentence fix-ups or padding.
    bool isMidSentence = false;

    // Texts compare by canonical equivalence, as the platform's strings do.
    friend bool operator==(const PocketTtsTextChunk& a, const PocketTtsTextChunk& b);
};

namespace PocketTtsTextChunker {

struct PreparedText {
    std::string text;
    std::int64_t framesAfterEos = 0;
};

// The KV positions the voice occupies: the largest layer offset of a built-in voice (its cache length
// when it has no layers), or the prompt rows plus the row before them of a cloned voice.
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

// The effective most tokens per chunk. Throws PocketTTSError::processingFailed for a maximum below
// 1, a negative position, or a position above 510 (too little room left to generate).
std::int64_t tokenBudget(std::int64_t maxTokensPerChunk, std::int64_t voiceCachePosition);

// Never empty: an empty text gives one chunk with empty text.
std::vector<PocketTtsTextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                          std::int64_t maxTokens, std::int64_t voiceCachePosition,
                                          PocketTtsLanguage language);

PreparedText prepareText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// max(1, ⌈(words × 0.5 + 2) × 12.5⌉), in double precision.
std::int64_t estimatedFrames(std::string_view preparedText);

// ⌊(words + 2) × 12.5⌋, the step limit of one chunk's generation.
std::int64_t maxGenerationFrames(std::string_view chunkText);

// One 1024-float row per id; an id outside the table is logged and clamped. Throws
// PocketTTSError::corruptedModel when the table has no whole row to clamp to.
std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids, const std::vector<float>& table);

// The steps of the chunker, exposed for the callers that split on their own.
std::string normalise(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitClauses(std::string_view text);

}  // namespace PocketTtsTextChunker

}  // namespace sonaric
