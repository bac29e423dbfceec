// libFuzzer target for the MeCab lexicon loader and its lookups: any bytes, opened as a lexicon
// file, must give either a clean load error or a lexicon whose lookups stay inside the file, whose
// entries never reach past the searched range and whose feature fields always decode.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("sonaric-mecab-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    try {
        const sonaric::JapaneseMecabDictionary::Lexicon lexicon(path);
        // Search the fuzz input itself from every offset, and a fixed Japanese text.
        const std::string_view self(reinterpret_cast<const char*>(data), size);
        const std::string_view texts[] = {self, "日本語のテキストです"};
        for (const std::string_view text : texts) {
            for (std::size_t start = 0; start < text.size() && start < 256; ++start) {
                for (const auto& entry : lexicon.lookup(text, text.size(), start)) {
                    if (entry.byteLength < 0 || std::size_t(entry.byteLength) > text.size() - start) std::abort();
                    (void)lexicon.features(entry.featureOffset);
                }
            }
            (void)lexicon.exactLookup(text.substr(0, 16));
        }
    } catch (const sonaric::KokoroAneError&) {
        // A clear refusal is a correct answer to a bad file.
    }
    return 0;
}
