// The compact word-keyed maps of the ARPA language model: a word index (texts in one buffer, ids from
// one open-addressing table), unigram entries in an array by id, and bigram entries in one array of
// rows, each previous word's cells together and sorted by word id.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"

namespace sonaric {

namespace {

using Id = ARPAWordIndex::Id;
constexpr Id none = ARPAWordIndex::none;

// Ids and positions are 32-bit; a model this large would need far more memory than exists.
constexpr std::size_t maxSlots = std::size_t{1} << 31;
constexpr std::size_t maxCells = UINT32_MAX;

// Index slots for this many words, at most half of them in use.
std::size_t slotsFor(std::size_t words) {
    // The cap keeps words * 2 + 1 from overflowing and keeps bit_ceil within maxSlots. For
    // example, 100 words give bit_ceil(201) = 256 slots, and 5 words give bit_ceil(11) = 16.
    if (words > maxSlots / 2) throw std::length_error("ARPA model too large");
    return std::max<std::size_t>(16, std::bit_ceil(words * 2 + 1));
}

// This throws for every at() below, so a missing word or row surfaces as std::out_of_range naming
// the key.
[[noreturn]] void missing(std::string_view what) {
    throw std::out_of_range("ARPA model has no entry for " + std::string(what));
}

}  // namespace

// ---- ARPAWordIndex: at most half of the slots in use.

std::uint64_t ARPAWordIndex::hash(std::string_view word) noexcept {
    // Callers that look up one word in several maps can hash it once and pass it to the overloads
    // that take a hash.
    return std::hash<std::string_view>{}(word);
}

// A word's key: its first bytes and its length, so that most words (up to 7 bytes) are told apart
// without reading their text.
std::uint64_t ARPAWordIndex::shortKey(std::string_view word) noexcept {
    std::uint64_t key = 0;
    if (!word.empty()) std::memcpy(&key, word.data(), std::min<std::size_t>(word.size(), 7));
    // The length goes in the top byte, capped at 255. For words of up to 7 bytes, equal keys mean
    // equal words. For longer words the key only narrows the match, and probe compares the text.
    return (key & 0x00FFFFFFFFFFFFFFull) | (std::min<std::uint64_t>(word.size(), 255) << 56);
}

// Linear probing from hash & mask returns either the word's slot or the first empty slot after it.
// The loop ends only because intern and reserve keep at least half of the slots empty. slots_ must
// not be empty.
std::size_t ARPAWordIndex::probe(std::string_view word, Slot probe) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const bool whole = word.size() <= 7;  // the key holds the whole word
    for (std::size_t i = probe.hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        // Slots store id + 1, so 0 marks an empty slot. That empty slot is where intern writes a
        // new word.
        if (slot.id == 0) return i;
        // The text is read only after hash and key both match, and only for words longer than 7
        // bytes.
        if (slot.hash == probe.hash && slot.key == probe.key && (whole || text(slot.id - 1) == word)) return i;
    }
}

// A cleared or never-reserved index has no slots, and probe would mask with size - 1. So find
// answers none first.
ARPAWordIndex::Id ARPAWordIndex::find(std::string_view word, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return none;
    const Slot& slot = slots_[probe(word, slotFor(word, hash))];
    return slot.id == 0 ? none : slot.id - 1;
}

// Returns the word's id and whether it was added by this call. Ids are dense and in insertion
// order, and they never change on rehash.
std::pair<ARPAWordIndex::Id, bool> ARPAWordIndex::intern(std::string_view word, std::uint64_t hash) {
    // Growth happens before the insertion, so no more than half of the slots are ever used. For
    // example, a 9th word in 16 slots needs 18 > 16, so the table rehashes to slotsFor(9) = 32.
    // The first word in an empty index gets 16 slots.
    if ((ends_.size() + 1) * 2 > slots_.size()) rehash(slotsFor(ends_.size() + 1));
    const Slot key = slotFor(word, hash);
    Slot& slot = slots_[probe(word, key)];
    if (slot.id != 0) return {slot.id - 1, false};
    const auto id = static_cast<Id>(ends_.size());
    // All texts share one buffer, and ends_ records where each word's text ends. So a word's id is
    // also its position in ends_.
    text_.insert(text_.end(), word.begin(), word.end());
    ends_.push_back(text_.size());
    // The slot takes the probe's hash and key, then stores id + 1 so that it reads as occupied.
    slot = key;
    slot.id = id + 1;
    return {id, true};
}

