// libFuzzer target for the voice files the synthesisers read from model folders and from their
// callers: the first byte picks the format, the rest is the file. Each gives either a clean error or
// a voice of the size its format promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>

#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

namespace {

namespace fuzzing = sonaric::fuzzing;

enum Format : std::uint8_t {
    pocketClonedVoice,  // raw little-endian float frames of 1024 values
    pocketBuiltInVoice, // a safetensors cache snapshot in the pack's constants_bin folder
    kokoroVoicePackJson,
    kokoroVoicePackRaw,
    kokoroV3Voice,
    supertonic3VoiceStyle,
    neuTtsSpeakerReference,
    formatCount
};

void readVoice(Format format, std::span<const std::uint8_t> file) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    switch (format) {
        case pocketClonedVoice: {
            const auto voice = sonaric::PocketTtsVoiceCloner::loadVoice(fuzzing::writeInputFile("voice.bin", file));
            if (voice.audioPrompt.size() != static_cast<std::size_t>(voice.promptLength) * 1024) std::abort();
            break;
        }
        case pocketBuiltInVoice: {
            std::filesystem::create_directories(fuzzing::scratchFolder() / "pack" / "constants_bin");
            fuzzing::writeInputFile("pack/constants_bin/fuzz.safetensors", file);
            (void)sonaric::PocketTtsConstantsLoader::loadVoice("fuzz", fuzzing::scratchFolder() / "pack");
            break;
        }
        case kokoroVoicePackJson:
            (void)sonaric::KokoroAneVoicePack::loadJSON(text);
            break;
        case kokoroVoicePackRaw:
            (void)sonaric::KokoroAneVoicePack::load(fuzzing::writeInputFile("voice.raw", file));
            break;
        case kokoroV3Voice:
            (void)sonaric::KokoroAneV3Assets::isValidVoiceData(file);
            break;
        case supertonic3VoiceStyle:
            (void)sonaric::Supertonic3VoiceStyle::load(fuzzing::writeInputFile("style.json", file));
            break;
        case neuTtsSpeakerReference:
            (void)sonaric::NeuTtsPrompt::SpeakerReference::fromJson(text);
            break;
        case formatCount:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readByFirstByte(std::span(data, size), formatCount, readVoice);
    return 0;
}
