// The compact word-keyed maps of the ARPA language model: a word index (texts in one buffer, ids from
// one open-addressing table), unigram entries in an array by id, and bigram entries in one
// open-addressing table keyed by the pair of ids.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"
#include "Sonaric/Core/SplitMix64.hpp"

namespace sonaric {

namespace {

using Id = ARPAWordIndex::Id;
constexpr Id none = ARPAWordIndex::none;

// Ids and slot positions are 32-bit; a model this large would need far more memory than exists.
constexpr std::size_t maxSlots = std::size_t{1} << 31;

std::size_t slotsFor(std::size_t count, std::size_t numerator, std::size_t denominator) {
    if (count > maxSlots / numerator * denominator) throw std::length_error("ARPA model too large");
    return std::max<std::size_t>(16, std::bit_ceil(count * numerator / denominator + 1));
}

[[noreturn]] void missing(std::string_view what) {
    throw std::out_of_range("ARPA model has no entry for " + std::string(what));
}

}  // namespace

namespace arpa_detail {

namespace {
constexpr std::size_t hugePage = std::size_t{2} << 20;
// Below this a block stays on the ordinary heap.
constexpr std::size_t hugeBlock = 2 * hugePage;
}  // namespace

void* allocateTable(std::size_t bytes) {
    if (bytes < hugeBlock) return ::operator new(bytes);
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* block = std::aligned_alloc(hugePage, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Only advice: without huge pages the table works the same, more slowly.
    (void)::madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void deallocateTable(void* block, std::size_t bytes) noexcept {
    if (bytes < hugeBlock)
        ::operator delete(block);
    else
        std::free(block);
}

}  // namespace arpa_detail

// ---- ARPAWordIndex: at most half of the slots in use.

std::uint64_t ARPAWordIndex::hash(std::string_view word) noexcept {
    return std::hash<std::string_view>{}(word);
}

// A word's key: its first bytes and its length, so that most words (up to 7 bytes) are told apart
// without reading their text.
std::uint64_t ARPAWordIndex::shortKey(std::string_view word) noexcept {
    std::uint64_t key = 0;
    std::memcpy(&key, word.data(), std::min<std::size_t>(word.size(), 7));
    return (key & 0x00FFFFFFFFFFFFFFull) | (std::min<std::uint64_t>(word.size(), 255) << 56);
}

std::size_t ARPAWordIndex::probe(std::string_view word, Slot probe) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const bool whole = word.size() <= 7;  // the key holds the whole word
    for (std::size_t i = probe.hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.id == 0) return i;
        if (slot.hash == probe.hash && slot.key == probe.key && (whole || text(slot.id - 1) == word)) return i;
    }
}

ARPAWordIndex::Id ARPAWordIndex::find(std::string_view word, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return none;
    const Slot& slot = slots_[probe(word, slotFor(word, hash))];
    return slot.id == 0 ? none : slot.id - 1;
}

std::pair<ARPAWordIndex::Id, bool> ARPAWordIndex::intern(std::string_view word, std::uint64_t hash) {
    if ((ends_.size() + 1) * 2 > slots_.size()) rehash(slotsFor(ends_.size() + 1, 2, 1));
    const Slot key = slotFor(word, hash);
    Slot& slot = slots_[probe(word, key)];
    if (slot.id != 0) return {slot.id - 1, false};
    const auto id = static_cast<Id>(ends_.size());
    text_.insert(text_.end(), word.begin(), word.end());
    ends_.push_back(text_.size());
    slot = key;
    slot.id = id + 1;
    return {id, true};
}

void ARPAWordIndex::reserve(std::size_t words) {
    // Reservations are hints: beyond what the slots can number, growing word by word reports it.
    words = std::min(words, maxSlots / 2);
    const std::size_t needed = slotsFor(words, 2, 1);
    if (needed > slots_.size()) rehash(needed);
    ends_.reserve(words);
}

void ARPAWordIndex::clear() noexcept {
    text_.clear();
    ends_.clear();
    slots_.clear();
}

void ARPAWordIndex::rehash(std::size_t slotCount) {
    arpa_detail::TableVector<Slot> slots(slotCount);
    const std::size_t mask = slotCount - 1;
    for (const Slot& slot : slots_) {
        if (slot.id == 0) continue;
        std::size_t i = slot.hash & mask;
        while (slots[i].id != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
    slots_ = std::move(slots);
}

// ---- WordMap

ARPALanguageModel::WordMap::WordMap(std::initializer_list<std::pair<std::string_view, Entry>> entries) {
    reserve(entries.size());
    for (const auto& [word, entry] : entries)
        if (words_.intern(word, ARPAWordIndex::hash(word)).second) entries_.push_back(entry);
}

void ARPALanguageModel::WordMap::clear() noexcept {
    words_.clear();
    entries_.clear();
}

void ARPALanguageModel::WordMap::reserve(std::size_t words) {
    words_.reserve(words);
    entries_.reserve(words);
}

const ARPALanguageModel::Entry* ARPALanguageModel::WordMap::find(std::string_view word,
                                                                 std::uint64_t hash) const noexcept {
    const Id id = words_.find(word, hash);
    return id == none ? nullptr : &entries_[id];
}

const ARPALanguageModel::Entry& ARPALanguageModel::WordMap::at(std::string_view word) const {
    const Entry* entry = find(word);
    if (entry == nullptr) missing(word);
    return *entry;
}

ARPALanguageModel::Entry& ARPALanguageModel::WordMap::at(std::string_view word) {
    return const_cast<Entry&>(std::as_const(*this).at(word));
}

ARPALanguageModel::Entry& ARPALanguageModel::WordMap::operator[](std::string_view word) {
    const auto [id, added] = words_.intern(word, ARPAWordIndex::hash(word));
    if (added) entries_.emplace_back();
    return entries_[id];
}

bool ARPALanguageModel::WordMap::insert_or_assign(std::string_view word, const Entry& entry) {
    return insert_or_assign(word, ARPAWordIndex::hash(word), entry);
}

bool ARPALanguageModel::WordMap::insert_or_assign(std::string_view word, std::uint64_t hash, const Entry& entry) {
    const auto [id, added] = words_.intern(word, hash);
    if (added)
        entries_.push_back(entry);
    else
        entries_[id] = entry;
    return added;
}

// ---- BigramMap: at most three quarters of the pair slots in use.

ARPALanguageModel::BigramMap::BigramMap(std::initializer_list<std::pair<std::string_view, WordMap>> rows) {
    for (const auto& [prev, row] : rows) {
        if (contains(prev)) continue;
        RowRef target = (*this)[prev];
        for (const auto& [word, entry] : row) target.insert_or_assign(word, entry);
    }
}

void ARPALanguageModel::BigramMap::clear() noexcept {
    words_.clear();
    rows_.clear();
    slots_.clear();
    rowCount_ = 0;
    entryCount_ = 0;
}

void ARPALanguageModel::BigramMap::reserve(std::size_t entries, std::size_t words) {
    words_.reserve(words);
    rows_.reserve(std::min(words, maxSlots / 2));
    entries = std::min(entries, maxSlots / 4 * 3);
    const std::size_t needed = slotsFor(entries, 4, 3);
    if (needed > slots_.size()) rehash(needed);
}

bool ARPALanguageModel::BigramMap::contains(std::string_view prev) const noexcept {
    const Id id = words_.find(prev);
    return id != none && rows_[id].present;
}

ARPALanguageModel::BigramMap::Row ARPALanguageModel::BigramMap::at(std::string_view prev) const {
    const Id id = words_.find(prev);
    if (id == none || !rows_[id].present) missing(prev);
    return Row(this, id);
}

ARPALanguageModel::BigramMap::RowRef ARPALanguageModel::BigramMap::operator[](std::string_view prev) {
    return RowRef(this, internRow(prev));
}

const ARPALanguageModel::Entry* ARPALanguageModel::BigramMap::find(std::string_view prev, std::uint64_t prevHash,
                                                                   std::string_view word,
                                                                   std::uint64_t wordHash) const noexcept {
    const Id prevId = words_.find(prev, prevHash);
    if (prevId == none || rows_[prevId].size == 0) return nullptr;
    const Id wordId = words_.find(word, wordHash);
    if (wordId == none) return nullptr;
    const Id slot = slotOf(prevId, wordId);
    return slot == none ? nullptr : &slots_[slot].entry;
}

bool ARPALanguageModel::BigramMap::insert_or_assign(std::string_view prev, std::string_view word, const Entry& entry) {
    return (*this)[prev].insert_or_assign(word, entry);
}

std::uint64_t ARPALanguageModel::BigramMap::pairHash(Id prev, Id word) noexcept {
    return splitMix64Mix((static_cast<std::uint64_t>(prev) << 32) | word);
}

ARPAWordIndex::Id ARPALanguageModel::BigramMap::internRow(std::string_view prev, std::uint64_t hash) {
    const Id id = internWord(prev, hash);
    if (!rows_[id].present) {
        rows_[id].present = true;
        ++rowCount_;
    }
    return id;
}

ARPAWordIndex::Id ARPALanguageModel::BigramMap::internWord(std::string_view word, std::uint64_t hash) {
    const auto [id, added] = words_.intern(word, hash);
    if (added) rows_.emplace_back();
    return id;
}

ARPAWordIndex::Id ARPALanguageModel::BigramMap::slotOf(Id prev, Id word) const noexcept {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = pairHash(prev, word) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.prev == none) return none;
        if (slot.prev == prev && slot.word == word) return static_cast<Id>(i);
    }
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::slotEntry(Id prev, Id word, std::uint64_t hash, bool& added) {
    if ((entryCount_ + 1) * 4 > slots_.size() * 3) rehash(slotsFor(entryCount_ + 1, 4, 3));
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.prev == none) break;
        if (slot.prev == prev && slot.word == word) {
            added = false;
            return slot.entry;
        }
    }
    Slot& slot = slots_[i];
    slot.prev = prev;
    slot.word = word;
    slot.entry = Entry{};
    slot.next = none;
    RowState& row = rows_[prev];
    if (row.tail == none)
        row.head = static_cast<Id>(i);
    else
        slots_[row.tail].next = static_cast<Id>(i);
    row.tail = static_cast<Id>(i);
    ++row.size;
    ++entryCount_;
    added = true;
    return slot.entry;
}

