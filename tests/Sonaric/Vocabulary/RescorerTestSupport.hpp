#pragma once
// Rescoring scenes: a character-level CTC tokenizer ("a" to "z", each also with the word marker),
// transcript words with token timings, and CTC log-probabilities in which chosen words are heard.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace vocabtest {

// Ids: "a" to "z" are 0 to 25, "▁a" to "▁z" 26 to 51, "▁" 52; the CTC blank is 53.
inline constexpr std::int64_t letterBlank = 53;
inline constexpr std::int64_t letterColumns = 54;
inline constexpr float unheard = -20.0f;

inline std::string letterTokenizerJson() {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json merges = nlohmann::json::array();
    for (int i = 0; i < 26; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        vocab[letter] = i;
        vocab["\u2581" + letter] = 26 + i;
        merges.push_back("\u2581 " + letter);
    }
    vocab["\u2581"] = 52;
    return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}.dump();
}

// Words as a transducer wrote them, with what the CTC model heard in their frames.
class Scene {
public:
    Scene(const sonaric::CtcTokenizer& tokenizer, double frameSeconds) : tokenizer_(tokenizer), frame_(frameSeconds) {}

    // One piece per character of `written` ("▁" before the first), and the pieces of `heard` (encoded
    // as a word) certain in the word's first frames; every frame without a heard piece is blank.
    // The word lasts as many frames as the longer of the two, then `gap` blank frames follow.
    Scene& word(const std::string& written, const std::optional<std::string>& heard = std::nullopt, int gap = 1) {
        const std::vector<std::int64_t> ids = heard ? tokenizer_.encode(*heard) : std::vector<std::int64_t>{};
        const std::size_t length = std::max(written.size(), ids.size());
        const std::size_t start = logProbs.size();
        for (std::size_t k = 0; k < length + static_cast<std::size_t>(gap); ++k) {
            std::vector<float> row(letterColumns, unheard);
            if (k < ids.size())
                row[static_cast<std::size_t>(ids[k])] = 0.0f;
            else
                row[letterBlank] = 0.0f;
            logProbs.push_back(std::move(row));
        }
        for (std::size_t k = 0; k < written.size(); ++k) {
            const std::string piece = (k == 0 ? "\u2581" : "") + written.substr(k, 1);
            const double begin = static_cast<double>(start + k) * frame_;
            const double end = k + 1 == written.size() ? static_cast<double>(start + length) * frame_
                                                       : static_cast<double>(start + k + 1) * frame_;
            tokens.push_back(sonaric::TokenTiming{piece, 0, begin, end, 1.0f});
        }
        if (!transcript.empty()) transcript += ' ';
        transcript += written;
        return *this;
    }
    // `count` frames of silence.
    Scene& pause(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<float> row(letterColumns, unheard);
            row[letterBlank] = 0.0f;
            logProbs.push_back(std::move(row));
        }
        return *this;
    }
    // `heard` certain from frame `frame` on (frames added as needed), over whatever was there.
    Scene& hear(const std::string& heard, std::size_t frame) {
        const auto ids = tokenizer_.encode(heard);
        if (logProbs.size() < frame + ids.size()) pause(frame + ids.size() - logProbs.size());
        for (std::size_t k = 0; k < ids.size(); ++k) {
            auto& row = logProbs[frame + k];
            std::fill(row.begin(), row.end(), unheard);
            row[static_cast<std::size_t>(ids[k])] = 0.0f;
        }
        return *this;
    }

    std::vector<sonaric::TokenTiming> tokens;
    std::vector<std::vector<float>> logProbs;
    std::string transcript;

private:
    const sonaric::CtcTokenizer& tokenizer_;
    double frame_;
};

}  // namespace vocabtest
