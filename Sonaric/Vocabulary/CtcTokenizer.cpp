/*
 * Builds the tokenizer's error values and a thin wrapper that turns text into token ids with a BPE
 * tokenizer loaded from a model folder. Each error factory fills only the payload fields its case
 * uses and puts a readable message in the base, while describing rebuilds a case-named form from
 * those same fields. The constructor checks for tokenizer.json before loading, and encodeVariants
 * offers the text with and without a leading word boundary.
 */
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

#include <array>

#include "Platform/Foundation/Directories.hpp"

namespace sonaric {

namespace fs = std::filesystem;

CtcTokenizerError::CtcTokenizerError(Case c, std::string description)
    : ErrorEnumeration(std::move(description)), case_(c) {}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(fs::path directory) {
    CtcTokenizerError e(Case::tokenizerNotFound, "tokenizer.json not found at " + directory.string());
    e.url_ = std::move(directory);
    return e;
}

CtcTokenizerError CtcTokenizerError::missingFile(std::string name, fs::path url) {
    CtcTokenizerError e(Case::missingFile, "Missing required file '" + name + "' in " + url.string());
    e.name_ = std::move(name);
    e.url_ = std::move(url);
    return e;
}

CtcTokenizerError CtcTokenizerError::initializationFailed(std::exception_ptr underlying) {
    CtcTokenizerError e(Case::initializationFailed,
                        "Failed to initialize HuggingFace tokenizer: " + platform::localizedDescription(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

CtcTokenizerError CtcTokenizerError::applicationSupportNotFound() {
    return CtcTokenizerError(Case::applicationSupportNotFound, "Application Support directory not found");
}

std::string CtcTokenizerError::describing() const {
    static constexpr std::array names{"tokenizerNotFound", "missingFile", "initializationFailed",
                                      "applicationSupportNotFound"};
    // names must follow the order of Case; the assertion checks only the count, relying on
    // applicationSupportNotFound being the last case.
    static_assert(names.size() == static_cast<std::size_t>(Case::applicationSupportNotFound) + 1);
    const char* name = nameOfCase(names, case_);
    switch (case_) {
        case Case::tokenizerNotFound:
            return describeCase(name, {url_.string()});
        case Case::missingFile:
            return describeCase(name, {quotedPayload(name_), url_.string()});
        case Case::initializationFailed:
            return describeCase(name, {platform::describing(underlying_)});
        case Case::applicationSupportNotFound:
            return describeCase(name);
    }
    // Reached only for a Case value outside the enumerators.
    return "unknown";
}

// name and url are references into this error, so the tuple must not outlive it; fields a case
// does not set come back default-constructed.
std::tuple<const std::string&, const std::filesystem::path&, std::string> CtcTokenizerError::payload() const {
    return {name_, url_, platform::describing(underlying_)};
}

CtcTokenizer::CtcTokenizer(const fs::path& modelDirectory) {
    std::error_code ec;
    // The error_code overload keeps a filesystem failure from throwing; such a failure counts as
    // not found.
    if (!fs::exists(modelDirectory / "tokenizer.json", ec)) throw CtcTokenizerError::tokenizerNotFound(modelDirectory);
    try {
        bpeTokenizer = BpeTokenizer::load(modelDirectory);
    } catch (...) {
        throw CtcTokenizerError::initializationFailed(std::current_exception());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() {
    return load(defaultModelDirectory());
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& modelDirectory) {
    // Each call builds a new tokenizer; nothing is cached.
    return std::make_shared<const CtcTokenizer>(modelDirectory);
}

fs::path CtcTokenizer::defaultModelDirectory() {
    fs::path support;
    try {
        // Only standard exceptions are turned into applicationSupportNotFound.
        support = platform::Directories::applicationSupportDirectory();
    } catch (const std::exception&) {
        throw CtcTokenizerError::applicationSupportNotFound();
    }
    return support / "Sonaric" / "Models" / std::string(defaultModelFolderName);
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
    return bpeTokenizer->encode(text, {.addSpecialTokens = false, .prependWordBoundary = true});
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer->encode(text, {.addSpecialTokens = false, .prependWordBoundary = false});
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    auto marked = encode(text);
    auto unmarked = encodeWithoutBoundary(text);
    // Equal sequences collapse to one entry, so the result holds one or two variants, the
    // boundary-marked one first.
    if (marked == unmarked) return {std::move(marked)};
    return {std::move(marked), std::move(unmarked)};
}

}  // namespace sonaric
