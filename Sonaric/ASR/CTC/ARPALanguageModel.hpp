#pragma once
// A word-level bigram language model read from an ARPA n-gram file, scoring a word given the previous
// word with back-off to unigrams, in natural-log units. Build it once (by `load` or field by field),
// then only read it: a loaded model may be scored from any number of threads at once.
//
//   const auto lm = sonaric::ARPALanguageModel::load("/models/words.arpa");
//   const float s = lm.score("world", std::string("hello"));
//
// Only the unigram and bigram sections are kept; higher orders are read past and ignored. Numbers are
// read in C-locale notation whatever the process locale (`std::from_chars`: signed decimals with
// optional exponent, "inf" and "nan"; a leading '+' is accepted too; hexadecimal forms are not).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/Foundation/MemoryPages.hpp"
#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ARPAError : public ErrorEnumeration<ARPAError> {
public:
    enum class Case { cannotOpen };

    // "Cannot open ARPA file: <path>".
    static ARPAError cannotOpen(std::string path);

    Case errorCase() const noexcept { return Case::cannotOpen; }
    const std::string& path() const noexcept { return path_; }
    std::string describing() const override;
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {path_}; }

private:
    explicit ARPAError(std::string path);
    std::string path_;
};

namespace arpa_detail {

// Storage of the model's tables, on 2 MB pages from 2 MB on: lookups land at random across tables of
// many megabytes, and with small pages nearly every one of them also missed the address-translation
// cache.
template <class T>
using TableVector = std::vector<T, platform::LargePageAllocator<T>>;

}  // namespace arpa_detail

// Fills a model's maps from a file, many lines at a time.
class ARPABulkLoader;

// Numbers words: each distinct word's text is stored once in one contiguous buffer and given the next
// id, and one open-addressing table finds it again. Ids are dense (0, 1, 2, ... in order of arrival)
// and never change, so tables indexed by them stay valid as words are added.
class ARPAWordIndex {
public:
    using Id = std::uint32_t;
    static constexpr Id none = UINT32_MAX;

    // The hash every lookup takes; callers looking one word up in several tables compute it once.
    static std::uint64_t hash(std::string_view word) noexcept;

    Id find(std::string_view word, std::uint64_t hash) const noexcept;
    Id find(std::string_view word) const noexcept { return find(word, hash(word)); }
    // The word's id, and whether the word was new.
    std::pair<Id, bool> intern(std::string_view word, std::uint64_t hash);

    std::string_view text(Id id) const noexcept {
        const std::uint64_t begin = id == 0 ? 0 : ends_[id - 1];
        return {text_.data() + begin, static_cast<std::size_t>(ends_[id] - begin)};
    }
    std::size_t size() const noexcept { return ends_.size(); }
    void reserve(std::size_t words);
    void clear() noexcept;

private:
    friend class ARPABulkLoader;
    // Starts fetching the slot where a lookup of the hash begins. The address is computed as an
    // integer, without a test for an empty table: a prefetch never faults, and GCC drops prefetches
    // that stand under a condition.
    void prefetch(std::uint64_t hash) const noexcept {
        const std::uintptr_t at =
            reinterpret_cast<std::uintptr_t>(slots_.data()) + ((hash >> 32) & (slots_.size() - 1)) * sizeof(Slot);
        __builtin_prefetch(reinterpret_cast<const void*>(at));
    }

    struct Slot {
        std::uint64_t key = 0;   // shortKey of the word
        std::uint32_t hash = 0;  // the upper half of the word's hash, which also places the slot
        Id id = 0;               // the word's id + 1; 0 for an empty slot
    };
    static std::uint64_t shortKey(std::string_view word) noexcept;
    static Slot slotFor(std::string_view word, std::uint64_t hash) noexcept {
        return {shortKey(word), static_cast<std::uint32_t>(hash >> 32), 0};
    }
    // The slot holding the word, else the empty slot where it would go.
    std::size_t probe(std::string_view word, Slot probe) const noexcept;
    void rehash(std::size_t slotCount);

