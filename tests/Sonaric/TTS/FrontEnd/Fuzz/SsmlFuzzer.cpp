// libFuzzer target for SSML processing: any text gives either a clean error or a result whose
// phoneme overrides are in word order and whose markup was handled without reading past the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Sonaric/TTS/FrontEnd/SSMLProcessor.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sonaric::fuzzing::refusingCleanly([&] {
        const auto result = sonaric::SSMLProcessor::process(text);
        std::int64_t previous = 0;
        for (const auto& override : result.phoneticOverrides) {
            if (override.wordIndex < previous) std::abort();
            previous = override.wordIndex;
        }
    });
    return 0;
}
