/*
 * Loads a PocketTTS language pack's constants: fixed-size raw float32 files, the text-embedding
 * table, the SentencePiece tokenizer model, and built-in voices stored as safetensors files
 * holding one key/value cache and one offset per transformer layer. Every file is read through one
 * size-capped read and then validated before use. load() checks each required file in turn and
 * returns a bundle. loadVoice() cleans the voice name, parses the safetensors header into byte
 * spans bounded by the file, and checks that the layers are contiguous and alike before copying
 * them out. Failures surface as LoadError cases naming the file.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"

namespace sonaric::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

// The largest pack files are a few tens of megabytes (a 24-layer voice cache, the embedding table);
// a file far beyond this is not a pack file and is refused before it is read into memory.
constexpr std::size_t maximumFileBytes = std::size_t{1} << 30;

// Width of one text-embedding row: the table's value count must be a positive multiple of it, and
// bos_before_voice must be exactly one row.
constexpr std::int64_t embeddingRowWidth = 1024;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Every pack read in this loader, including the tokenizer and voice files, goes through here with
// the maximumFileBytes cap.
std::string readPackFile(const fs::path& path) {
    return platform::FileIO::readRegularFile(path, maximumFileBytes);
}

using pockettts_detail::littleEndianFloats;

// Little-endian raw float32 with no header; trailing bytes past the last whole value are ignored.
std::vector<float> readRawFloats(const fs::path& path) {
    const std::string bytes = readPackFile(path);
    // Integer division drops a trailing partial value: a 130-byte file yields 32 floats and its
    // last 2 bytes are unused.
    return littleEndianFloats(bytes.data(), bytes.size() / 4);
}

// Reads "<name>.bin" from the directory and demands exactly `expected` floats. A missing file is
// fileNotFound with the bare name, and a wrong count is invalidSize; for example, a 124-byte
// bos_emb gives 31 values, reported as expected 32, found 31.
std::vector<float> readExactFloats(const fs::path& directory, const char* name, std::int64_t expected) {
    const fs::path path = directory / (std::string(name) + ".bin");
    if (!fs::exists(path)) throw LoadError::fileNotFound(name);
    auto values = readRawFloats(path);
    if (static_cast<std::int64_t>(values.size()) != expected)
        throw LoadError::invalidSize(name, expected, static_cast<std::int64_t>(values.size()));
    return values;
}

// One tensor entry of a safetensors header. byteOffset is absolute from the file start, past the
// 8-byte length and the JSON, and byteCount is the span's length; parseHeader has already checked
// that the span lies inside the file.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
};

// A header number as a 64-bit integer: a float is accepted only when it is integral and in range,
// and an unsigned value only when it fits.
std::optional<std::int64_t> integerOf(const nlohmann::ordered_json& value) {
    // nlohmann also reports unsigned numbers as integers, so they are excluded here and
    // range-checked in the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_float()) {
        const double raw = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly once integral.
        if (!std::isfinite(raw) || raw != std::trunc(raw) || raw < -0x1p63 || raw >= 0x1p63) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    return std::nullopt;
}

// Parses the safetensors layout: an 8-byte little-endian header length n, n bytes of JSON, then
// the data region. Returns each tensor keyed by name, skipping the "__metadata__" key and any
// entry that is not an object.
std::map<std::string, SafetensorsTensor> parseHeader(const std::string& bytes, const std::string& name) {
    const std::string file = name + ".safetensors";
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (length < 8) throw LoadError::invalidSize(file + ": too small", 8, length);
    std::uint64_t headerLength = 0;
    // Builds the length from byte 7 down to byte 0, so byte 0 is the least significant: the bytes
    // 10 00 00 00 00 00 00 00 give 16.
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    constexpr auto intMax = std::numeric_limits<std::int64_t>::max();
    // A length above the int64 maximum cannot become a signed count, so it is refused before the
    // cast that follows.
    if (headerLength > static_cast<std::uint64_t>(intMax))
        throw LoadError::invalidSize(file + ": header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     intMax, length);
    const auto n = static_cast<std::int64_t>(headerLength);
    // Written as length - 8 < n rather than 8 + n > length so that a huge n cannot overflow; a
    // 100-byte file allows n up to 92.
    if (length - 8 < n) throw LoadError::invalidSize(file + ": header overflow", length, n);

    nlohmann::ordered_json header;
    try {
        header = platform::JSON::parseOrdered(std::string_view(bytes).substr(8, static_cast<std::size_t>(n)));
    } catch (const std::exception& error) {
        // Any parse exception becomes malformed, carrying the parser's own description.
        throw LoadError::malformed(file + ": header JSON parse failed: " + platform::describing(error));
    }
    if (!header.is_object()) throw LoadError::malformed(file + ": header is not a JSON object");

    // Every bound below is checked by subtraction from the file length, so no sum can overflow.
    const std::int64_t dataStart = 8 + n;
    const std::int64_t dataLength = length - dataStart;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        // An entry must have a string dtype, an array shape and exactly two data offsets; any
        // other form aborts the whole file rather than being skipped.
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            throw LoadError::malformed(file + ": malformed entry '" + key + "'");
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = integerOf(dimension);
            if (!value) throw LoadError::malformed(file + ": bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = integerOf((*offsets)[0]);
        const auto end = integerOf((*offsets)[1]);
        // Offsets count from the start of the data region and begin must not be negative; end
        // below begin is reported as invalidSize with begin as expected and end as found.
        if (!begin || !end || *begin < 0) throw LoadError::malformed(file + ": bad offsets for '" + key + "'");
        if (*end < *begin) throw LoadError::invalidSize(file + ": negative span for '" + key + "'", *begin, *end);
        // Comparing end with the data region's length keeps every span inside the file: with a
        // 1000-byte file and n of 100, dataStart is 108 and end may reach 892.
        if (*end > dataLength) {
            // The position the entry names, saturated where it would not fit.
            const std::int64_t named = *end > intMax - dataStart ? intMax : dataStart + *end;
            throw LoadError::invalidSize(file + ": tensor '" + key + "' overflows file", length, named);
        }
        // Stored as an absolute position so that readers can index the file bytes directly.
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.insert_or_assign(key, std::move(tensor));
    }
    return tensors;
}

// "transformer.layers.<i>.self_attn/cache" or ".../offset": the layer index, or nothing for any
// other key.
std::optional<std::int64_t> layerIndex(std::string_view key, std::string_view suffix) {
    // The key must continue past the prefix with an index, then match the suffix exactly from the
    // first dot: "transformer.layers.3.self_attn/cache" with the suffix ".self_attn/cache" gives
    // 3, while extra segments or another suffix give nothing.
    constexpr std::string_view prefix = "transformer.layers.";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    const auto dot = key.find('.');
    if (dot == std::string_view::npos || key.substr(dot) != suffix) return std::nullopt;
    const std::string_view digits = key.substr(0, dot);
    // An integer as the platform's Int(String) reads one: an optional sign, then decimal digits.
    std::string_view body = digits;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // More than 19 digits cannot fit in an int64, and the loop also refuses any digit that would
    // overflow, so "9223372036854775808" fails at its last digit.
    if (body.empty() || body.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (char c : body) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // A signed index such as "-1" is returned as it stands; readCacheSnapshot's contiguity check
    // then rejects it as a gap at 0.
    return negative ? -value : value;
}

std::string indexList(const std::set<std::int64_t>& indices) {
    return StringUtils::integerListText(std::vector<std::int64_t>(indices.begin(), indices.end()));
}

// Reads a voice safetensors file into per-layer caches. Keys are sorted into cache and offset maps
// by layer index and other keys are ignored. Both index sets must match and run 0 to L-1 without
// gaps. Every cache must share layer 0's shape [2, 1, S, 16, 64] with F32 data, and every offset
// must be a single I64.
PocketTtsVoiceCacheSnapshot readCacheSnapshot(const fs::path& path, const std::string& name) {
    const std::string bytes = readPackFile(path);
    const auto tensors = parseHeader(bytes, name);
    const std::string file = name + ".safetensors";

    std::map<std::int64_t, const SafetensorsTensor*> caches;
    std::map<std::int64_t, const SafetensorsTensor*> offsets;
    for (const auto& [key, tensor] : tensors) {
        if (const auto index = layerIndex(key, ".self_attn/cache"))
            caches[*index] = &tensor;
        else if (const auto offsetIndex = layerIndex(key, ".self_attn/offset"))
            offsets[*offsetIndex] = &tensor;
    }
    // A file with no cache keys at all is reported as invalidSize with expected 1, found 0.
    if (caches.empty()) throw LoadError::invalidSize(file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::set<std::int64_t> cacheIndices;
    std::set<std::int64_t> offsetIndices;
    for (const auto& entry : caches) cacheIndices.insert(entry.first);
    for (const auto& entry : offsets) offsetIndices.insert(entry.first);
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(file + ": cache/offset layer indices differ (caches: " + indexList(cacheIndices) +
                                   ", offsets: " + indexList(offsetIndices) + ")");
    std::int64_t position = 0;
    for (const auto index : cacheIndices) {
        // The set is sorted, so the first missing index is the first mismatch: the indices {0, 1,
        // 3} fail with position 2, found 3.
        if (index != position)
            throw LoadError::invalidSize(
                file + ": layer indices not contiguous (gap at " + std::to_string(position) + ")", position, index);
        ++position;
    }

    // Index 0 is present because the contiguity check above requires it; every other layer is
    // compared with this shape.
    const auto& firstShape = caches.at(0)->shape;
    // S, the third dimension, becomes cacheSeqLen; a negative S is refused here, while zero is
    // accepted.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64 || firstShape[2] < 0)
        throw LoadError::malformed(file + ": unexpected cache shape " + StringUtils::integerListText(firstShape));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (std::int64_t i = 0; i < position; ++i) {
        const SafetensorsTensor& cache = *caches.at(i);
        const SafetensorsTensor& offset = *offsets.at(i);
        const std::string layer = std::to_string(i);
        if (cache.shape != firstShape)
            throw LoadError::malformed(file + ": cache shape mismatch at layer " + layer + " (" +
                                       StringUtils::integerListText(cache.shape) + " vs " +
                                       StringUtils::integerListText(firstShape) + ")");
        if (cache.dtype != "F32")
            throw LoadError::malformed(file + ": layer " + layer + " cache dtype " + cache.dtype + " (want F32)");
        // An offset tensor shorter than its 8 bytes is refused with the same text rather than read
        // past its span.
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1} || offset.byteCount < 8)
            throw LoadError::malformed(file + ": layer " + layer + " offset shape/dtype unexpected (" +
                                       StringUtils::integerListText(offset.shape) + ", " + offset.dtype + ")");
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // Copies byteCount / 4 floats from the tensor's span in one block, dropping any trailing
        // partial value.
        entry.cache =
            littleEndianFloats(bytes.data() + cache.byteOffset, static_cast<std::size_t>(cache.byteCount / 4));
        std::uint64_t raw = 0;
        // Rebuilds the stored offset from the first 8 bytes of its span, least significant byte
        // first, just as the header length is read.
        for (int b = 7; b >= 0; --b)
            raw = (raw << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset.byteOffset + b)]);
        entry.offset = static_cast<std::int64_t>(raw);
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

}  // namespace

// Letters and numbers by Unicode general category (L*, N*), judged per character by its first scalar,
// and the underscore.
std::string cleanVoiceName(std::string_view voice) {
    // Built once: letters without combining marks, plus alphanumerics that are not letters, plus
    // the underscore.
    static const platform::CharacterSet kept =
        platform::CharacterSet::letters()
            .subtracting(platform::CharacterSet::nonBaseCharacters())
            .united(platform::CharacterSet::alphanumerics().subtracting(platform::CharacterSet::letters()))
            .united(platform::CharacterSet::characters("_"));
    std::string clean;
    // Each character is judged by its first decoded scalar and then kept or dropped whole, so
    // "a-b_1" becomes "ab_1" and "../x" becomes "x".
    for (const auto character : platform::Unicode::characters(voice)) {
        std::size_t i = 0;
        if (kept.contains(platform::utf8::decode(character, i))) clean += character;
    }
    return clean;
}

// The text serves both as the base error's description and as the payload; expected and found stay
// 0 except for invalidSize.
LoadError::LoadError(Case errorCase, std::string text, std::int64_t expected, std::int64_t found)
    : ErrorEnumeration(text), case_(errorCase), text_(std::move(text)), expected_(expected), found_(found) {}

std::string LoadError::describing() const {
    // Names follow the enum's order; invalidSize alone adds its expected and found counts to the
    // description.
    static constexpr std::array names{"fileNotFound", "invalidSize", "malformed", "tokenizerLoadFailed"};
    static_assert(names.size() == static_cast<std::size_t>(Case::tokenizerLoadFailed) + 1);
    const char* name = nameOfCase(names, case_);
    if (case_ == Case::invalidSize)
        return describeCase(
            name, {quotedPayload(text_), "expected: " + std::to_string(expected_), "found: " + std::to_string(found_)});
    return describeCase(name, {quotedPayload(text_)});
}

PocketTtsConstantsBundle load(const fs::path& languageRoot) {
    const fs::path directory = languageRoot / "constants_bin";
    // The start embedding must hold exactly 32 values, or load fails before any other file is
    // read.
    auto bosEmbedding = readExactFloats(directory, "bos_emb", 32);

    const fs::path tablePath = directory / "text_embed_table.bin";
    if (!fs::exists(tablePath)) throw LoadError::fileNotFound("text_embed_table");
    auto table = readRawFloats(tablePath);
    // An empty table, or one with a partial row, is invalidSize with 1024 as expected and the
    // value count as found; for example, 4001 rows give 4,097,024 values and pass.
    if (table.empty() || table.size() % embeddingRowWidth != 0)
        throw LoadError::invalidSize("text_embed_table", embeddingRowWidth, static_cast<std::int64_t>(table.size()));

    const fs::path tokenizerPath = directory / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string modelBytes = readPackFile(tokenizerPath);
    // The optional lets the tokenizer be built inside the try; only SentencePieceProto parse
    // errors become tokenizerLoadFailed, and any other exception propagates.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(std::string_view(modelBytes));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.errorDescription());
    }

    std::optional<std::vector<float>> bosBeforeVoice;
    // The file is optional. When present it must be exactly one 1024-value row; when absent the
    // bundle carries nullopt.
    if (fs::exists(directory / "bos_before_voice.bin")) {
        bosBeforeVoice = readExactFloats(directory, "bos_before_voice", embeddingRowWidth);
    } else {
        logger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
            "language pack is updated");
    }
    // A root with a trailing separator, such as "/packs/en/", has no filename, so the label falls
    // back to the parent path's last component, "en".
    const fs::path lastComponent =
        languageRoot.has_filename() ? languageRoot.filename() : languageRoot.parent_path().filename();
    logger().info("Loaded PocketTTS constants from " + lastComponent.string());
    // The tokenizer is engaged here because the emplace either succeeded or threw.
    return {std::move(bosEmbedding), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceData loadVoice(std::string_view voice, const fs::path& languageRoot) {
    const std::string name = cleanVoiceName(voice);
    // A name that cleans to nothing, such as "../", is reported as fileNotFound with the raw name.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voice));
    const fs::path path = languageRoot / "constants_bin" / (name + ".safetensors");
    if (!fs::exists(path)) throw LoadError::fileNotFound(name + ".safetensors");
    auto snapshot = readCacheSnapshot(path, name);
    logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // A built-in voice carries no audio prompt: an empty prompt, a length of 0 and the cache
    // snapshot.
    return {{}, 0, std::move(snapshot)};
}

}  // namespace sonaric::PocketTtsConstantsLoader
