// Encodes 1 MB of mixed-language text with each Chatterbox tokenizer and loads the multilingual
// tables file (F16, least passing size, warm page cache).
//
//   ChatterboxAssetBench [--rounds 3]
//
// The tokenizers are written on the spot from the text's own words: every word gets the merges
// that build it letter by letter (byte by byte for the byte-level tokenizer), so encoding does the
// merge work of a trained vocabulary. The figure reported is the best round, on the calling thread.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelTokenizer.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "Sonaric/TTS/FrontEnd/BytePairEncoding.hpp"

namespace {

using namespace sonaric;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Words of several of the supported languages, separated by spaces.
const std::vector<std::string> words = [] {
    // A space-separated list. Its non-ASCII words give multi-byte UTF-8 sequences and letters that
    // decompose under normalisation.
    const std::string list =
        "the quick brown fox jumps over lazy dog speech synthesis model voice language table tokens while "
        "caf\u00e9 \u00e9t\u00e9 na\u00efve fran\u00e7ais voil\u00e0 ceci est une phrase Stra\u00dfe M\u00fcller "
        "sch\u00f6n \u00fcber und nicht gro\u00df \u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 "
        "\u03ba\u03cc\u03c3\u03bc\u03b5 \u0645\u0631\u062d\u0628\u0627 "
        "\u0628\u0627\u0644\u0639\u0627\u0644\u0645 \u0928\u092e\u0938\u094d\u0924\u0947 "
        "\u0926\u0941\u0928\u093f\u092f\u093e g\u00fcnayd\u0131n te\u015fekk\u00fcrler hyv\u00e4\u00e4 "
        "p\u00e4iv\u00e4\u00e4 123 2024 d\u00eda ma\u00f1ana ol\u00e1 obrigado dzie\u0144 dobry habari asante";
    std::vector<std::string> out;
    // The last word has no trailing space, so `find` returns npos and `min` clamps it to the size.
    // Then `from` moves past the end and the loop stops. Two adjacent spaces would yield an empty
    // word.
    for (std::size_t from = 0; from < list.size();) {
        const std::size_t end = std::min(list.find(' ', from), list.size());
        out.push_back(list.substr(from, end - from));
        from = end + 1;
    }
    return out;
}();
// The em dash and the ellipsis are multi-byte in UTF-8.
const std::vector<std::string> punctuation{",", ".", "!", "?", ";", ":", "\u2014", "\u2026"};

std::string mixedText(std::size_t size) {
    std::string text;
    // A fixed seed makes the text identical on every run and every round.
    std::uint32_t state = 12345;
    auto next = [&] {
        // A linear congruential step. The shift drops the low 8 bits, which cycle with short
        // periods.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The loop stops only once the size is reached, so the text can run past it by one word, a
    // mark and a space.
    while (text.size() < size) {
        text += words[next() % words.size()];
        // About one word in seven is followed by a mark. A third draw picks the mark only in that
        // case, so the random sequence depends on earlier choices.
        text += next() % 7 == 0 ? punctuation[next() % punctuation.size()] + " " : " ";
    }
    return text;
}

// Merges that build each word left to right from its symbols, ranks in order of first use.
void addWordMerges(const std::vector<std::string>& symbols, std::vector<std::string>& merges,
                   std::set<std::string>& seen, std::set<std::string>& vocab) {
    // Tracing "c","a","t": the vocabulary gets c, a, t, ca and cat, and the merges "c a" and "ca
    // t" are pushed. The `seen` set stops a second word starting with "ca" from repeating the
    // merge, so the ranks follow first use.
    std::string built;
    for (const auto& symbol : symbols) {
        vocab.insert(symbol);
        if (!built.empty()) {
            const std::string key = built + " " + symbol;
            if (seen.insert(key).second) merges.push_back(key);
        }
        built += symbol;
        vocab.insert(built);
    }
}

// Splits the word into one UTF-8 string per Unicode scalar, so a two-byte letter stays one symbol.
std::vector<std::string> scalarsOf(const std::string& word) {
    std::vector<std::string> out;
    for (const char32_t scalar : platform::Unicode::scalars(word)) {
        std::string one;
        platform::Unicode::appendUTF8(one, scalar);
        out.push_back(one);
    }
    return out;
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed and flushed at the end of the statement.
    std::ofstream(path, std::ios::binary) << text;
}

fs::path writeMultilingualTokenizer(const fs::path& folder) {
    std::vector<std::string> merges;
    std::set<std::string> seen, vocab;
    for (const auto& word : words)
        addWordMerges(scalarsOf(platform::Unicode::nfkd(platform::Unicode::lowercased(word))), merges, seen, vocab);
    nlohmann::json root;
    std::int64_t id = 0;
    // The six special tokens take ids 0 to 5. The learned tokens then follow in the set's sorted
    // order.
    for (const auto& token : {"[UNK]", "[en]", "[SPACE]", "[fr]", "[de]", "[STOP]"})
        root["model"]["vocab"][token] = id++;
    for (const auto& token : vocab) root["model"]["vocab"][token] = id++;
    root["model"]["merges"] = merges;
    root["added_tokens"] = nlohmann::json::array();
    // Every special token except [UNK] is also listed as an added token, with the same id it has
    // in the vocabulary.
    for (const auto& token : {"[en]", "[SPACE]", "[fr]", "[de]", "[STOP]"})
        root["added_tokens"].push_back({{"content", token}, {"id", root["model"]["vocab"][token]}});
    const fs::path path = folder / "tokenizer.json";
    writeText(path, root.dump());
    return path;
}

void writeTindelTokenizer(const fs::path& folder) {
    const auto& table = BytePairEncoding::byteToUnicodeTable();
    std::vector<std::string> merges;
    std::set<std::string> seen, vocab;
    for (const auto& word : words)
        for (const std::string& spelled : {word, " " + word}) {
            std::vector<std::string> symbols;
            // Every byte is mapped through the byte-to-unicode table, so symbols are per byte, not
            // per scalar.
            for (const char byte : spelled) symbols.push_back(table[static_cast<unsigned char>(byte)]);
            addWordMerges(symbols, merges, seen, vocab);
        }
    // All table symbols are added, so any byte of the input has a vocabulary entry even without
    // merges.
    for (const auto& symbol : table) vocab.insert(symbol);
    nlohmann::json vocabJson = nlohmann::json::object();
    std::int64_t id = 0;
    for (const auto& token : vocab) vocabJson[token] = id++;
    // The merges file starts with a version line, followed by one merge per line in rank order.
    std::string mergesText = "#version: 0.2\n";
    for (const auto& merge : merges) mergesText += merge + "\n";
    writeText(folder / "vocab.json", vocabJson.dump());
    writeText(folder / "merges.txt", mergesText);
    // The added tokens get fixed ids, independent of the generated vocabulary's size.
    writeText(folder / "added_tokens.json", R"({"[START]": 50000, "[STOP]": 50001, "<|endoftext|>": 50002})");
}

fs::path writeTables(const fs::path& folder) {
    // The least passing size: 2454, 8194, 256 and 1024 rows of 1024, as F16.
    const std::vector<std::pair<std::string, std::int64_t>> tables{
        {"text_emb", 2454}, {"speech_emb", 8194}, {"text_pos_emb", 256}, {"speech_pos_emb", 1024}};
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::int64_t offset = 0;
    for (const auto& [name, rows] : tables) {
        // Each table holds rows × 1024 half-precision values, at 2 bytes each. For example,
        // text_emb takes 2454 × 2048 = 5,025,792 bytes, and the offsets run on cumulatively.
        const std::int64_t bytes = rows * 1024 * 2;
        header += ",\"" + name + "\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(rows) +
                  ",1024],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
        offset += bytes;
    }
    header += "}";
    // The file begins with the header length as 8 bytes, least significant first, followed by the
    // JSON header and then the data.
    std::string file(8, '\0');
    for (int i = 0; i < 8; ++i)
        file[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    file += header;
    // One value for each two data bytes: 11,928 rows × 1024 = 12,214,272 values.
    std::vector<float> values(static_cast<std::size_t>(offset / 2));
    // The values cycle through -1.0 to 1.0 in steps of 0.001: i % 2001 runs from 0 to 2000, so the
    // cycle ends at 2.0 - 1.0 = 1.0.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 2001) * 0.001f - 1.0f;
    std::vector<std::uint16_t> halves(values.size());
    coreml::convertFloatToHalf(values.data(), halves.data(), values.size());
    // The half-precision words are appended in host byte order.
    file.append(reinterpret_cast<const char*>(halves.data()), halves.size() * 2);
    const fs::path path = folder / "tables.safetensors";
    writeText(path, file);
    return path;
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Only this thread's processor time is counted, so other threads and time spent waiting are
    // excluded.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
    // A huge starting value, so the first round always replaces it.
    double wall = 1e30;  // best round
    double cpu = 1e30;   // the calling thread's processor time, best round
};

// On a busy machine the wall time also counts the waits for a processor; the thread's own
// processor time does not.
template <class F>
Timing best(int rounds, F&& work) {
    Timing timing;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const double cpuStart = threadSeconds();
        work();
        // Processor and wall minima are taken separately, so they may come from different rounds.
        timing.cpu = std::min(timing.cpu, threadSeconds() - cpuStart);
        timing.wall = std::min(timing.wall, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    // A trailing `--rounds` with no value is ignored, and a value that is non-numeric or below 1
    // becomes 1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    const fs::path folder = fs::temp_directory_path() / ("chatterbox-asset-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // 1 << 20 = 1,048,576 bytes, reported in decimal megabytes as about 1.05 MB.
    const std::string text = mixedText(1 << 20);
    const double megabytes = static_cast<double>(text.size()) / 1e6;

    const ChatterboxTokenizer multilingual(writeMultilingualTokenizer(folder));
    // The byte-level files are written before the tokenizer is built from them.
    writeTindelTokenizer(folder);
    const ChatterboxTindelTokenizer tindel(folder / "vocab.json", folder / "merges.txt", folder / "added_tokens.json");
    std::size_t ids = 0;
    // Each round encodes the whole text with the "en" language tag, and the last round's id count
    // is reported.
    const auto multilingualTime = best(rounds, [&] { ids = multilingual.encode(text, "en").size(); });
    std::printf("multilingual tokenizer: %.2f MB, %zu ids: %.2f MB/s (processor %.2f MB/s; target 1 MB/s)\n", megabytes,
                ids, megabytes / multilingualTime.wall, megabytes / multilingualTime.cpu);
    const auto tindelTime = best(rounds, [&] { ids = tindel.encode(text).size(); });
    std::printf("byte-level tokenizer:   %.2f MB, %zu ids: %.2f MB/s (processor %.2f MB/s; target 2 MB/s)\n", megabytes,
                ids, megabytes / tindelTime.wall, megabytes / tindelTime.cpu);

    const fs::path tables = writeTables(folder);
    { const ChatterboxTables warm(tables); }
    std::int64_t rows = 0;
    // Each round builds and discards a full load, keeping only the speech row count. That count is
    // 8194 for the file written above.
    const auto loadTime = best(rounds, [&] { rows = ChatterboxTables(tables).speechEmb.rows; });
    std::printf(
        "tables load (F16, %.1f MB, warm, %lld speech rows): %.1f ms (processor %.1f ms; target under 150 ms)\n",
        static_cast<double>(fs::file_size(tables)) / 1e6, static_cast<long long>(rows), loadTime.wall * 1e3,
        loadTime.cpu * 1e3);

    // Removes the tokenizer files and the tables written during the run.
    fs::remove_all(folder);
    return 0;
}