void ARPAWordIndex::reserve(std::size_t words) {
    // Reservations are hints: beyond what the slots can number, growing word by word reports it.
    words = std::min(words, maxSlots / 2);
    const std::size_t needed = slotsFor(words);
    // A reservation only grows the table and never shrinks it.
    if (needed > slots_.size()) rehash(needed);
    ends_.reserve(words);
}

// With slots_ empty, find answers none, and the next intern rehashes to 16 slots.
void ARPAWordIndex::clear() noexcept {
    text_.clear();
    ends_.clear();
    slots_.clear();
}

// slotCount must be a power of two for the mask. Stored words are distinct, so each one is placed
// by its stored hash alone, without comparing texts.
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

// Both members are cleared together, so ids and entries stay aligned.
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
    // This reuses the read-only lookup. Casting away const is sound because this object is
    // non-const.
    return const_cast<Entry&>(std::as_const(*this).at(word));
}

ARPALanguageModel::Entry& ARPALanguageModel::WordMap::operator[](std::string_view word) {
    const auto [id, added] = words_.intern(word, ARPAWordIndex::hash(word));
    // A new word gets a value-initialized entry at index id, because ids are handed out in the
    // same order as entries are appended.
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
    // The result is true when the word is new; otherwise the existing entry is overwritten and the
    // result is false.
    return added;
}

// ---- BigramMap

ARPALanguageModel::BigramMap::BigramMap(std::initializer_list<std::pair<std::string_view, WordMap>> rows) {
    for (const auto& [prev, row] : rows) {
        // A previous word repeated in the list keeps its first row.
        if (contains(prev)) continue;
        RowRef target = (*this)[prev];
        for (const auto& [word, entry] : row) target.insert_or_assign(word, entry);
    }
}

void ARPALanguageModel::BigramMap::clear() noexcept {
    words_.clear();
    rows_.clear();
    cells_.clear();
    // Every counter is reset with the arrays, since makeRoom and compact rely on them matching
    // cells_.
    unusedCells_ = 0;
    rowCount_ = 0;
    entryCount_ = 0;
}

void ARPALanguageModel::BigramMap::reserve(std::size_t entries, std::size_t words) {
    words = std::min(words, maxSlots / 2);
    words_.reserve(words);
    rows_.reserve(words);
    cells_.reserve(std::min<std::size_t>(entries, maxCells));
}

// The index is shared by previous words and following words. A word seen only second has an id and
// a row state without being a row, so present decides.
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
    // An empty row answers before the second word is hashed and looked up.
    if (prevId == none || rows_[prevId].size == 0) return nullptr;
    const Id wordId = words_.find(word, wordHash);
    return wordId == none ? nullptr : entryOf(prevId, wordId);
}

bool ARPALanguageModel::BigramMap::insert_or_assign(std::string_view prev, std::string_view word, const Entry& entry) {
    return (*this)[prev].insert_or_assign(word, entry);
}

ARPAWordIndex::Id ARPALanguageModel::BigramMap::internRow(std::string_view prev, std::uint64_t hash) {
    // Interning the word may only add an id; markRow then makes it a row, which is what contains
    // and at test.
    const Id id = internWord(prev, hash);
    markRow(id);
    return id;
}

ARPAWordIndex::Id ARPALanguageModel::BigramMap::internWord(std::string_view word, std::uint64_t hash) {
    const auto [id, added] = words_.intern(word, hash);
    // Every new word, first or second of a bigram, gets a row state. This keeps rows_ indexed by
    // id.
    if (added) rows_.emplace_back();
    return id;
}

