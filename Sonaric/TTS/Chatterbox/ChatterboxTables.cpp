/*
 * Reads the Chatterbox embedding tables and voice conditioning out of safetensors files, and
 * checks their shapes against a model's sizes. Each tensor becomes a row-major Table: every
 * dimension but the last is folded into rows. Row lookups are bounded by both the recorded shape
 * and the stored values. The constructors only read tensors. The matching validate must run
 * afterwards to compare widths and row counts with the multilingual or Tindel constants.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"

#include <string>

#include "Sonaric/TTS/Chatterbox/ChatterboxTindelConstants.hpp"
#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {

namespace {

// The prompt's mel frames: 80 bins, at most the standard flow model's frame bucket (also for the
// Tindel model's extended capacity), two frames per prompt token.
constexpr std::int64_t melBins = 80;
constexpr std::int64_t maximumPromptFrames = 1000;
constexpr std::size_t speakerEmbeddingSize = 192;

// True when a × b fits in int64 and product holds it; false on overflow.
bool multiplies(std::int64_t a, std::int64_t b, std::int64_t& product) noexcept {
    return !__builtin_mul_overflow(a, b, &product);
}

// Width must match exactly, but rows are only a floor, so a table with extra vocabulary rows
// passes.
bool covers(const ChatterboxTables::Table& table, std::int64_t cols, std::int64_t minimumRows) noexcept {
    return table.cols == cols && table.rows >= minimumRows;
}

// The voice must be as wide as the model and have 80 mel bins and at most 1000 frames. It needs
// exactly two frames per prompt token, so 150 tokens need 300 frames, and its speaker embedding
// must have 192 values in total.
void validateVoice(const ChatterboxTables::Voice& voice, std::int64_t hiddenSize) {
    const bool fits = voice.condEmb.cols == hiddenSize && voice.promptFeat.cols == melBins &&
                      voice.promptFeat.rows <= maximumPromptFrames &&
                      voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
                      voice.embedding.size() == speakerEmbeddingSize;
    if (!fits) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace

// Example: a table claiming 3 rows × 4 cols but holding 8 values rejects row 2, since 2 < 8 / 4
// fails. With cols 0 every in-range row is an empty span at offset 0.
std::span<const float> ChatterboxTables::Table::row(std::int64_t r) const {
    // Checked against the values as well, so a table assembled by hand cannot lead past them.
    const bool inside = r >= 0 && r < rows && cols >= 0 &&
                        (cols == 0 || static_cast<std::uint64_t>(r) < values.size() / static_cast<std::uint64_t>(cols));
    if (!inside)
        throw ChatterboxError::processingFailed("row " + std::to_string(r) + " outside a table of " +
                                                std::to_string(rows) + " rows");
    return std::span<const float>(values).subspan(static_cast<std::size_t>(r * cols), static_cast<std::size_t>(cols));
}

ChatterboxTables::Table SafetensorsFile::table(std::string_view name) const {
    const Entry& found = entry(name);
    // Leading dimensions of size 1 are dropped: [1, 2454, 1024] is 2454 × 1024, [1, 1] is 1 × 1.
    std::size_t first = 0;
    while (first < found.shape.size() && found.shape[first] == 1) ++first;
    ChatterboxTables::Table result;
    result.rows = 1;
    // With every dimension of size 1, or no dimensions at all, the table is 1 × 1.
    result.cols = first < found.shape.size() ? found.shape.back() : 1;
    // count follows rows × cols after each inner dimension, so the overflow check covers the whole
    // product. For [1, 2454, 1024] one inner dimension remains: rows 2454, count 2,512,896.
    std::int64_t count = result.cols;
    for (std::size_t i = first; i + 1 < found.shape.size(); ++i) {
        if (!multiplies(result.rows, found.shape[i], result.rows) || !multiplies(result.rows, result.cols, count))
            throw ChatterboxError::malformedAsset("tensor '" + std::string(name) + "': shape overflow");
    }
    result.values = floatTensor(name);
    // The data must hold exactly rows × cols floats, or the tensor is rejected.
    if (static_cast<std::uint64_t>(count) != result.values.size())
        throw ChatterboxError::malformedAsset("tensor '" + std::string(name) + "' shape/data mismatch");
    return result;
}

ChatterboxTables::Voice::Voice(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    condEmb = file.table("t3_cond_emb");
    promptFeat = file.table("prompt_feat");
    promptTokens = file.int32Tensor("prompt_token");
    // Only the values are kept, so validateVoice can check just the embedding's element count, not
    // its shape.
    embedding = file.table("embedding").values;
}

ChatterboxTables::Tindel::Tindel(const SafetensorsFile& file) {
    textEmb = file.table("text_emb");
    speechEmb = file.table("speech_emb");
}

void ChatterboxTables::Tindel::validate(const Voice& voice) const {
    using namespace ChatterboxTindelConstants;
    // Tindel has no position tables, so only the two vocabulary tables are checked before the
    // voice.
    if (!covers(textEmb, hiddenSize, textVocabSize) || !covers(speechEmb, hiddenSize, outputVocabSize))
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, hiddenSize);
}

ChatterboxTables::ChatterboxTables(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    textEmb = file.table("text_emb");
    speechEmb = file.table("speech_emb");
    textPos = file.table("text_pos_emb");
    speechPos = file.table("speech_pos_emb");
}

void ChatterboxTables::validate(const Voice& voice) const {
    using namespace ChatterboxConstants;
    // The text position table is checked against prefillLength rows and the speech position table
    // against maxContext rows.
    if (!covers(textEmb, hiddenSize, textVocabSize) || !covers(speechEmb, hiddenSize, outputVocabSize) ||
        !covers(textPos, hiddenSize, prefillLength) || !covers(speechPos, hiddenSize, maxContext))
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, hiddenSize);
}

}  // namespace sonaric
