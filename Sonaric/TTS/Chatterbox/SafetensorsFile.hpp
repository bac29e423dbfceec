#pragma once
// Reader of the safetensors files that hold the Chatterbox tables and voices: an 8-byte
// little-endian header length n, n bytes of JSON header, then the tensors' bytes. The whole file is
// read at once, the header is checked and indexed, and single tensors come out as 32-bit floats
// (from F32 or F16) or 32-bit integers (from I32).
//
// Files come from a download and are treated as hostile: only regular files are read, the file and
// its header are bounded in size, and every offset is checked against the payload before a tensor
// is sliced. Format problems are ChatterboxError::malformedAsset; file and JSON errors pass through.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxTables.hpp"

namespace sonaric {

class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;
        // Outermost first; every dimension at least 0; empty for a scalar.
        std::vector<std::int64_t> shape;
        // The tensor's bytes, relative to dataStart(): begin ..< end, within the payload.
        std::int64_t begin = 0;
        std::int64_t end = 0;

        std::int64_t byteCount() const noexcept { return end - begin; }
    };

    // Larger files are refused by the read (the tables of the largest model are a few tens of MB).
    static constexpr std::size_t maximumFileSize = std::size_t{4} << 30;
    // Larger headers are refused as "bad JSON header" before they are parsed.
    static constexpr std::int64_t maximumHeaderLength = std::int64_t{100} << 20;

    // init(contentsOf:): reads and indexes the file. Nothing survives a failed open.
    explicit SafetensorsFile(const std::filesystem::path& url);

    const std::string& data() const noexcept { return data_; }
    // One per header key except "__metadata__".
    const std::map<std::string, Entry, std::less<>>& entries() const noexcept { return entries_; }
    // 8 + n: where the payload starts inside data().
    std::int64_t dataStart() const noexcept { return dataStart_; }

    // "missing tensor '<name>'" when absent.
    const Entry& entry(std::string_view name) const;
    // F32 copied, F16 widened; any other dtype refused.
    std::vector<float> floatTensor(std::string_view name) const;
    // I32 only.
    std::vector<std::int32_t> int32Tensor(std::string_view name) const;
    // The float tensor viewed with two dimensions (leading dimensions of size 1 dropped).
    ChatterboxTables::Table table(std::string_view name) const;

private:
    std::string_view bytesOf(const Entry& entry) const noexcept;

    std::string data_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::int64_t dataStart_ = 0;
};

}  // namespace sonaric