// Moves every row, in order, into a table of the new size, relinking its chain there.
void ARPALanguageModel::BigramMap::rehash(std::size_t slotCount) {
    arpa_detail::TableVector<Slot> slots(slotCount);
    const std::size_t mask = slotCount - 1;
    for (Id prev = 0; prev < rows_.size(); ++prev) {
        RowState& row = rows_[prev];
        Id newTail = none;
        for (Id old = row.head; old != none; old = slots_[old].next) {
            std::size_t i = pairHash(prev, slots_[old].word) & mask;
            while (slots[i].prev != none) i = (i + 1) & mask;
            slots[i] = slots_[old];
            slots[i].next = none;
            if (newTail == none)
                row.head = static_cast<Id>(i);
            else
                slots[newTail].next = static_cast<Id>(i);
            newTail = static_cast<Id>(i);
        }
        row.tail = newTail;
    }
    slots_ = std::move(slots);
}

// ---- Rows

const ARPALanguageModel::Entry* ARPALanguageModel::BigramMap::Row::find(std::string_view word) const noexcept {
    if (map_->rows_[prev_].size == 0) return nullptr;
    const Id wordId = map_->words_.find(word);
    if (wordId == none) return nullptr;
    const Id slot = map_->slotOf(prev_, wordId);
    return slot == none ? nullptr : &map_->slots_[slot].entry;
}

const ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::Row::at(std::string_view word) const {
    const Entry* entry = find(word);
    if (entry == nullptr) missing(word);
    return *entry;
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::RowRef::operator[](std::string_view word) {
    bool added = false;
    return map_->slotEntry(prev_, map_->internWord(word), added);
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::RowRef::at(std::string_view word) {
    return const_cast<Entry&>(Row::at(word));
}

bool ARPALanguageModel::BigramMap::RowRef::insert_or_assign(std::string_view word, const Entry& entry) {
    bool added = false;
    map_->slotEntry(prev_, map_->internWord(word), added) = entry;
    return added;
}

}  // namespace sonaric
