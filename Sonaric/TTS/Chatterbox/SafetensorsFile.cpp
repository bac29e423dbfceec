/*
 * Reads a whole safetensors file, checks its 8-byte header length and JSON header, and indexes
 * every tensor entry by name, then hands out single tensors as float or int32 vectors. The
 * constructor builds the index in locals and moves everything into the members only once all
 * checks pass, so a failed open leaves no partial object. entry() finds a name, bytesOf() slices
 * data_ at dataStart_ plus the entry's offsets, and floatTensor() and int32Tensor() check the
 * dtype and byte count before copying out.
 */
#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {

// Tensor bytes are copied straight into floats and integers, so a big-endian host would read them
// reversed; the build stops there instead.
static_assert(std::endian::native == std::endian::little, "tensors are stored little-endian and copied as they are");

namespace {

// Every format problem goes through this one throw, so callers see malformedAsset and never a bare
// parse failure.
[[noreturn]] void malformedSafetensors(std::string message) {
    throw ChatterboxError::malformedAsset(std::move(message));
}

std::string quotedName(std::string_view name) {
    return "tensor '" + std::string(name) + "'";
}

// One header entry, or nothing when it breaks a rule. Offsets are compared with the payload size
// alone, so no sum is formed that could overflow.
std::optional<SafetensorsFile::Entry> parseEntry(const nlohmann::json& value, std::int64_t payloadSize) {
    if (!value.is_object()) return std::nullopt;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string()) return std::nullopt;
    if (shape == value.end() || !shape->is_array()) return std::nullopt;
    // The offsets must be exactly two values, begin and end.
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2) return std::nullopt;

    SafetensorsFile::Entry entry;
    entry.dtype = dtype->get<std::string>();
    entry.shape.reserve(shape->size());
    for (const auto& dimension : *shape) {
        const auto number = platform::JSON::integerValue(dimension);
        // A non-integer or negative dimension rejects the whole entry; the shape is not compared
        // with the byte count or the dtype.
        if (!number || *number < 0) return std::nullopt;
        entry.shape.push_back(*number);
    }
    const auto begin = platform::JSON::integerValue((*offsets)[0]);
    const auto end = platform::JSON::integerValue((*offsets)[1]);
    // With a payload of 100 bytes, [40, 100] is accepted while [40, 101] and [50, 40] are refused;
    // begin equal to end gives an empty tensor.
    if (!begin || !end || *begin < 0 || *end < *begin || *end > payloadSize) return std::nullopt;
    entry.begin = *begin;
    entry.end = *end;
    return entry;
}

// The values of a tensor's bytes, written once each: pieces are converted (or copied) into a small
// aligned buffer and appended, so the result is neither zero-filled first nor read from an address
// that a 16- or 32-bit load may not use (the payload can start at any offset).
template <class Element>
std::vector<float> widened(std::string_view bytes) {
    // 4096 elements keeps each stack buffer at 16 KiB at most, whatever the tensor size.
    constexpr std::size_t piece = 4096;
    // The count rounds down, so callers check that the bytes divide evenly before calling.
    const std::size_t count = bytes.size() / sizeof(Element);
    std::vector<float> values;
    values.reserve(count);
    Element raw[piece];
    float converted[piece];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(piece, count - done);
        // Copying into the local array gives the element loads a properly aligned address,
        // whatever offset the payload starts at.
        std::memcpy(raw, bytes.data() + done * sizeof(Element), n * sizeof(Element));
        if constexpr (std::is_same_v<Element, std::uint16_t>) {
            coreml::convertHalfToFloat(raw, converted, n);
            values.insert(values.end(), converted, converted + n);
        } else {
            values.insert(values.end(), raw, raw + n);
        }
        done += n;
    }
    return values;
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url) {
    std::string bytes = platform::FileIO::readRegularFile(url, maximumFileSize);
    const std::string fileName = url.filename().string();
    if (bytes.size() < 8) malformedSafetensors(fileName + ": truncated header");

    std::uint64_t raw = 0;
    // Little-endian assembly with byte 7 most significant: bytes 10 00 00 00 00 00 00 00 give a
    // length of 16.
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // Read as a signed number: a length of 2^63 or more is negative.
    const auto headerLength = static_cast<std::int64_t>(raw);
    const auto fileSize = static_cast<std::int64_t>(bytes.size());
    // fileSize is at least 8 here, so the subtraction cannot go negative: a 100-byte file allows a
    // header of up to 92 bytes, which leaves an empty payload.
    if (headerLength < 0 || headerLength > fileSize - 8 || headerLength > maximumHeaderLength)
        malformedSafetensors(fileName + ": bad JSON header");

    const nlohmann::json header =
        platform::JSON::parse(std::string_view(bytes).substr(8, static_cast<std::size_t>(headerLength)));
    if (!header.is_object()) malformedSafetensors(fileName + ": bad JSON header");

    // The length check keeps start at or below fileSize, so payloadSize is never negative.
    const std::int64_t start = 8 + headerLength;
    const std::int64_t payloadSize = fileSize - start;
    std::map<std::string, Entry, std::less<>> entries;
    for (const auto& [key, value] : header.items()) {
        // The metadata entry is skipped without being checked.
        if (key == "__metadata__") continue;
        auto entry = parseEntry(value, payloadSize);
        if (!entry) malformedSafetensors(fileName + ": entry " + key);
        entries.emplace(key, std::move(*entry));
    }
    // The members are assigned only here, after every entry has passed.
    data_ = std::move(bytes);
    entries_ = std::move(entries);
    dataStart_ = start;
}

const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) malformedSafetensors("missing tensor '" + std::string(name) + "'");
    return found->second;
}

std::string_view SafetensorsFile::bytesOf(const Entry& entry) const noexcept {
    // The offsets were bounded by the payload size at construction, so this slice stays inside
    // data_.
    return std::string_view(data_).substr(static_cast<std::size_t>(dataStart_ + entry.begin),
                                          static_cast<std::size_t>(entry.byteCount()));
}

std::vector<float> SafetensorsFile::floatTensor(std::string_view name) const {
    const Entry& found = entry(name);
    const std::string_view bytes = bytesOf(found);
    // The alignment is checked before the type, so an unreadable type with an odd byte count is
    // reported as not 2-aligned.
    const std::size_t elementSize = found.dtype == "F32" ? 4 : 2;
    if (bytes.size() % elementSize != 0)
        malformedSafetensors(quotedName(name) + ": " + std::to_string(bytes.size()) + " bytes not " +
                             std::to_string(elementSize) + "-aligned");
    if (found.dtype == "F32") return widened<float>(bytes);
    if (found.dtype == "F16") return widened<std::uint16_t>(bytes);
    malformedSafetensors(quotedName(name) + ": unsupported dtype " + found.dtype);
}

std::vector<std::int32_t> SafetensorsFile::int32Tensor(std::string_view name) const {
    const Entry& found = entry(name);
    // The dtype is checked before the byte count, unlike floatTensor.
    if (found.dtype != "I32") malformedSafetensors(quotedName(name) + ": expected I32, got " + found.dtype);
    const std::string_view bytes = bytesOf(found);
    if (bytes.size() % 4 != 0)
        malformedSafetensors(quotedName(name) + ": " + std::to_string(bytes.size()) + " bytes not 4-aligned");
    std::vector<std::int32_t> values(bytes.size() / 4);
    // Skipped for an empty tensor, where data() need not point anywhere.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

}  // namespace sonaric
