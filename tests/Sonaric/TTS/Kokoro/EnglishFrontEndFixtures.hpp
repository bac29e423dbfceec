#pragma once
// The shared English front-end assets for the Kokoro and Ferrady manager tests: the tiny real G2P
// pair with its vocabulary and an English lexicon, written into a models root's "kokoro" folder or
// published at the root of the Kokoro hub repository.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/Sonaric/TTS/FrontEnd/TinyG2PBundles.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace englishfixtures {

namespace fs = std::filesystem;

// G2P ids: bos 1, eos 2; grapheme "z" is 5 and decodes to the phoneme "ə" (5 -> 6 -> end).
inline const char* g2pVocabulary = R"({"grapheme_to_id": {"z": 5}, "id_to_phoneme": {"6": "\u0259"}})";

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The lexicon: "hello" -> a b, "butter" -> b ɾ, "uh" -> a ʔ, "alpha" -> 255 × a, "beta" -> 254 × a.
inline std::string lexiconJSON() {
    std::string alpha, beta;
    for (int i = 0; i < 255; ++i) alpha += std::string(i ? "," : "") + "\"a\"";
    for (int i = 0; i < 254; ++i) beta += std::string(i ? "," : "") + "\"a\"";
    return R"({"lower": {"hello": ["a", "b"], "butter": ["b", "\u027e"], "uh": ["a", "\u0294"], "alpha": [)" + alpha +
           R"(], "beta": [)" + beta + R"(]}, "caseSensitive": {}})";
}

// G2P pair, g2p_vocab.json and us_lexicon_cache.json in <modelsRoot>/kokoro.
inline void writeEnglishAssets(const fs::path& modelsRoot) {
    const fs::path folder = modelsRoot / "kokoro";
    tiny_g2p::writeEnglishG2P(folder, {{1, 5}, {5, 6}}, 12);
    writeFile(folder / "g2p_vocab.json", g2pVocabulary);
    writeFile(folder / "us_lexicon_cache.json", lexiconJSON());
}

// The same files at the root of a hub repository (staged under `staging` first).
inline void publishEnglishAssets(fakehub::HubRepository& repo, const fs::path& staging) {
    const fs::path root = staging / "english-assets";
    writeEnglishAssets(root);
    for (const auto& entry : fs::recursive_directory_iterator(root / "kokoro")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        repo.addFile(fs::relative(entry.path(), root / "kokoro").generic_string(), bytes.str());
    }
}

}  // namespace englishfixtures
