#pragma once
// The NeuTTS language-model prompt: the reference transcript and the text to speak between the
// text-prompt markers (with the emotion's marker between them), then the speech-generation marker
// and the reference recording as speech tokens. Also the mapping of generated speech tokens back to
// codec codes, the speaker-reference file format and the prompt errors.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

namespace sonaric::NeuTtsPrompt {

inline constexpr std::string_view textPromptStart = "<|TEXT_PROMPT_START|>";
inline constexpr std::string_view textPromptEnd = "<|TEXT_PROMPT_END|>";
inline constexpr std::string_view speechGenerationStart = "<|SPEECH_GENERATION_START|>";
inline constexpr std::string_view speechGenerationEnd = "<|SPEECH_GENERATION_END|>";
// Codec code c is the token with this token's id plus c.
inline constexpr std::string_view speechZero = "<|speech_0|>";

// One preset speaker's reference recording: its codec codes and its transcript. Stored as a JSON
// object with "codes" (a list of integers) and "text" (a string); other keys are ignored.
struct SpeakerReference {
    std::vector<std::int64_t> codes;
    std::string text;

    // Throws the JSON parse error, or platform::DecodingError for a missing key or a value of the
    // wrong type.
    static SpeakerReference fromJson(std::string_view json);
    // "codes" before "text".
    std::string toJson() const;

    friend bool operator==(const SpeakerReference&, const SpeakerReference&) = default;
};

class PromptError : public ErrorEnumeration<PromptError> {
public:
    enum class Case { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, invalidReferenceCode };

    static PromptError unknownSpeaker(std::string name);
    static PromptError unknownEmotion(std::string name);
    static PromptError missingSpecialToken(std::string token);
    static PromptError promptTooLong(std::int64_t length, std::int64_t window);
    // A reference code outside 0 ..< codebookSize, or one whose speech-token id would overflow.
    static PromptError invalidReferenceCode(std::int64_t code);

    Case errorCase() const noexcept { return case_; }
    // The name or token; empty for the numeric cases.
    const std::string& text() const noexcept { return text_; }
    // promptTooLong: the length and the window; invalidReferenceCode: the code (first).
    std::int64_t first() const noexcept { return first_; }
    std::int64_t second() const noexcept { return second_; }
    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
        return {text_, first_, second_};
    }

private:
    PromptError(Case errorCase, std::string description, std::string text, std::int64_t first = 0,
                std::int64_t second = 0);
    Case case_;
    std::string text_;
    std::int64_t first_;
    std::int64_t second_;
};

// Curly quotes straightened, then compatibility composition (NFKC).
std::string normalize(std::string_view text);

// The prompt's token ids. Errors, the first failing step deciding: unknownEmotion (exact,
// case-sensitive names), missingSpecialToken for the emotion's marker, then "<|speech_0|>", then the
// three framing tokens; invalidReferenceCode; promptTooLong above prefillLength ids.
std::vector<std::int64_t> build(std::string_view text, const SpeakerReference& reference, std::string_view emotion,
                                const NeuTtsBpeTokenizer& tokenizer);

// The id of a special token (added tokens first, then the vocabulary), or missingSpecialToken.
std::int64_t requiredTokenId(std::string_view token, const NeuTtsBpeTokenizer& tokenizer);

// The codec code t − s0 of every generated id t that lies in the speech range, in order; every other
// id (the stop token, text tokens) is dropped. missingSpecialToken("<|speech_0|>") without s0.
std::vector<std::int64_t> speechCodes(std::span<const std::int64_t> tokens, const NeuTtsBpeTokenizer& tokenizer);

}  // namespace sonaric::NeuTtsPrompt
