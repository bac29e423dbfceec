/*
 * Builds the token ids the NeuTTS language model is prompted with, and maps generated ids back to
 * codec codes. build normalizes the reference transcript and the input text and encodes them with
 * the tokenizer, adding an emotion marker unless the emotion is "neutral". It then turns each
 * reference code into a speech-token id offset from "<|speech_0|>" and wraps the result in the
 * special framing tokens; speechCodes reverses that offset. Special tokens are found through
 * requiredTokenId, so a tokenizer that lacks one yields PromptError::missingSpecialToken. The
 * speaker-reference JSON round trip and the PromptError constructors and descriptions sit here
 * too.
 */
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"

namespace sonaric::NeuTtsPrompt {

namespace C = NeuTtsConstants;
namespace KD = platform::KeyedDecoding;

namespace {

// Case names are indexed by the enum's underlying value. The static_assert ties the array's length
// to the last case, so a case added without a name fails to compile.
constexpr std::array kPromptErrorCaseNames{"unknownSpeaker", "unknownEmotion", "missingSpecialToken", "promptTooLong",
                                           "invalidReferenceCode"};
static_assert(kPromptErrorCaseNames.size() == static_cast<std::size_t>(PromptError::Case::invalidReferenceCode) + 1);

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string text;
    for (const auto name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    for (const auto candidate : names)
        if (candidate == name) return true;
    return false;
}

}  // namespace

SpeakerReference SpeakerReference::fromJson(std::string_view json) {
    const nlohmann::json root = platform::JSON::parse(json);
    KD::requireObject(root);
    SpeakerReference reference;
    auto codes = KD::decodeInt64ArrayIfPresent(root, "codes");
    // This line is reached only when no int64 "codes" array was found. The dereference below
    // depends on this call throwing.
    if (!codes) KD::decodeArray(root, "codes");  // the decoder's missing-key error
    reference.codes = std::move(*codes);
    reference.text = KD::decodeString(root, "text");
    return reference;
}

std::string SpeakerReference::toJson() const {
    platform::JSON::Writer writer;
    // Writes "codes" as a list of integers and "text" as a string, the shape fromJson reads back.
    writer.beginObject().key("codes").beginArray();
    for (const auto code : codes) writer.value(code);
    writer.endArray().key("text").value(text).endObject();
    return std::move(writer).take();
}

// first and second default to zero for the name cases. text is left empty for the numeric cases.
PromptError::PromptError(Case errorCase, std::string description, std::string text, std::int64_t first,
                         std::int64_t second)
    : ErrorEnumeration(std::move(description)),
      case_(errorCase),
      text_(std::move(text)),
      first_(first),
      second_(second) {}

PromptError PromptError::unknownSpeaker(std::string name) {
    std::string description = "Unknown speaker '" + name + "'. Available: " + joined(C::speakers);
    return {Case::unknownSpeaker, std::move(description), std::move(name)};
}

PromptError PromptError::unknownEmotion(std::string name) {
    std::string description = "Unknown emotion '" + name + "'. Available: " + joined(C::emotions);
    return {Case::unknownEmotion, std::move(description), std::move(name)};
}

PromptError PromptError::missingSpecialToken(std::string token) {
    std::string description = "Special token " + token + " missing from tokenizer vocabulary";
    return {Case::missingSpecialToken, std::move(description), std::move(token)};
}

PromptError PromptError::promptTooLong(std::int64_t length, std::int64_t window) {
    return {Case::promptTooLong,
            "Prompt is " + std::to_string(length) + " tokens; prefill window is " + std::to_string(window) +
                ". Use shorter text.",
            {},
            length,
            window};
}

PromptError PromptError::invalidReferenceCode(std::int64_t code) {
    return {Case::invalidReferenceCode,
            "Speaker reference code " + std::to_string(code) + " is not a speech token (codes lie in 0..<" +
                std::to_string(C::codebookSize) + ")",
            {},
            code};
}

// The structured form pairs the case name with its payload: the quoted text for the name cases and
// the numbers for the others. The final return is reached only for a value outside the
// enumerators.
std::string PromptError::describing() const {
    const char* name = nameOfCase(kPromptErrorCaseNames, case_);
    switch (case_) {
        case Case::unknownSpeaker:
        case Case::unknownEmotion:
        case Case::missingSpecialToken:
            return describeCase(name, {quotedPayload(text_)});
        case Case::promptTooLong:
            return describeCase(name, {std::to_string(first_), std::to_string(second_)});
        case Case::invalidReferenceCode:
            return describeCase(name, {std::to_string(first_)});
    }
    return errorDescription();
}

// Invalid UTF-8 is repaired first, so the replacements and NFKC work on valid text.
std::string normalize(std::string_view input) {
    std::string text = platform::Unicode::repairingUTF8(input);
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\u2018", "'"},
                                   {"\u2019", "'"},
                                   {"\u201C", "\""},
                                   {"\u201D", "\""}})
        text = StringUtils::replacingAll(std::move(text), from, to);
    return platform::Unicode::nfkc(text);
}

