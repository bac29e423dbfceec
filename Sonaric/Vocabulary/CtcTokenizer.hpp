#pragma once
// The CTC model's subword ids for vocabulary terms and transcript words: a BPE tokenizer loaded from a
// model folder, with the word-boundary marker in front, without it, or both. Immutable and shareable.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/Vocabulary/BpeTokenizer.hpp"

namespace sonaric {

class CtcTokenizerError : public ErrorEnumeration<CtcTokenizerError> {
public:
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    // "tokenizer.json not found at <directory path>"
    static CtcTokenizerError tokenizerNotFound(std::filesystem::path directory);
    // "Missing required file '<name>' in <path>"
    static CtcTokenizerError missingFile(std::string name, std::filesystem::path url);
    // "Failed to initialize HuggingFace tokenizer: <the underlying error's description>"
    static CtcTokenizerError initializationFailed(std::exception_ptr underlying);
    // "Application Support directory not found"
    static CtcTokenizerError applicationSupportNotFound();

    Case errorCase() const noexcept { return case_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    const std::exception_ptr& underlyingError() const noexcept { return underlying_; }
    // "tokenizerNotFound(/models/ctc)", "missingFile(\"vocab.json\", /models/ctc)", ...
    std::string describing() const override;
    // What equality compares besides the case; underlying errors compare by their value text.
    std::tuple<const std::string&, const std::filesystem::path&, std::string> payload() const;

private:
    CtcTokenizerError(Case c, std::string description);

    Case case_;
    std::string name_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

class CtcTokenizer {
public:
    static constexpr std::string_view defaultModelFolderName = "parakeet-ctc-110m-coreml";

    // Throws tokenizerNotFound when the folder holds no "tokenizer.json", else wraps any failure of
    // the BPE load as initializationFailed.
    explicit CtcTokenizer(const std::filesystem::path& modelDirectory);

    // The default folder's tokenizer; applicationSupportNotFound before touching the disk when there
    // is no Application Support directory.
    static std::shared_ptr<const CtcTokenizer> load();
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& modelDirectory);
    // <Application Support>/Sonaric/Models/parakeet-ctc-110m-coreml; nothing on disk is examined.
    static std::filesystem::path defaultModelDirectory();

    // With the word-boundary marker in front: the form vocabulary terms are stored with.
    std::vector<std::int64_t> encode(std::string_view text) const;
    std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
    // The marked form, then the unmarked one when it differs.
    std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

    std::shared_ptr<const BpeTokenizer> bpeTokenizer;
};

}  // namespace sonaric