    arpa_detail::TableVector<char> text_;
    arpa_detail::TableVector<std::uint64_t> ends_;  // where each word's text ends in text_
    // Probing compares hashes and short keys before touching any text, and growing needs no hashing.
    arpa_detail::TableVector<Slot> slots_;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
        bool operator==(const Entry&) const = default;
    };

    // ln 10 as a 32-bit float: the file's base-10 logarithms times this are natural logarithms.
    static constexpr float log10ToNat = 2.3025851f;
    // The log-probability of a word without a unigram.
    static constexpr float unkLogProb = -23.026f;
    // The file is streamed in chunks of this many bytes.
    static constexpr std::size_t chunkSize = 65536;
    // The longest line read (in bytes, without its line feed); a longer one fails the load with
    // ARPAError.cannotOpen. An n-gram line of real words is a few hundred bytes at most.
    static constexpr std::size_t maximumLineLength = std::size_t{1} << 20;

    class WordMap;
    class BigramMap;

    // Compact word-keyed maps: a model of millions of n-grams loads without an allocation per entry.
    // They read, copy and move as ordinary maps (`size`, `contains`, `count`, `at`, `operator[]`,
    // `insert_or_assign`, iteration), with these differences: `find` answers a pointer to the entry
    // (null when absent), there is no `erase`, inserting may move the entries (references into a map
    // last only until the next insertion), and iteration follows the order in which words came into
    // the map: unigrams by first appearance, a row of bigrams by the first appearance of its words
    // anywhere in `bigrams`.
    //
    //   ARPALanguageModel lm;
    //   lm.unigrams = {{"the", {-1.0f, -0.5f}}, {"cat", {-2.0f, 0.0f}}};
    //   lm.bigrams["the"]["cat"] = {-0.75f, 0.0f};
    //   for (const auto& [prev, row] : lm.bigrams)
    //       for (const auto& [word, entry] : row) use(prev, word, entry.logProb);

    // Word to entry: entries in an array indexed by the word's id.
    class WordMap {
    public:
        class const_iterator;

        WordMap() = default;
        // Keeps the first of repeated words, as map initialisers do.
        WordMap(std::initializer_list<std::pair<std::string_view, Entry>> entries);

        std::size_t size() const noexcept { return entries_.size(); }
        bool empty() const noexcept { return entries_.empty(); }
        void clear() noexcept;
        void reserve(std::size_t words);

        const Entry* find(std::string_view word) const noexcept { return find(word, ARPAWordIndex::hash(word)); }
        // With the word's `ARPAWordIndex::hash`.
        const Entry* find(std::string_view word, std::uint64_t hash) const noexcept;
        bool contains(std::string_view word) const noexcept { return find(word) != nullptr; }
        std::size_t count(std::string_view word) const noexcept { return contains(word) ? 1 : 0; }
        // Throws std::out_of_range when the word has no entry.
        const Entry& at(std::string_view word) const;
        Entry& at(std::string_view word);
        // The word's entry, added as {0, 0} when absent.
        Entry& operator[](std::string_view word);
        // Sets the word's entry; true when the word was new.
        bool insert_or_assign(std::string_view word, const Entry& entry);

        const_iterator begin() const noexcept;
        const_iterator end() const noexcept;

    private:
        friend class ARPABulkLoader;
        bool insert_or_assign(std::string_view word, std::uint64_t hash, const Entry& entry);

        ARPAWordIndex words_;
        arpa_detail::TableVector<Entry> entries_;
    };

    // Previous word to a row of (word, entry): the rows' cells lie in one array, each row's together and
    // sorted by word id, found by binary search. ARPA files list a previous word's bigrams together, so
    // a load writes the cells one after another. A row iterates in the order in which its words first
    // came into the map; adding a word to a row costs up to the row's length.
    class BigramMap {
    public:
        class Row;
        class RowRef;
        class const_iterator;

        BigramMap() = default;
        // Keeps the first of repeated previous words, as map initialisers do.
        BigramMap(std::initializer_list<std::pair<std::string_view, WordMap>> rows);

        // The number of previous words with a row (rows are made by `operator[]` even when left empty).
        std::size_t size() const noexcept { return rowCount_; }
        bool empty() const noexcept { return rowCount_ == 0; }
        // The number of (previous word, word) entries over all rows.
        std::size_t entryCount() const noexcept { return entryCount_; }
        void clear() noexcept;
        // Room for this many entries and distinct words.
        void reserve(std::size_t entries, std::size_t words);

        bool contains(std::string_view prev) const noexcept;
        std::size_t count(std::string_view prev) const noexcept { return contains(prev) ? 1 : 0; }
        // Throws std::out_of_range when the previous word has no row.
        Row at(std::string_view prev) const;
        // The previous word's row, made empty when absent.
        RowRef operator[](std::string_view prev);

        const Entry* find(std::string_view prev, std::string_view word) const noexcept {
            return find(prev, ARPAWordIndex::hash(prev), word, ARPAWordIndex::hash(word));
        }
        // With both words' `ARPAWordIndex::hash`.
        const Entry* find(std::string_view prev, std::uint64_t prevHash, std::string_view word,
                          std::uint64_t wordHash) const noexcept;
        // Sets the entry; true when it was new.
        bool insert_or_assign(std::string_view prev, std::string_view word, const Entry& entry);

        const_iterator begin() const noexcept;
        const_iterator end() const noexcept;

    private:
        friend class ARPABulkLoader;
        using Id = ARPAWordIndex::Id;
        struct Cell {
            Id word = 0;
            Entry entry;
        };
        struct RowState {
            std::uint32_t start = 0;  // the row's cells: [start, start + size), room up to start + capacity
            std::uint32_t size = 0;
            std::uint32_t capacity = 0;
            bool present = false;
            bool sorted = true;  // false only while a load appends to the row
        };

        Id internRow(std::string_view prev) { return internRow(prev, ARPAWordIndex::hash(prev)); }
        Id internRow(std::string_view prev, std::uint64_t hash);
        // Makes the word's row present.
        void markRow(Id prev) noexcept {
            if (!rows_[prev].present) {
                rows_[prev].present = true;
                ++rowCount_;
            }
        }
        void prefetchRow(Id prev) const noexcept { __builtin_prefetch(rows_.data() + prev); }
        // The first previous word with a row from this id on, or the end.
        Id nextRow(Id from) const noexcept {
            while (from < rows_.size() && !rows_[from].present) ++from;
            return from;
        }
        Id internWord(std::string_view word) { return internWord(word, ARPAWordIndex::hash(word)); }
        Id internWord(std::string_view word, std::uint64_t hash);
        const Entry* entryOf(Id prev, Id word) const noexcept;
        // The entry of (prev, word), added as {0, 0} when absent; `added` tells which.
        Entry& cellEntry(Id prev, Id word, bool& added);
        // Room in the row for `count` cells, moving it to the end of the cells when it has to grow.
        void makeRoom(Id prev, std::size_t count);
        void compact();
        // The loader's path: cells go to the row's end in the file's order, and `finishLoad` sorts
        // the rows that need it, keeping the last of repeated words.
        void append(Id prev, Id word, const Entry& entry);
        void finishLoad();

        // Both words of every pair; rows_ is indexed by the same ids.
        ARPAWordIndex words_;
        arpa_detail::TableVector<RowState> rows_;
        // Every row's cells, sorted by word id within the row, with room left by rows that moved.
        arpa_detail::TableVector<Cell> cells_;
        std::size_t unusedCells_ = 0;
        std::size_t rowCount_ = 0;
        std::size_t entryCount_ = 0;
    };

    WordMap unigrams;
    BigramMap bigrams;

    // Reads the file synchronously. Throws ARPAError.cannotOpen when it cannot be opened for reading, is
    // not a regular file, or has a line longer than `maximumLineLength`. A line whose first field is not
    // a number is skipped with a warning; a line that is not valid UTF-8 ends the load (with a warning
    // naming its line number), keeping what was read before it; "\end\" ends it too.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // The bigram's log-prob alone when (prev, word) is stored; otherwise the previous word's unigram
    // back-off (0 without one) plus the word's unigram log-prob, or `unkLogProb` without one.
    float score(std::string_view word, const std::optional<std::string>& prev) const;
};

