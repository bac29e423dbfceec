#pragma once
// Hand-encodes SentencePiece model files (the protocol-buffer pieces the tokenizer reads) for tests
// and benchmarks.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric::testing {

inline void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

inline void appendKey(std::string& out, std::uint32_t field, std::uint32_t wireType) {
    appendVarint(out, (static_cast<std::uint64_t>(field) << 3) | wireType);
}

inline void appendBytesField(std::string& out, std::uint32_t field, std::string_view bytes) {
    appendKey(out, field, 2);
    appendVarint(out, bytes.size());
    out += bytes;
}

inline void appendFloatField(std::string& out, std::uint32_t field, float value) {
    appendKey(out, field, 5);
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// One piece message: text, score, and a piece type as the real files carry it (field 3).
inline std::string pieceMessage(std::string_view text, float score) {
    std::string message;
    appendBytesField(message, 1, text);
    appendFloatField(message, 2, score);
    appendKey(message, 3, 0);
    appendVarint(message, 1);
    return message;
}

struct ModelPiece {
    std::string text;
    float score = 0.0f;
};

// A model message with the given pieces in order, preceded by a trainer-spec field the reader skips.
inline std::string sentencePieceModel(const std::vector<ModelPiece>& pieces) {
    std::string model;
    std::string trainer;
    appendKey(trainer, 3, 0);
    appendVarint(trainer, 4000);
    appendBytesField(model, 2, trainer);
    for (const auto& piece : pieces) appendBytesField(model, 1, pieceMessage(piece.text, piece.score));
    return model;
}

inline std::vector<ModelPiece> allBytePieces(float score = -20.0f) {
    std::vector<ModelPiece> pieces;
    static const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) pieces.push_back({std::string("<0x") + digits[b >> 4] + digits[b & 15] + ">", score});
    return pieces;
}

}  // namespace sonaric::testing
