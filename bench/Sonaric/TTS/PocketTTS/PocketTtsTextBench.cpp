// Measures the PocketTTS text path: SentencePiece encoding of 1 MB of text with a generated
// 4,000-piece model (single thread), and chunking of a 20,000-word text with the full token budget.
//
//   PocketTtsTextBench [--megabytes 1] [--words 20000]
//
// Model and text are generated from a fixed seed: words of 2 to 9 letters, the model holding the
// 256 byte pieces, every letter, and the most frequent words and word starts with their meta symbol.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsTextChunker.hpp"
#include "Sonaric/TTS/PocketTTS/SeededRNG.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> vocabulary(sonaric::SeededRNG& rng, int count) {
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        std::string word;
        const auto length = 2 + rng.nextBelow(8);
        for (std::uint32_t k = 0; k < length; ++k) word += static_cast<char>('a' + rng.nextBelow(26));
        words.push_back(word);
    }
    return words;
}

std::string text(sonaric::SeededRNG& rng, const std::vector<std::string>& words, std::size_t minimumBytes,
                 std::size_t wordCount) {
    std::string out;
    std::size_t produced = 0;
    while (out.size() < minimumBytes || produced < wordCount) {
        // Frequent words come first in the list: a skewed draw gives a natural spread.
        const auto index =
            rng.nextBelow(static_cast<std::uint32_t>(rng.nextBelow(static_cast<std::uint32_t>(words.size())) + 1));
        if (!out.empty()) out += ' ';
        out += words[index];
        ++produced;
        if (produced % 13 == 0) out += ',';
        if (produced % 17 == 0) out += '.';
    }
    return out;
}

std::string model(const std::vector<std::string>& words) {
    std::vector<sonaric::testing::ModelPiece> pieces = sonaric::testing::allBytePieces(-30.0f);
    pieces.push_back({"\u2581", -5.0f});
    for (char c = 'a'; c <= 'z'; ++c) pieces.push_back({std::string(1, c), -8.0f});
    for (const char* p : {".", ","}) pieces.push_back({p, -3.0f});
    std::map<std::string, bool> seen;
    for (std::size_t i = 0; pieces.size() < 4000 && i < words.size(); ++i) {
        for (const std::string& piece : {"\u2581" + words[i], words[i].substr(0, 3)}) {
            if (pieces.size() >= 4000 || seen[piece]) continue;
            seen[piece] = true;
            pieces.push_back({piece, -static_cast<float>(4 + i % 20)});
        }
    }
    return sonaric::testing::sentencePieceModel(pieces);
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this thread: on a shared machine the wall clock also counts other programs' turns.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    double megabytes = 1.0;
    std::size_t chunkWords = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--words") == 0) chunkWords = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    sonaric::SeededRNG rng(42);
    const auto words = vocabulary(rng, 6000);
    const sonaric::SentencePieceTokenizer tokenizer(model(words));
    std::printf("model: %zu pieces\n", tokenizer.pieces().size());

    const std::string encodeText = text(rng, words, static_cast<std::size_t>(megabytes * 1024 * 1024), 0);
    auto start = Clock::now();
    double cpuStart = threadSeconds();
    const auto ids = tokenizer.encode(encodeText);
    const double encodeSeconds = seconds(start);
    const double encodeCpu = threadSeconds() - cpuStart;
    std::printf("encode: %zu bytes -> %zu ids in %.3f s wall, %.3f s processor (%.2f MB/s of processor time)\n",
                encodeText.size(), ids.size(), encodeSeconds, encodeCpu,
                static_cast<double>(encodeText.size()) / (1024.0 * 1024.0) / encodeCpu);

    const std::string chunkSource = text(rng, words, 0, chunkWords);
    start = Clock::now();
    cpuStart = threadSeconds();
    const auto chunks = sonaric::PocketTtsTextChunker::chunkText(chunkSource, tokenizer,
                                                                 sonaric::PocketTtsTextChunker::tokenBudget(512, 0), 0,
                                                                 sonaric::PocketTtsLanguage::english);
    const double chunkSeconds = seconds(start);
    std::printf("chunk: %zu words -> %zu chunks in %.3f s wall, %.3f s processor\n", chunkWords, chunks.size(),
                chunkSeconds, threadSeconds() - cpuStart);
    return 0;
}