class ARPALanguageModel::WordMap::const_iterator {
public:
    using value_type = std::pair<std::string_view, const Entry&>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    value_type operator*() const { return {map_->words_.text(id_), map_->entries_[id_]}; }
    const_iterator& operator++() noexcept {
        ++id_;
        return *this;
    }
    const_iterator operator++(int) noexcept {
        auto old = *this;
        ++id_;
        return old;
    }
    bool operator==(const const_iterator&) const noexcept = default;

private:
    friend class WordMap;
    const_iterator(const WordMap* map, ARPAWordIndex::Id id) : map_(map), id_(id) {}
    const WordMap* map_ = nullptr;
    ARPAWordIndex::Id id_ = 0;
};

inline ARPALanguageModel::WordMap::const_iterator ARPALanguageModel::WordMap::begin() const noexcept {
    return {this, 0};
}
inline ARPALanguageModel::WordMap::const_iterator ARPALanguageModel::WordMap::end() const noexcept {
    return {this, static_cast<ARPAWordIndex::Id>(entries_.size())};
}

// One previous word's entries, read-only; valid while its map lives (insertions included).
class ARPALanguageModel::BigramMap::Row {
public:
    class const_iterator {
    public:
        using value_type = std::pair<std::string_view, const Entry&>;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;
        value_type operator*() const {
            const Cell& cell = map_->cells_[cell_];
            return {map_->words_.text(cell.word), cell.entry};
        }
        const_iterator& operator++() noexcept {
            ++cell_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            auto old = *this;
            ++cell_;
            return old;
        }
        bool operator==(const const_iterator&) const noexcept = default;

