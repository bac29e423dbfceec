#pragma once
// Reader of the compiled MeCab-format dictionary (version 102) of the Japanese front end: the system
// and unknown-word lexicons, the character categories and the connection-cost matrix. The files are
// mapped read-only and every lookup decodes in place; nothing is copied into a word list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/MappedFile.hpp"

namespace sonaric {

class JapaneseMecabDictionary {
public:
    struct Entry {
        std::int64_t byteLength = 0;
        std::int64_t leftID = 0;
        std::int64_t rightID = 0;
        std::int64_t cost = 0;
        std::int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    struct CharacterInfo {
        std::uint32_t categoryMask = 0;
        std::uint32_t defaultCategory = 0;
        std::uint32_t length = 0;
        bool group = false;
        bool invoke = false;
        bool operator==(const CharacterInfo&) const = default;
    };

    class Lexicon {
    public:
        // Maps and checks "sys.dic" or "unk.dic"; errors name the file's last path component.
        explicit Lexicon(const std::filesystem::path& url);

        // Every word that begins at `start` and ends at or before `end`, shortest first.
        std::vector<Entry> lookup(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t start) const;
        std::vector<Entry> lookup(std::string_view bytes, std::size_t end, std::size_t start) const;
        // The same into `out` (cleared first), which keeps its capacity: the form for callers that
        // look up at many offsets.
        void lookup(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t start,
                    std::vector<Entry>& out) const;
        // The words whose surface is exactly `bytes`.
        std::vector<Entry> exactLookup(std::string_view bytes) const;
        // The first three feature fields, "*" read as empty, missing ones empty.
        std::array<std::string, 3> features(std::int64_t featureOffset) const;

        std::int64_t dartsOffset() const noexcept { return dartsOffset_; }
        std::int64_t dartsUnits() const noexcept { return dartsUnits_; }
        std::int64_t tokensOffset() const noexcept { return tokensOffset_; }
        std::int64_t tokenCount() const noexcept { return tokenCount_; }
        std::int64_t featuresOffset() const noexcept { return featuresOffset_; }
        std::int64_t featuresLength() const noexcept { return featuresLength_; }
        std::int64_t leftSize() const noexcept { return leftSize_; }
        std::int64_t rightSize() const noexcept { return rightSize_; }

    private:
        struct Unit {
            std::int32_t base;
            std::uint32_t check;
        };
        Unit unit(std::int64_t index) const noexcept;
        Entry token(std::int64_t index) const noexcept;
        // Calls found(value, length) for every stored surface that is a prefix of
        // bytes[start..<end], shortest first.
        template <typename Found>
        void commonPrefixSearch(const std::uint8_t* bytes, std::size_t end, std::size_t start, Found&& found) const;
        // The tokens a prefix-search value names that lie inside the token table: [first, first + count).
        std::pair<std::int64_t, std::int64_t> tokenRange(std::int64_t value) const noexcept;

        platform::MappedFile data_;
        std::int64_t dartsOffset_ = 72;
        std::int64_t dartsUnits_ = 0;
        std::int64_t tokensOffset_ = 0;
        std::int64_t tokenCount_ = 0;
        std::int64_t featuresOffset_ = 0;
        std::int64_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    // The largest dictionary file mapped: the largest dictionaries' lexicons and cost matrices are a
    // few hundred megabytes.
    static constexpr std::size_t maximumFileBytes = std::size_t{1} << 30;

    // Loads and checks "sys.dic", "unk.dic", "char.bin" and "matrix.bin" of `directory`. Check
    // failures throw KokoroAneError::modelNotLoaded; missing or unreadable files (not a regular file,
    // larger than maximumFileBytes) the platform error.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    // Checks one freshly downloaded asset the way loading would.
    static void validateAsset(std::string_view name, const std::filesystem::path& url);

    // The char.bin record of a scalar; U+FFFF and above take the record of code point 0.
    CharacterInfo characterInfo(std::uint32_t scalar) const noexcept;
    // Cost of a word with right context `rightID` placed before one with left context `leftID`;
    // 0 when either id is outside the matrix.
    std::int64_t connectionCost(std::int64_t rightID, std::int64_t leftID) const noexcept {
        if (rightID < 0 || leftID < 0 || rightID >= leftSize_ || leftID >= rightSize_) return 0;
        const std::byte* p = matrix_.data() + 4 + 2 * (rightID + leftSize_ * leftID);
        return std::int16_t(std::uint16_t(std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8));
    }

    const Lexicon& system() const noexcept { return system_; }
    const Lexicon& unknown() const noexcept { return unknown_; }
    const std::vector<std::string>& categoryNames() const noexcept { return categoryNames_; }
    std::int64_t charMapOffset() const noexcept { return charMapOffset_; }
    std::span<const std::byte> matrix() const noexcept { return matrix_.bytes(); }
    std::int64_t leftSize() const noexcept { return leftSize_; }
    std::int64_t rightSize() const noexcept { return rightSize_; }

private:
    Lexicon system_;
    Lexicon unknown_;
    platform::MappedFile charData_;
    std::vector<std::string> categoryNames_;
    std::int64_t charMapOffset_ = 0;
    platform::MappedFile matrix_;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
};

}  // namespace sonaric
