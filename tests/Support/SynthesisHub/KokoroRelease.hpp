#pragma once
// Kokoro's English repository as a local hub serves it, for trying synthesis without the public
// hub: the seven tiny stage bundles (any text length up to 510 phonemes), the vocabulary, the
// default voice "af_heart", the shared grapheme-to-phoneme pair and an English lexicon of a few
// words. The models are untrained: the samples follow from the phoneme ids, so the WAV is not
// speech, but every step from text to WAV runs.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/Support/FakeHub/FakeHub.hpp"

namespace synthesishub {

// The words the release's lexicon knows (any case; punctuation between them is kept).
const std::vector<std::string>& knownWords();

// Written once through `staging`.
fakehub::HubRepository kokoroEnglishRepository(const std::filesystem::path& staging);

}  // namespace synthesishub