    private:
        friend class Row;
        const_iterator(const BigramMap* map, std::size_t cell) : map_(map), cell_(cell) {}
        const BigramMap* map_ = nullptr;
        std::size_t cell_ = 0;
    };

    // The previous word.
    std::string_view word() const noexcept { return map_->words_.text(prev_); }
    std::size_t size() const noexcept { return map_->rows_[prev_].size; }
    bool empty() const noexcept { return size() == 0; }
    const Entry* find(std::string_view word) const noexcept;
    bool contains(std::string_view word) const noexcept { return find(word) != nullptr; }
    std::size_t count(std::string_view word) const noexcept { return contains(word) ? 1 : 0; }
    // Throws std::out_of_range when the word has no entry in the row.
    const Entry& at(std::string_view word) const;
    const_iterator begin() const noexcept { return {map_, map_->rows_[prev_].start}; }
    const_iterator end() const noexcept {
        const RowState& row = map_->rows_[prev_];
        return {map_, std::size_t{row.start} + row.size};
    }

protected:
    friend class BigramMap;
    Row(const BigramMap* map, Id prev) : map_(map), prev_(prev) {}
    const BigramMap* map_;
    Id prev_;
};

// One previous word's entries, writable.
class ARPALanguageModel::BigramMap::RowRef : public Row {
public:
    // The word's entry in the row, added as {0, 0} when absent.
    Entry& operator[](std::string_view word);
    Entry& at(std::string_view word);
    using Row::at;
    // Sets the word's entry in the row; true when it was new.
    bool insert_or_assign(std::string_view word, const Entry& entry);

private:
    friend class BigramMap;
    RowRef(BigramMap* map, Id prev) : Row(map, prev), map_(map) {}
    BigramMap* map_;
};

class ARPALanguageModel::BigramMap::const_iterator {
public:
    using value_type = std::pair<std::string_view, Row>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    value_type operator*() const { return {map_->words_.text(id_), Row(map_, id_)}; }
    const_iterator& operator++() noexcept {
        id_ = map_->nextRow(id_ + 1);
        return *this;
    }
    const_iterator operator++(int) noexcept {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const const_iterator&) const noexcept = default;

private:
    friend class BigramMap;
    const_iterator(const BigramMap* map, Id id) : map_(map), id_(id) {}
    const BigramMap* map_ = nullptr;
    Id id_ = 0;
};

inline ARPALanguageModel::BigramMap::const_iterator ARPALanguageModel::BigramMap::begin() const noexcept {
    return {this, nextRow(0)};
}
inline ARPALanguageModel::BigramMap::const_iterator ARPALanguageModel::BigramMap::end() const noexcept {
    return {this, static_cast<Id>(rows_.size())};
}

}  // namespace sonaric
