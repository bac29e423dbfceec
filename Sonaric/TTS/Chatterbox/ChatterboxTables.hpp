#pragma once
// The embedding tables and the voice conditioning that the Chatterbox models take from the host:
// token and position embeddings looked up by row, and a voice's conditioning rows, prompt tokens,
// prompt mel frames and speaker embedding. Read from safetensors files, checked against the model's
// sizes before a model set accepts them, then shared read-only.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace sonaric {

class SafetensorsFile;

struct ChatterboxTables {
    // rows × cols floats, row-major.
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;

        // Row r: `cols` values from r × cols. A row outside the table is
        // ChatterboxError::processingFailed, never a read past the values.
        std::span<const float> row(std::int64_t r) const;
    };

    // One speaking voice, from "tables/voice-default.safetensors" of either repository.
    struct Voice {
        // Conditioning rows ahead of the text in the prefill input; as wide as the model.
        Table condEmb;
        // Speech tokens of the reference prompt.
        std::vector<std::int32_t> promptTokens;
        // Mel frames of the reference prompt: 80 bins, two frames per prompt token.
        Table promptFeat;
        // Speaker embedding of the flow stage: 192 values.
        std::vector<float> embedding;

        Voice() = default;
        // init(contentsOf:): "t3_cond_emb", "prompt_feat", "prompt_token" (I32), "embedding", in
        // this order; the first failure is thrown. No size is checked here.
        explicit Voice(const std::filesystem::path& url);
    };

    // The Tindel model's two tables (same file name in its repository); it has no position tables.
    struct Tindel {
        Table textEmb;
        Table speechEmb;

        Tindel() = default;
        // "text_emb", then "speech_emb", from the opened tables file.
        explicit Tindel(const SafetensorsFile& file);
        // The Tindel checks: both tables 768 wide with at least 50276 and 6563 rows ("tables
        // dimensions mismatch"), then the voice at width 768 ("voice dimensions mismatch").
        void validate(const Voice& voice) const;
    };

    Table textEmb;
    Table speechEmb;
    Table textPos;
    Table speechPos;

    ChatterboxTables() = default;
    // init(contentsOf:): "text_emb", "speech_emb", "text_pos_emb", "speech_pos_emb" in this order from
    // "tables/tables.safetensors"; the first failure is thrown.
    explicit ChatterboxTables(const std::filesystem::path& url);

    // The multilingual checks: the four tables 1024 wide with at least 2454, 8194, 256 and 1024 rows
    // ("tables dimensions mismatch"; the voice is then not looked at), then the voice at width 1024
    // ("voice dimensions mismatch"). Row counts are lower bounds.
    void validate(const Voice& voice) const;
};

}  // namespace sonaric
