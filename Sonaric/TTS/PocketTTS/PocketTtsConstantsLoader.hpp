#pragma once
// Reads a PocketTTS language pack's "constants_bin" folder: the start embedding, the text-embedding
// table, the tokenizer, the optional frame before a cloned voice, and the built-in voices stored as
// safetensors key/value caches. Stateless; every function may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/PocketTTS/SentencePieceTokenizer.hpp"

namespace sonaric {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;
    // Row i (1024 values) embeds token id i.
    std::vector<float> textEmbedTable;
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Shape [2, 1, S, 16, 64], row-major, as stored.
        std::vector<float> cache;
        std::int64_t offset = 0;
    };
    std::vector<LayerCache> layers;
    std::int64_t cacheSeqLen = 0;
};

struct PocketTtsVoiceData {
    // A cloned voice's conditioning frames (promptLength rows of 1024); empty for a built-in voice.
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    // A built-in voice's precomputed cache; absent for a cloned voice.
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

namespace PocketTtsConstantsLoader {

class LoadError : public ErrorEnumeration<LoadError> {
public:
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string text) { return LoadError(Case::fileNotFound, std::move(text)); }
    static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t found) {
        return LoadError(Case::invalidSize, std::move(text), expected, found);
    }
    static LoadError malformed(std::string text) { return LoadError(Case::malformed, std::move(text)); }
    static LoadError tokenizerLoadFailed(std::string text) {
        return LoadError(Case::tokenizerLoadFailed, std::move(text));
    }

    Case errorCase() const noexcept { return case_; }
    // What callers and logs show: the error has no description of its own beyond its payload.
    const std::string& text() const noexcept { return text_; }
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t found() const noexcept { return found_; }

    // "invalidSize(\"bos_emb\", expected: 32, found: 31)" and so on.
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
        return {text_, expected_, found_};
    }

private:
    LoadError(Case errorCase, std::string text, std::int64_t expected = 0, std::int64_t found = 0);

    Case case_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t found_;
};

// The name's letters and numbers (Unicode general categories L and N, per character) and underscores,
// in order: what a voice name becomes before it names a file.
std::string cleanVoiceName(std::string_view voice);

// languageRoot is the pack folder; the files are read from its "constants_bin" folder.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);

// A built-in voice. The name keeps only its letters, numbers and underscores, so it can never leave
// the constants folder.
PocketTtsVoiceData loadVoice(std::string_view voice, const std::filesystem::path& languageRoot);

}  // namespace PocketTtsConstantsLoader

}  // namespace sonaric
