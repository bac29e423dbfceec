#pragma once
// Writes small safetensors files for tests: a little-endian 64-bit header length, the JSON header,
// then the tensors' bytes. Entries can carry any header text, so tests can also write broken files.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sonaric::testing {

struct SafetensorsEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};

template <class T>
std::string rawBytes(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A whole file from a header text and a data region, as given.
inline std::string safetensorsFile(const std::string& header, const std::string& data) {
    std::string file(8, '\0');
    std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) file[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return file + header + data;
}

// The header entry text of one tensor at the given data offsets.
inline std::string safetensorsEntryText(const std::string& name, const std::string& dtype,
                                        const std::vector<std::int64_t>& shape, std::int64_t begin, std::int64_t end) {
    std::string text = "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// A well-formed file holding the entries in order, with a metadata entry first.
inline std::string safetensorsFile(const std::vector<SafetensorsEntry>& entries) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::string data;
    for (const auto& entry : entries) {
        const auto begin = static_cast<std::int64_t>(data.size());
        data += entry.bytes;
        header += "," + safetensorsEntryText(entry.name, entry.dtype, entry.shape, begin,
                                             static_cast<std::int64_t>(data.size()));
    }
    return safetensorsFile(header + "}", data);
}

}  // namespace sonaric::testing