namespace {

template <class Cell>
Cell* lowerBound(Cell* begin, Cell* end, ARPAWordIndex::Id word) noexcept {
    // This gives the first cell whose word is not below id, and it holds only when the row is
    // sorted by word id.
    return std::lower_bound(begin, end, word, [](const Cell& cell, ARPAWordIndex::Id id) { return cell.word < id; });
}

}  // namespace

// The row's cells must be sorted, which holds after finishLoad or when cells are inserted through
// cellEntry.
const ARPALanguageModel::Entry* ARPALanguageModel::BigramMap::entryOf(Id prev, Id word) const noexcept {
    const RowState& row = rows_[prev];
    const Cell* begin = cells_.data() + row.start;
    const Cell* end = begin + row.size;
    const Cell* cell = lowerBound(begin, end, word);
    return cell != end && cell->word == word ? &cell->entry : nullptr;
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::cellEntry(Id prev, Id word, bool& added) {
    {
        // The scoped reference and pointers are dropped before makeRoom, which may move the row
        // and reallocate cells_. Both are then read again.
        const RowState& row = rows_[prev];
        Cell* begin = cells_.data() + row.start;
        Cell* cell = lowerBound(begin, begin + row.size, word);
        if (cell != begin + row.size && cell->word == word) {
            added = false;
            return cell->entry;
        }
    }
    makeRoom(prev, std::size_t{rows_[prev].size} + 1);
    RowState& row = rows_[prev];
    Cell* begin = cells_.data() + row.start;
    Cell* end = begin + row.size;
    Cell* cell = lowerBound(begin, end, word);
    // The cells from the insertion point onward shift right by one. end + 1 is inside the row
    // because makeRoom ensured size + 1 cells.
    std::move_backward(cell, end, end + 1);
    *cell = Cell{word, Entry{}};
    ++row.size;
    ++entryCount_;
    added = true;
    return cell->entry;
}

void ARPALanguageModel::BigramMap::makeRoom(Id prev, std::size_t count) {
    // count is the row's required size. A row that already has that capacity keeps its place.
    if (count <= rows_[prev].capacity) return;
    if (count > maxCells) throw std::length_error("ARPA model too large");
    {
        RowState& row = rows_[prev];
        // An empty row starts at the end of the array, and the last row grows where it stands: a load
        // fills rows there, one after another, leaving no gaps.
        if (row.capacity == 0) row.start = static_cast<std::uint32_t>(std::min(cells_.size(), maxCells));
        // A row that ends at the end of the array extends in place to exactly count. There is no
        // doubling here, since resize on the vector already amortizes.
        if (std::size_t{row.start} + row.capacity == cells_.size()) {
            if (std::size_t{row.start} + count > maxCells) throw std::length_error("ARPA model too large");
            cells_.resize(std::size_t{row.start} + count);
            row.capacity = static_cast<std::uint32_t>(count);
            return;
        }
    }
    // Otherwise the row moves to the end with room to double; the space it leaves is reclaimed once
    // such gaps make up half of the array.
    if (unusedCells_ > 1024 && unusedCells_ > cells_.size() / 2) compact();
    RowState& row = rows_[prev];
    // For example, a full row of capacity 4 needing 5 cells gets 8. A new row needing 1 gets 4.
    const std::size_t capacity = std::max<std::size_t>({count, std::size_t{row.capacity} * 2, 4});
    const std::size_t start = cells_.size();
    if (start + capacity > maxCells) throw std::length_error("ARPA model too large");
    cells_.resize(start + capacity);
    const auto from = cells_.begin() + static_cast<std::ptrdiff_t>(row.start);
    // from is taken after the resize because resize may reallocate cells_. Only the row's size
    // cells are copied, not its spare capacity.
    std::copy(from, from + static_cast<std::ptrdiff_t>(row.size), cells_.begin() + static_cast<std::ptrdiff_t>(start));
    // The whole old capacity becomes a gap.
    unusedCells_ += row.capacity;
    row.start = static_cast<std::uint32_t>(start);
    row.capacity = static_cast<std::uint32_t>(capacity);
}

// Rows are packed in id order with capacity trimmed to size, so a later growth moves any row
// except the last. Empty rows end with capacity 0, and makeRoom places them afresh.
void ARPALanguageModel::BigramMap::compact() {
    arpa_detail::TableVector<Cell> cells;
    cells.reserve(entryCount_);
    for (RowState& row : rows_) {
        const auto start = static_cast<std::uint32_t>(cells.size());
        cells.insert(cells.end(), cells_.begin() + row.start, cells_.begin() + row.start + row.size);
        row.start = start;
        row.capacity = row.size;
    }
    cells_ = std::move(cells);
    unusedCells_ = 0;
}

// Loading appends without searching. Lookups in this row are only correct once finishLoad has
// sorted it.
void ARPALanguageModel::BigramMap::append(Id prev, Id word, const Entry& entry) {
    makeRoom(prev, std::size_t{rows_[prev].size} + 1);
    RowState& row = rows_[prev];
    Cell* end = cells_.data() + row.start + row.size;
    // Strictly increasing ids keep the row sorted and free of repeats.
    if (row.size > 0 && end[-1].word >= word) row.sorted = false;
    *end = Cell{word, entry};
    ++row.size;
    // Repeated words are counted here too, and finishLoad subtracts them.
    ++entryCount_;
}

// This must run after the last append and before any lookup. Rows that are still sorted are
// skipped.
void ARPALanguageModel::BigramMap::finishLoad() {
    for (RowState& row : rows_) {
        if (row.sorted) continue;
        Cell* begin = cells_.data() + row.start;
        Cell* end = begin + row.size;
        // Repeats stay in file order, and the last of each run is the one kept.
        std::stable_sort(begin, end, [](const Cell& a, const Cell& b) { return a.word < b.word; });
        Cell* out = begin;
        for (Cell* cell = begin; cell != end; ++cell) {
            // A cell is dropped when the next cell has the same word. For example, words [3, 1,
            // 3'] sort to [1, 3, 3'] and keep 1 and 3'.
            if (cell + 1 != end && cell[1].word == cell->word) continue;
            *out++ = *cell;
        }
        const auto kept = static_cast<std::uint32_t>(out - begin);
        // Cells freed by dropping repeats stay inside the row's capacity, so unusedCells_ is
        // unchanged.
        entryCount_ -= row.size - kept;
        row.size = kept;
        row.sorted = true;
    }
}

// ---- Rows

const ARPALanguageModel::Entry* ARPALanguageModel::BigramMap::Row::find(std::string_view word) const noexcept {
    // The handle reads the map through map_, so it must not outlive the map. An empty row answers
    // before the word is looked up.
    if (map_->rows_[prev_].size == 0) return nullptr;
    const Id wordId = map_->words_.find(word);
    return wordId == none ? nullptr : map_->entryOf(prev_, wordId);
}

const ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::Row::at(std::string_view word) const {
    const Entry* entry = find(word);
    if (entry == nullptr) missing(word);
    return *entry;
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::RowRef::operator[](std::string_view word) {
    bool added = false;
    // The word is interned into the shared index even when the row already has it. A missing cell
    // is inserted with a default entry.
    return map_->cellEntry(prev_, map_->internWord(word), added);
}

ARPALanguageModel::Entry& ARPALanguageModel::BigramMap::RowRef::at(std::string_view word) {
    return const_cast<Entry&>(Row::at(word));
}

bool ARPALanguageModel::BigramMap::RowRef::insert_or_assign(std::string_view word, const Entry& entry) {
    bool added = false;
    // added comes back true only when cellEntry inserted a new cell. The entry is assigned either
    // way.
    map_->cellEntry(prev_, map_->internWord(word), added) = entry;
    return added;
}

}  // namespace sonaric