std::int64_t requiredTokenId(std::string_view token, const NeuTtsBpeTokenizer& tokenizer) {
    if (const auto id = tokenizer.tokenId(token)) return *id;
    throw PromptError::missingSpecialToken(std::string(token));
}

std::vector<std::int64_t> build(std::string_view text, const SpeakerReference& reference, std::string_view emotion,
                                const NeuTtsBpeTokenizer& tokenizer) {
    // Checked before any tokenization, so an unknown emotion fails without using the tokenizer.
    if (!contains(C::emotions, emotion)) throw PromptError::unknownEmotion(std::string(emotion));
    const std::string transcript = normalize(reference.text);
    const std::string input = normalize(text);

    std::vector<std::int64_t> textIds;
    // Neutral has no marker, so transcript and text are encoded as one string joined by a space;
    // for example "Hi." and "Go" become "Hi. Go". Other emotions encode the two parts separately
    // on either side of the marker id, so no merge spans the marker.
    if (emotion == "neutral") {
        textIds = tokenizer.encode(transcript + " " + input);
    } else {
        const std::string marker = "<|" + platform::Unicode::uppercased(emotion) + "|>";
        const std::int64_t markerId = requiredTokenId(marker, tokenizer);
        textIds = tokenizer.encode(transcript);
        textIds.push_back(markerId);
        const auto rest = tokenizer.encode(input);
        textIds.insert(textIds.end(), rest.begin(), rest.end());
    }

    // Looked up before the codes are checked, so a missing speech_0 token fails even when the
    // reference has no codes.
    const std::int64_t s0 = requiredTokenId(speechZero, tokenizer);
    std::vector<std::int64_t> codeIds;
    codeIds.reserve(reference.codes.size());
    for (const auto code : reference.codes) {
        // A code outside the codebook, or an id past the integer range, would name no speech token.
        if (code < 0 || code >= C::codebookSize || s0 > std::numeric_limits<std::int64_t>::max() - code)
            throw PromptError::invalidReferenceCode(code);
        // For example, with s0 = 1000 and code 7 the id is 1007.
        codeIds.push_back(s0 + code);
    }

    // The framing tokens are looked up after the codes are validated, so an invalid code is
    // reported before a missing framing token.
    const std::int64_t start = requiredTokenId(textPromptStart, tokenizer);
    const std::int64_t end = requiredTokenId(textPromptEnd, tokenizer);
    const std::int64_t speechStart = requiredTokenId(speechGenerationStart, tokenizer);

    std::vector<std::int64_t> prompt;
    // Final layout: start, text ids, end, speech-start, code ids. The reserve matches that size
    // exactly.
    prompt.reserve(textIds.size() + codeIds.size() + 3);
    prompt.push_back(start);
    prompt.insert(prompt.end(), textIds.begin(), textIds.end());
    prompt.push_back(end);
    prompt.push_back(speechStart);
    prompt.insert(prompt.end(), codeIds.begin(), codeIds.end());
    const auto length = static_cast<std::int64_t>(prompt.size());
    // Checked only after tokenization. A prompt of exactly prefillLength ids is allowed.
    if (length > C::prefillLength) throw PromptError::promptTooLong(length, C::prefillLength);
    return prompt;
}

std::vector<std::int64_t> speechCodes(std::span<const std::int64_t> tokens, const NeuTtsBpeTokenizer& tokenizer) {
    const auto s0 = tokenizer.tokenId(speechZero);
    if (!s0) throw PromptError::missingSpecialToken(std::string(speechZero));
    std::vector<std::int64_t> codes;
    codes.reserve(tokens.size());
    for (const auto token : tokens) {
        // Compared without forming t − s0, which could overflow for ids far apart.
        if (token < *s0) continue;
        // Since token ≥ s0, the unsigned subtraction gives the exact distance even beyond the
        // int64 range. For example, token 1007 with s0 = 1000 gives code 7, while distances of
        // codebookSize or more are dropped.
        const auto offset = static_cast<std::uint64_t>(token) - static_cast<std::uint64_t>(*s0);
        if (offset < static_cast<std::uint64_t>(C::codebookSize)) codes.push_back(static_cast<std::int64_t>(offset));
    }
    return codes;
}

}  // namespace sonaric::NeuTtsPrompt
