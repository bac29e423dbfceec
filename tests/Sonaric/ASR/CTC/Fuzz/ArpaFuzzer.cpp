// libFuzzer target for the ARPA language-model loader: any bytes, read as a file, give either a clean
// error or a model whose stored words and unknown words score without reading outside its tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = sonaric::fuzzing::writeInputFile("input.arpa", std::span(data, size));
    sonaric::fuzzing::refusingCleanly([&] {
        const auto model = sonaric::ARPALanguageModel::load(path);
        std::optional<std::string> previous;
        std::size_t scored = 0;
        for (const auto& [word, entry] : model.unigrams) {
            (void)model.score(word, previous);
            previous = std::string(word);
            if (++scored == 64) break;
        }
        (void)model.score("<unk-word-never-seen>", previous);
        (void)model.score("", std::nullopt);
    });
    return 0;
}
