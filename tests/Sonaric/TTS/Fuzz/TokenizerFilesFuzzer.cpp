// libFuzzer target for the tokenizer files read from model folders (tokenizer.json with its vocabulary
// and byte-pair merges, the Tindel vocabulary, merges and added tokens, the LuxTTS token table): the
// first byte picks the format, the rest is the file (the Tindel files separated by "\n--\n"). Each
// gives either a clean error or a tokenizer that encodes text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Sonaric/TTS/Chatterbox/ChatterboxTindelTokenizer.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "Sonaric/Vocabulary/BpeTokenizer.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

namespace {

namespace fuzzing = sonaric::fuzzing;

enum Format : std::uint8_t { vocabularyBpe, neuTtsBpe, chatterbox, chatterboxTindel, luxTtsTokens, formatCount };

constexpr std::string_view sample = "Hello world, it's 12:30 \u2014 \u00e9t\u00e9 [SPACE] <unk> \U0001F600";

void readTokenizer(Format format, std::string_view file) {
    switch (format) {
        case vocabularyBpe: {
            fuzzing::writeInputFile("tokenizer.json", file);
            const auto tokenizer = sonaric::BpeTokenizer::load(fuzzing::scratchFolder());
            (void)tokenizer->encode(sample);
            (void)tokenizer->encode(file.substr(0, 256));
            break;
        }
        case neuTtsBpe: {
            const sonaric::NeuTtsBpeTokenizer tokenizer(fuzzing::writeInputFile("neutts.json", file));
            (void)tokenizer.encode(sample);
            break;
        }
        case chatterbox: {
            const sonaric::ChatterboxTokenizer tokenizer(fuzzing::writeInputFile("chatterbox.json", file));
            (void)tokenizer.encode(sonaric::ChatterboxTokenizer::prepareText(sample), "en");
            break;
        }
        case chatterboxTindel: {
            const auto parts = fuzzing::splitInput(file, "\n--\n", 3);
            const sonaric::ChatterboxTindelTokenizer tokenizer(fuzzing::writeInputFile("vocab.json", parts[0]),
                                                               fuzzing::writeInputFile("merges.txt", parts[1]),
                                                               fuzzing::writeInputFile("added_tokens.json", parts[2]));
            (void)tokenizer.encode(sonaric::ChatterboxTindelTokenizer::prepareText(sample));
            break;
        }
        case luxTtsTokens: {
            const auto tokenizer = sonaric::LuxTtsTokenizer::parse(file);
            (void)tokenizer.tokenIds(std::string_view("h\u0259l\u02c8o\u028a w\u02c8\u025c\u02d0ld"));
            break;
        }
        case formatCount:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readByFirstByte(std::span(data, size), formatCount, [](Format format, std::span<const std::uint8_t> file) {
        readTokenizer(format, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    });
    return 0;
}
