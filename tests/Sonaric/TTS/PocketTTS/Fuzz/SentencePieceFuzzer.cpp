// libFuzzer target for the SentencePiece model reader: any bytes give either a clean parse error or
// a tokenizer that encodes any text (the input's own bytes among them) to ids of its own pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Sonaric/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    sonaric::fuzzing::refusingCleanly([&] {
        const auto pieces = sonaric::SentencePieceProto::parsePieces(bytes);
        const sonaric::SentencePieceTokenizer tokenizer(bytes);
        const std::string_view self(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
        for (const std::string_view text : {std::string_view("Hello world, it's 12:30."), self,
                                            std::string_view("\u00e9t\u00e9 \u65e5\u672c \U0001F600")}) {
            for (const std::int64_t id : tokenizer.encode(text)) {
                if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) std::abort();
            }
        }
    });
    return 0;
}
