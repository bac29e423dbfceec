#include "Platform/CoreML/Compute/LayoutCache.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dnnl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Settings.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/MemoryPages.hpp"

#ifndef SONARIC_LIBRARY_VERSION
#define SONARIC_LIBRARY_VERSION "unknown"
#endif

namespace coreml::compute {

namespace {

namespace fs = std::filesystem;

// Raised whenever the bytes a layout writes, or where an entry keeps them, change for the same
// description.
constexpr std::uint32_t kFormatVersion = 4;
constexpr char kMagic[8] = {'S', 'N', 'R', 'C', 'L', 'A', 'Y', 'T'};
constexpr char kPackMagic[8] = {'S', 'N', 'R', 'C', 'P', 'A', 'C', 'K'};
constexpr char kDerivedMagic[8] = {'S', 'N', 'R', 'C', 'D', 'R', 'V', 'D'};
constexpr std::size_t kPage = 4096;
constexpr std::size_t kMaxKeyBytes = 64 << 10;
constexpr const char* kPackSuffix = ".pack";
// The former format kept one file per matrix; such files never match a key of this format and are
// removed when their weight file's pack is written (else they go as the least recently used).
constexpr const char* kEntrySuffix = ".layout";
constexpr const char* kTemporarySuffix = ".tmp";
// A program's values computed from constants: its header and key, then the values (see
// storeDerivedValues()).
constexpr const char* kDerivedSuffix = ".derived";
// Figures a load keeps for the next load of its program (see storeLoadHint()), in files laid out as
// the values computed from constants are.
constexpr const char* kHintSuffix = ".hint";
constexpr char kHintMagic[8] = {'S', 'N', 'R', 'C', 'H', 'I', 'N', 'T'};
// Temporary files older than this were left by a writer that died; they are removed.
constexpr std::time_t kStaleTemporarySeconds = 3600;

// A part's first bytes; the key text follows, then (see blobOffsetFor()) the laid-out bytes.
struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t keyBytes;
    std::uint64_t blobOffset;  // in the pack
    std::uint64_t blobBytes;
    std::uint64_t sampleHash;  // of the sampled pages of the laid-out bytes (see sampleHash())
    std::uint64_t keyHash;
    std::uint64_t headerHash;  // of everything above
    std::uint64_t reserved;
};
static_assert(sizeof(Header) == 64);

// A 64-bit hash of bytes (four lanes of multiply-rotate rounds, then a final mix). Not a defence
// against a forger, who could write the entry anyway; it tells damaged bytes from intact ones.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                        kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;

inline std::uint64_t rotl(std::uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}
inline std::uint64_t round64(std::uint64_t acc, std::uint64_t lane) {
    return rotl(acc + lane * kP2, 31) * kP1;
}
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t hashBytes(const void* data, std::size_t n, std::uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h;
    std::size_t i = 0;
    if (n >= 32) {
        std::uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
        for (; i + 32 <= n; i += 32) {
            v1 = round64(v1, load64(p + i));
            v2 = round64(v2, load64(p + i + 8));
            v3 = round64(v3, load64(p + i + 16));
            v4 = round64(v4, load64(p + i + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        for (std::uint64_t v : {v1, v2, v3, v4}) h = (h ^ round64(0, v)) * kP1 + kP4;
    } else {
        h = seed + kP5;
    }
    h += n;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ round64(0, load64(p + i)), 27) * kP1 + kP4;
    for (; i < n; ++i) h = rotl(h ^ (p[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

std::uint64_t combine(std::uint64_t h, std::uint64_t part) {
    return hashBytes(&part, sizeof part, h);
}

// The checksum of an entry's contents, over a sample of its pages: every page of a small entry, 64
// pages spread evenly over a large one. A checksum of every byte would read the whole entry at each
// start (2.4 GB for a large fp32 encoder, about a quarter of one of its windows on all cores) before
// the first product could run; the sample, with the exact size and the key, catches an entry cut
// short or swapped and most damage, and the entry is only ever written whole by its owner.
std::uint64_t sampleHash(const unsigned char* blob, std::size_t bytes) {
    constexpr std::size_t kSamples = 64;
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    std::uint64_t h = combine(kP3, bytes);
    auto page = [&](std::size_t index) {
        const std::size_t begin = index * kPage;
        h = combine(h, hashBytes(blob + begin, std::min(kPage, bytes - begin), index));
    };
    if (pages <= kSamples) {
        for (std::size_t i = 0; i < pages; ++i) page(i);
    } else {
        for (std::size_t i = 0; i < kSamples; ++i) page(i * (pages - 1) / (kSamples - 1));
    }
    return h;
}

// The source matrix's part of the key: samples at its start, middle and end, so that weights
// rewritten in place with the file's size and time kept do not meet an old layout.
// `span(offset, n)` gives the matrix's bytes [offset, offset + n).
template <typename Span>
std::uint64_t sourceDigestOf(std::size_t bytes, Span span) {
    constexpr std::size_t kSpan = 4096;
    if (bytes <= 3 * kSpan) return hashBytes(span(0, bytes), bytes, kP4);
    std::uint64_t h = hashBytes(span(0, kSpan), kSpan, kP4);
    h = combine(h, hashBytes(span((bytes - kSpan) / 2, kSpan), kSpan, kP4));
    return combine(h, hashBytes(span(bytes - kSpan, kSpan), kSpan, kP4));
}
std::uint64_t sourceDigest(const unsigned char* source, std::size_t bytes) {
    return sourceDigestOf(bytes, [&](std::size_t offset, std::size_t) { return source + offset; });
}
// The same of the matrix at `offset` of `file`, read from the file rather than through its mapping:
// no page of the weights is mapped (a read through the mapping brings in the file cache's whole block
// around it, and reads it from the disk where the weights are no longer cached, 2 MB per sample).
std::uint64_t sourceDigest(const platform::MappedFile& file, std::size_t offset, std::size_t bytes) {
    std::vector<unsigned char> buffer;
    return sourceDigestOf(bytes, [&](std::size_t at, std::size_t n) {
        buffer.resize(n);
        if (file.readAt(offset + at, buffer.data(), n) != n) std::fill(buffer.begin(), buffer.end(), 0);
        return buffer.data();
    });
}
// The samples of the matrix at `offset` of a weight file mapped at `base`: through `file` where the
// file is registered with one, else through the mapping.
std::uint64_t sourceDigest(const platform::MappedFile* file, const unsigned char* base, std::size_t offset,
                           std::size_t bytes) {
    return file ? sourceDigest(*file, offset, bytes) : sourceDigest(base + offset, bytes);
}

std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// What the machine and this build bring to every key.
const std::string& machineKey() {
    static const std::string key = [] {
        std::string text = "library " SONARIC_LIBRARY_VERSION " format " + std::to_string(kFormatVersion);
        const dnnl_version_t* version = dnnl_version();
        text += "\nonednn " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                std::to_string(version->patch) + " " + version->hash + " isa " +
                std::to_string(static_cast<int>(dnnl_get_effective_cpu_isa()));
        text += "\ncpu";
#if defined(__x86_64__)
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_count(1, 0, &a, &b, &c, &d)) text += " " + hex((std::uint64_t{c} << 32) | d);
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) text += " " + hex((std::uint64_t{b} << 32) | c) + " " + hex(d);
        if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) text += " " + hex(a);
#endif
        return text;
    }();
    return key;
}

// ---- settings and statistics

std::mutex settingsMutex;
std::optional<LayoutCacheSettings> chosenSettings;

struct Counters {
    std::atomic<std::uint64_t> hits{0}, misses{0}, rejected{0}, stored{0}, evicted{0}, skipped{0}, readIn{0};
    std::atomic<std::uint64_t> derivedHits{0}, derivedRejected{0}, derivedStored{0};
    std::atomic<std::uint64_t> asked{0};
};
Counters& counters() {
    static auto* c = new Counters;
    return *c;
}

// ---- the registered weight files

// The parts of a weight file's pack read in when it is registered (defined below).
class ReadIn;

struct Source {
    const unsigned char* base;
    std::size_t bytes;
    std::string path;
    std::string fileKey;
    std::shared_ptr<ReadIn> readIn;    // null without a cache folder
    const platform::MappedFile* file;  // the weight file's mapping, when registered with it
};
// Never destroyed: weight files held by static objects are closed (and unregistered) during the
// process's exit, in no fixed order with this file's statics.
std::mutex& sourcesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<Source>& sources() {
    static auto* list = new std::vector<Source>;
    return *list;
}

// The registered weight file holding all of [p, p + bytes), or null (the caller holds sourcesMutex()).
const Source* sourceHolding(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!p || bytes == 0) return nullptr;
    for (const Source& s : sources())
        if (p >= s.base && bytes <= s.bytes && static_cast<std::size_t>(p - s.base) <= s.bytes - bytes) return &s;
    return nullptr;
}

// ---- the folder

bool isOwnFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Makes each missing folder of `path` owner-only and checks that the last one is a folder of this
// user's (not a link to one elsewhere); false where it cannot be used.
bool ensureFolder(const fs::path& path) {
    if (!path.is_absolute()) return false;
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return isOwnFolder(path);
}

// The cache's folder, made where missing when `create` (else only one that exists and is usable).
std::optional<fs::path> cacheFolder(const LayoutCacheSettings& settings, bool create = true) {
    if (!settings.enabled) return std::nullopt;
    fs::path folder = settings.directory;
    if (folder.empty()) {
        try {
            folder = platform::Directories::cachesDirectory() / "sonaric" / "coreml-layouts";
        } catch (...) {
            return std::nullopt;  // no usable home: no cache, never a broad path
        }
    }
    if (create ? !ensureFolder(folder) : !isOwnFolder(folder)) return std::nullopt;
    return folder;
}

bool isTemporaryName(const std::string& name) {
    return name.size() > 5 && name[0] == '.' && name.ends_with(kTemporarySuffix);
}

// What a file takes on disk: the blocks it holds, not its length, which counts the holes before a
// pack's large parts (up to 2 MB each, half the bound again over a few thousand of them).
std::uint64_t storedBytes(const struct stat& info) {
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Removes the least recently used packs (by modification time, which a hit refreshes) and files of
// the former format until the blocks the folder's files hold (storedBytes(), `added` for the one just
// written) fit within `bound`, never the one named `keep`; temporary files of dead writers go too. The
// sum is kept between calls and refreshed from the folder once it would pass the bound, so that
// writers do not list the folder each time.
void keepWithinBound(const fs::path& folder, std::uint64_t bound, const std::string& keep, std::uint64_t added) {
    // A replaced pack of the same name is counted twice until the next listing: that only makes the
    // listing come sooner.
    // Never destroyed: the writer of packs may still call this while the process's statics go.
    static auto& mutex = *new std::mutex;
    static auto& knownFolder = *new std::string;
    static std::uint64_t knownBytes = 0;
    std::lock_guard guard(mutex);
    if (knownFolder == folder.string() && knownBytes + added <= bound) {
        knownBytes += added;
        return;
    }
    struct Entry {
        std::string name;
        std::uint64_t bytes;
        std::timespec modified;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    const std::time_t now = std::time(nullptr);
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            const bool entry = (name.ends_with(kPackSuffix) || name.ends_with(kEntrySuffix) ||
                                name.ends_with(kDerivedSuffix) || name.ends_with(kHintSuffix)) &&
                               name[0] != '.';
            if (!entry && !isTemporaryName(name)) continue;
            struct stat info {};
            if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                continue;
            if (!entry) {
                if (now - info.st_mtim.tv_sec > kStaleTemporarySeconds) ::unlinkat(::dirfd(dir), name.c_str(), 0);
                continue;
            }
            entries.push_back({name, storedBytes(info), info.st_mtim});
            total += storedBytes(info);
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                      : a.modified.tv_nsec < b.modified.tv_nsec;
    });
    for (const Entry& e : entries) {
        if (total <= bound) break;
        if (e.name == keep) continue;
        if (::unlink((folder / e.name).c_str()) == 0 || errno == ENOENT) {
            total -= e.bytes;
            counters().evicted.fetch_add(1, std::memory_order_relaxed);
        }
    }
    knownFolder = folder.string();
    knownBytes = total;
}

// ---- packs
//
// A weight file's parts live in one pack: a pack header, an index of one record per part, then the
// parts in the order of their matrices in the weight file, each its header and key on pages of their
// own and then its laid-out bytes. A second start opens, maps and checks one file instead of one per
// matrix (hundreds of maps, each taking the process's map lock beside the parsing's faults). The
// index only says where to look: each part's own header, key and sampled contents are checked before
// it is used, so that a damaged part (or an index record pointing anywhere else) loses that part only.

struct PackHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t parts;
    std::uint64_t fileBytes;
    std::uint64_t reserved[4];
    std::uint64_t headerHash;  // of everything above
};
static_assert(sizeof(PackHeader) == 64);

struct IndexRecord {
    std::uint64_t headOffset;  // the part's header, page-aligned
    std::uint64_t matrixOffset;
    std::uint64_t matrixBytes;
    std::uint64_t blobBytes;
};
static_assert(sizeof(IndexRecord) == 32);

constexpr std::size_t kMaxParts = std::size_t{1} << 20;

std::size_t roundUp(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

// The header and key of a part, to the end of their last page.
std::size_t headBytesFor(std::size_t keyBytes) {
    return roundUp(sizeof(Header) + keyBytes, kPage);
}
static_assert(sizeof(Header) + kMaxKeyBytes + kPage <= platform::kLargePageBytes);

// Where a part's laid-out bytes start in its pack: on the next 2 MB boundary for 2 MB and more, else on
// the page after the key. Worked out from the part's place and its key's and laid-out part's lengths
// whenever a part is read: the offset a header holds is only compared with it, never followed.
//
// Laid-out bytes of 2 MB and more start on a 2 MB boundary so that the system's file cache keeps them
// in 2 MB blocks of their own and maps them with one page-table entry per 2 MB, as a process's laid-out
// memory is. Right after the key, a block held the header's page and the start of the laid-out bytes,
// written apart: the file cache built that block from small ones, mapped 4 KB at a time, and that was
// the whole of the many parts of exactly 2 MB (0.7 GB of a 1.2 GB encoder's parts were mapped 2 MB at a
// time, all of them now). The gap between the key and the laid-out bytes is a hole of the file, never
// written: it takes no space on disk, and the size bound counts the blocks a file holds, not its
// length. Smaller ones cannot fill a 2 MB block whatever their place, and keep the next page after the
// key.
std::size_t blobOffsetFor(std::size_t headOffset, std::size_t keyBytes, std::size_t blobBytes) {
    const std::size_t afterKey = headOffset + headBytesFor(keyBytes);
    return blobBytes >= platform::kLargePageBytes ? roundUp(afterKey, platform::kLargePageBytes) : afterKey;
}

// Where the first part of a pack of `parts` parts starts.
std::size_t firstPartOffset(std::size_t parts) {
    return roundUp(sizeof(PackHeader) + parts * sizeof(IndexRecord), kPage);
}

// The blocks a part with a key and a laid-out part this long holds on disk (its hole holds none).
std::uint64_t partStoredBytes(std::size_t keyBytes, std::size_t blobBytes) {
    return headBytesFor(keyBytes) + std::uint64_t{blobBytes};
}

PackHeader makePackHeader(std::uint32_t parts, std::uint64_t fileBytes) {
    PackHeader h{};
    std::memcpy(h.magic, kPackMagic, sizeof kPackMagic);
    h.version = kFormatVersion;
    h.parts = parts;
    h.fileBytes = fileBytes;
    h.headerHash = hashBytes(&h, offsetof(PackHeader, headerHash), kP2);
    return h;
}

Header makeHeader(std::string_view key, std::size_t bytes, std::uint64_t contents, std::size_t blobOffset,
                  const char (&magic)[8] = kMagic) {
    Header h{};
    std::memcpy(h.magic, magic, sizeof h.magic);
    h.version = kFormatVersion;
    h.keyBytes = static_cast<std::uint32_t>(key.size());
    h.blobOffset = blobOffset;
    h.blobBytes = bytes;
    h.sampleHash = contents;
    h.keyHash = hashBytes(key.data(), key.size(), kP1);
    h.headerHash = hashBytes(&h, offsetof(Header, headerHash), kP2);
    return h;
}

// Whether a part's header, read with its key text, is the one that key and a laid-out part `bytes`
// long at `blob` of the pack give (its checksum, the key's hash, the lengths and the offset).
bool headerMatches(const Header& stored, std::string_view key, std::size_t bytes, std::size_t blob) {
    const Header expected = makeHeader(key, bytes, stored.sampleHash, blob);
    return std::memcmp(&stored, &expected, sizeof stored) == 0;
}

// The matrix an entry's key names ("matrix at OFFSET bytes LENGTH"), when it lies inside a weight file
// `fileBytes` long (the key comes from a file of the cache folder: nothing in it is trusted).
std::optional<std::pair<std::size_t, std::size_t>> keyMatrix(std::string_view key, std::size_t fileBytes) {
    constexpr std::string_view kAt = "\nmatrix at ", kBytes = " bytes ";
    const std::size_t at = key.find(kAt);
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = key.data() + at + kAt.size();
    const char* end = key.data() + key.size();
    std::size_t offset = 0, bytes = 0;
    auto [afterOffset, offsetError] = std::from_chars(p, end, offset);
    if (offsetError != std::errc() || static_cast<std::size_t>(end - afterOffset) < kBytes.size() ||
        std::string_view(afterOffset, kBytes.size()) != kBytes)
        return std::nullopt;
    auto [afterBytes, bytesError] = std::from_chars(afterOffset + kBytes.size(), end, bytes);
    if (bytesError != std::errc() || bytes == 0 || offset > fileBytes || bytes > fileBytes - offset)
        return std::nullopt;
    return std::make_pair(offset, bytes);
}

using Place = std::pair<std::size_t, std::size_t>;  // a matrix's offset and length in its weight file

// A part of a mapped pack whose header and key are consistent with each other, with its index record
// and with its place (its contents not yet checked). Its header and key were read from the file, not
// through the mapping (see openPack()), and are compared as they were read then.
struct PackPart {
    std::size_t blob = 0;
    std::size_t bytes = 0;
    Place place;
    std::string key;
    std::uint64_t sampleHash = 0;
};

// A pack mapped whole, with the parts whose headers check; `places` holds the place of every index
// record, checked or not (a lookup of one of them that finds no part was rejected, not missing).
struct Pack {
    std::shared_ptr<platform::MappedFile> file;
    std::vector<PackPart> parts;
    std::vector<Place> places;
    std::size_t dropped = 0;  // index records whose parts did not check
    const unsigned char* base() const { return reinterpret_cast<const unsigned char*>(file->data()); }
    // Whether part `part`'s sampled contents are the ones its header gives.
    bool contentsMatch(const PackPart& part) const {
        return sampleHash(base() + part.blob, part.bytes) == part.sampleHash;
    }
};

// The regular file at `path` mapped whole when its header and index check, with the parts whose own
// headers check (see PackPart); nullopt otherwise (`existed` tells whether something was there). A
// file whose blocks pass `bound`, or longer than its blocks and the holes of its parts allow (each
// hole under 2 MB, before 2 MB or more of laid-out bytes), is not mapped; `tooLarge` tells that.
std::optional<Pack> openPack(const fs::path& path, std::uint64_t bound, bool& existed, bool* tooLarge = nullptr) {
    struct stat info {};
    existed = ::lstat(path.c_str(), &info) == 0;
    if (!existed || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(sizeof(PackHeader))) return {};
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (storedBytes(info) > bound || length > 2 * storedBytes(info) + platform::kLargePageBytes) {
        if (tooLarge) *tooLarge = true;
        return {};
    }
    Pack pack;
    try {
        pack.file =
            std::make_shared<platform::MappedFile>(platform::MappedFile::open(path, static_cast<std::size_t>(length)));
    } catch (...) {
        return {};
    }
    if (pack.file->size() != length) return {};
    // The header, the index and the parts' headers and keys are read from the file: read through the
    // mapping, each part's header would map the file cache's block around it (a page fault per part,
    // each taking the process's map lock beside the parsing's faults and maps), and only the laid-out
    // bytes of a part are wanted in memory.
    const platform::MappedFile& file = *pack.file;
    const std::size_t size = file.size();
    PackHeader stored;
    if (file.readAt(0, &stored, sizeof stored) != sizeof stored) return {};
    if (stored.parts > kMaxParts || firstPartOffset(stored.parts) > size) return {};
    const PackHeader expected = makePackHeader(stored.parts, size);
    if (std::memcmp(&stored, &expected, sizeof stored) != 0) return {};
    std::vector<IndexRecord> records(stored.parts);
    const std::size_t indexBytes = records.size() * sizeof(IndexRecord);
    if (file.readAt(sizeof(PackHeader), records.data(), indexBytes) != indexBytes) return {};
    std::size_t next = firstPartOffset(stored.parts);
    std::vector<char> text;
    for (const IndexRecord& record : records) {
        pack.places.emplace_back(record.matrixOffset, record.matrixBytes);
        // Parts lie in the order of the index, apart: a record pointing back over another part, outside
        // the file or off a page loses its own part (the next may still be found after it).
        ++pack.dropped;  // until the part checks
        if (record.headOffset < next || record.headOffset % kPage != 0 || record.headOffset > size ||
            size - record.headOffset < kPage)
            continue;
        const auto head = static_cast<std::size_t>(record.headOffset);
        // The header and the start of the key in one read (these keys are a few hundred bytes).
        text.resize(kPage);
        if (file.readAt(head, text.data(), kPage) != kPage) continue;
        Header header;
        std::memcpy(&header, text.data(), sizeof header);
        if (header.keyBytes > kMaxKeyBytes || header.blobBytes != record.blobBytes || header.blobBytes > size ||
            size - head < headBytesFor(header.keyBytes))
            continue;
        const std::size_t keyEnd = sizeof(Header) + header.keyBytes;
        if (keyEnd > text.size()) {
            text.resize(keyEnd);
            if (file.readAt(head + kPage, text.data() + kPage, keyEnd - kPage) != keyEnd - kPage) continue;
        }
        const std::string_view key(text.data() + sizeof(Header), header.keyBytes);
        const auto bytes = static_cast<std::size_t>(header.blobBytes);
        const std::size_t blob = blobOffsetFor(head, key.size(), bytes);
        if (blob > size || bytes > size - blob || !headerMatches(header, key, bytes, blob)) continue;
        const Place place(record.matrixOffset, record.matrixBytes);
        if (keyMatrix(key, std::numeric_limits<std::size_t>::max()) != std::optional(place)) continue;
        pack.parts.push_back({blob, bytes, place, std::string(key), header.sampleHash});
        --pack.dropped;
        next = roundUp(blob + bytes, kPage);
    }
    return pack;
}

// Asks for the laid-out bytes of a mapped pack's parts of 2 MB and more to be read from disk in 2 MB
// blocks where the system can: a pack no longer in the system's file cache otherwise comes back in
// small blocks, which are mapped 4 KB at a time (a 1.2 GB encoder's parts read back after being dropped
// from the file cache, on a busy machine: 0.07 GB of them mapped 2 MB at a time, 0.2-0.25 GB with
// this; all of them while the written pack stays cached).
// One piece of advice for the stretch from the first such part to the end of the last: advised part by
// part, the mapping was cut into two pieces per part (some 530 for an encoder), each cut taking the
// process's map lock for writing while the read-in's threads and the load's fault in memory beside it.
// The small parts and the holes inside the stretch share the advice; only what the readers touch is
// read (the headers are read from the file, not through the mapping).
void adviseLargeParts(const Pack& pack) {
#if defined(MADV_HUGEPAGE)
    std::size_t first = std::numeric_limits<std::size_t>::max(), end = 0;
    for (const PackPart& part : pack.parts) {
        if (part.bytes < platform::kLargePageBytes || part.blob % platform::kLargePageBytes != 0) continue;
        first = std::min(first, part.blob);
        end = std::max(end, part.blob + part.bytes);
    }
    if (end <= first) return;
    ::madvise(const_cast<unsigned char*>(pack.base()) + first, roundUp(end, kPage) - first, MADV_HUGEPAGE);
#else
    (void)pack;
#endif
}

// The laid-out bytes of a checked part: a hit makes its pack the most recently used (the bound removes
// the least recently used first).
std::shared_ptr<unsigned char> usePart(const fs::path& path, std::shared_ptr<platform::MappedFile> file,
                                       std::size_t blob) {
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(file->data())) + blob;
    return std::shared_ptr<unsigned char>(std::move(file), data);
}

// The laid-out bytes of the part for `place` in the pack at `path` whose key and sampled contents
// match; null otherwise (`rejected` tells whether a part or a pack was there that did not).
std::shared_ptr<unsigned char> mapPart(const fs::path& path, std::uint64_t bound, const Place& place,
                                       std::string_view key, std::size_t bytes, bool& rejected) {
    bool existed = false;
    auto pack = openPack(path, bound, existed);
    rejected = existed;
    if (!pack) return nullptr;
    // A pack with a part that does not check may have held this one.
    rejected = pack->dropped > 0 || std::find(pack->places.begin(), pack->places.end(), place) != pack->places.end();
    for (const PackPart& part : pack->parts)
        if (part.place == place && part.key == key && part.bytes == bytes && pack->contentsMatch(part)) {
            adviseLargeParts(*pack);  // only for a mapping that is kept
            rejected = false;
            return usePart(path, pack->file, part.blob);
        }
    return nullptr;
}

// Brings the pages of [data, data + bytes) into this process's page tables now, in one call rather
// than a fault per few pages when the products first read them.
void readIn(const unsigned char* data, std::size_t bytes) {
#if defined(MADV_POPULATE_READ)
    const auto begin = reinterpret_cast<std::uintptr_t>(data) / kPage * kPage;
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ) == 0) return;
#endif
    unsigned char sum = 0;
    for (std::size_t i = 0; i < bytes; i += kPage) sum ^= *static_cast<const volatile unsigned char*>(data + i);
    (void)sum;
}

// The name of the pack of the weight file at `path`: a hash of the file's path.
std::string entryPrefix(const std::string& path) {
    return hex(hashBytes(path.data(), path.size(), kP5));
}
std::string packName(const std::string& path) {
    return entryPrefix(path) + kPackSuffix;
}

// The most a part of a matrix of a weight file `weightBytes` long can hold on disk: its layout widens
// half precision to single (twice the bytes) and pads each matrix to the product library's blocks,
// which adds up to a few hundred KB to a small matrix but little to a large one; the key goes before
// it (the hole before a large one holds nothing).
// Checked before a part is read in when its weight file is registered, so that a damaged part with a
// consistent header and an oversized blob is never read in (its lookup checks it, and rewrites it).
std::uint64_t largestEntryBytes(std::uint64_t weightBytes, std::uint64_t bound) {
    const std::uint64_t layout =
        std::min<std::uint64_t>(weightBytes, std::uint64_t{1} << 56) * 4 + (std::uint64_t{16} << 20);
    return std::min(bound, headBytesFor(kMaxKeyBytes) + layout);
}

// Calls work(i) for each i < count, spread over up to maxThreads() threads of its own.
void onAllCores(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(maxThreads()));
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(loop);
    } catch (const std::system_error&) {
        // Fewer helpers (or none): the rest is done here.
    }
    loop();
    for (auto& helper : helpers) helper.join();
}

// The parts of a weight file's pack, each checked as a lookup checks it and read in, on threads of
// their own while the load goes on (building the program, preparing its nodes, running the first
// prediction): a second start then finds every product's layout ready instead of checking and
// faulting in one part after another as the first prediction reaches each product.
// First the pack is mapped, its index and every part's header and key checked, and the digest of the
// matrix each part names worked out from the weight file [weights, weights + fileBytes) (a lookup
// then reads none of the matrix's pages, which would otherwise be faulted in and given back one
// matrix after another on the first prediction's thread); once the weight file's pages the digests
// brought in are given back (else they would stay beside every part read in, up to a 2 MB page of
// the file per sample), the contents are checked and read in, in the order of the matrices in the
// weight file, which is the order the program meets them.
// A lookup waits for the listing and then only for its own part, and checks and reads that one in
// itself when no thread has begun it: the first products run while the later parts are still being
// read in, instead of after all of them. What does not match is left alone (the lookup meets it
// again, and rewrites the pack); a part longer than `largest` is not read in.
class ReadIn {
public:
    // What the read-in found for a lookup: the pack's mapping and the part's place in it, checked and
    // read in (null: none that checks), and the digest of the matrix when a part named it.
    struct Found {
        std::shared_ptr<platform::MappedFile> file;
        std::size_t blob = 0, bytes = 0;
        std::string_view key;  // the part's (living as long as the read-in)
        std::optional<std::uint64_t> digest;
    };

    ReadIn(fs::path pack, std::string keyStart, std::uint64_t bound, std::uint64_t largest,
           const unsigned char* weights, std::size_t fileBytes, const platform::MappedFile* file)
        : path_(std::move(pack)),
          keyStart_(std::move(keyStart)),
          bound_(bound),
          largest_(largest),
          weights_(weights),
          fileBytes_(fileBytes),
          file_(file) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();  // no thread to be had: read in now
        }
    }
    ~ReadIn() { wait(); }
    ReadIn(const ReadIn&) = delete;
    ReadIn& operator=(const ReadIn&) = delete;

    // The part for the matrix [offset, offset + bytes) of the weight file.
    Found find(std::size_t offset, std::size_t bytes) {
        {
            std::unique_lock lock(mutex_);
            listedChanged_.wait(lock, [&] { return listed_; });
        }
        Found found;
        const Place place(offset, bytes);
        if (auto it = digests_.find(place); it != digests_.end()) found.digest = it->second;
        if (auto it = index_.find(place); it != index_.end()) {
            settle(it->second, true);
            if (good_[it->second]) {
                const PackPart& part = pack_.parts[it->second];
                found.file = pack_.file;
                found.blob = part.blob;
                found.bytes = part.bytes;
                found.key = part.key;
            }
        }
        return found;
    }

    // The matrix [offset, offset + bytes) will not be looked up: its part is not read in, or its pages
    // go back once it is (a lookup would still find it, checking and mapping the pack itself). Never
    // waits for the listing: a matrix named before it is passed over when the listing is published.
    void forgo(std::size_t offset, std::size_t bytes) noexcept {
        {
            std::lock_guard guard(mutex_);
            if (!listed_) {
                try {
                    forgone_.emplace(offset, bytes);
                } catch (const std::bad_alloc&) {
                    // Read in as if it were wanted.
                }
                return;
            }
        }
        const auto it = index_.find(Place(offset, bytes));
        if (it == index_.end()) return;
        const std::size_t i = it->second;
        std::uint8_t state = kPending;
        if (progress_[i].compare_exchange_strong(state, kDone, std::memory_order_acq_rel)) {
            progress_[i].notify_all();
            return;
        }
        settle(i, true);
        const PackPart& part = pack_.parts[i];
        if (good_[i]) pack_.file->releaseResidentPages(part.blob, part.bytes);
    }

    // The pack is used: it becomes the most recently used (once for all its parts).
    void touch() noexcept {
        if (!touched_.exchange(true, std::memory_order_relaxed))
            ::utimensat(AT_FDCWD, path_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }

    // Until every part is read in, and the weight file's mapping no longer read.
    void wait() noexcept {
        std::call_once(joined_, [&] {
            try {
                if (thread_.joinable()) thread_.join();
            } catch (const std::system_error&) {
            }
        });
    }

private:
    enum : std::uint8_t { kPending = 0, kClaimed = 1, kDone = 2 };

    void run() noexcept {
        try {
            list();
        } catch (...) {
            // Nothing listed: each lookup maps and checks the pack itself.
            index_.clear();
            digests_.clear();
            order_.clear();
        }
        {
            std::lock_guard guard(mutex_);
            for (const Place& place : forgone_)
                if (const auto it = index_.find(place); it != index_.end())
                    progress_[it->second].store(kDone, std::memory_order_relaxed);
            listed_ = true;
        }
        listedChanged_.notify_all();
        try {
            onAllCores(order_.size(), [&](std::size_t k) { settle(order_[k], false); });
        } catch (...) {
            // What is left is checked by the lookups themselves.
        }
    }

    // The pack's parts of the weight file, their headers and keys checked, and the digests of the
    // matrices they name; published at once, so that nothing here changes afterwards but each part's
    // own settling.
    void list() {
        bool existed = false, tooLarge = false;
        auto pack = openPack(path_, bound_, existed, &tooLarge);
        if (tooLarge) counters().skipped.fetch_add(1, std::memory_order_relaxed);
        if (!pack || pack->parts.empty()) return;
        adviseLargeParts(*pack);
        const std::size_t count = pack->parts.size();
        std::vector<char> usable(count, 0);
        std::vector<std::uint64_t> digests(count);
        onAllCores(count, [&](std::size_t i) {
            const PackPart& part = pack->parts[i];
            if (!part.key.starts_with(keyStart_)) return;
            if (partStoredBytes(part.key.size(), part.bytes) > largest_) {
                counters().skipped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (part.place.first > fileBytes_ || part.place.second > fileBytes_ - part.place.first) return;
            digests[i] = sourceDigest(file_, weights_, part.place.first, part.place.second);
            usable[i] = 1;
        });
        if (!file_) releaseMappedPages(weights_, fileBytes_);
        std::vector<std::size_t> order;
        std::map<Place, std::size_t> index;
        std::map<Place, std::uint64_t> digestsByPlace;
        for (std::size_t i = 0; i < count; ++i) {
            if (!usable[i] || !index.emplace(pack->parts[i].place, i).second) continue;
            order.push_back(i);
            digestsByPlace.emplace(pack->parts[i].place, digests[i]);
        }
        // The order of the matrices in the weight file, which the program meets them in.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return pack->parts[a].place < pack->parts[b].place; });
        auto progress = std::make_unique<std::atomic<std::uint8_t>[]>(count);
        for (std::size_t i = 0; i < count; ++i) progress[i].store(kPending, std::memory_order_relaxed);
        good_.assign(count, 0);
        pack_ = std::move(*pack);
        order_ = std::move(order);
        index_ = std::move(index);
        digests_ = std::move(digestsByPlace);
        progress_ = std::move(progress);
    }

    // Checks and reads in part `i` unless another thread has begun it; with `await`, waits for that
    // thread then.
    void settle(std::size_t i, bool await) noexcept {
        std::uint8_t state = kPending;
        if (progress_[i].compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) {
            checkAndReadIn(i);
            progress_[i].store(kDone, std::memory_order_release);
            progress_[i].notify_all();
            return;
        }
        if (!await) return;
        for (; state != kDone; state = progress_[i].load(std::memory_order_acquire))
            progress_[i].wait(state, std::memory_order_acquire);
    }

    // A part whose sampled contents differ from its header's checksum is not used (its lookup checks
    // it again, finds the same, and rewrites the pack), and its pages are given back. The pages are
    // brought in before the check, in one call: the check's samples, 64 pages spread over a large
    // part, were otherwise a fault each (a 2 MB block mapped by each), a tenth of a second of a
    // second start's load on all cores.
    void checkAndReadIn(std::size_t i) noexcept {
        const PackPart& part = pack_.parts[i];
        const unsigned char* blob = pack_.base() + part.blob;
        readIn(blob, part.bytes);
        if (!pack_.contentsMatch(part)) {
            pack_.file->releaseResidentPages(part.blob, part.bytes);
            return;
        }
        counters().readIn.fetch_add(part.bytes, std::memory_order_relaxed);
        good_[i] = 1;
    }

    const fs::path path_;
    const std::string keyStart_;
    const std::uint64_t bound_, largest_;
    const unsigned char* const weights_;
    const std::size_t fileBytes_;
    const platform::MappedFile* const file_;  // the weight file, when it was registered with it

    std::mutex mutex_;
    std::condition_variable listedChanged_;
    bool listed_ = false;
    // Set once before `listed_`, then only read (but for each part's `good_`, written by the thread
    // that settles it before its progress says so).
    Pack pack_;
    std::vector<char> good_;
    std::vector<std::size_t> order_;  // the parts to read in, in that order
    std::map<Place, std::size_t> index_;
    std::map<Place, std::uint64_t> digests_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> progress_;  // per part
    std::set<Place> forgone_;  // named before the listing was published (guarded by `mutex_`)
    std::atomic<bool> touched_{false};

    std::thread thread_;
    std::once_flag joined_;
};

std::shared_ptr<unsigned char> layOutInMemory(std::size_t bytes, const std::function<void(unsigned char*)>& layOut) {
    // Laid-out weights stay for the model's life: on 2 MB pages only where rounding up to whole pages
    // adds little. A 48-column panel layout of a 1024-wide matrix (4.3 MB) would hold 6 MB, and across
    // an encoder's matrices that came to a fifth of its weights on top of them.
    const std::size_t onHugePages =
        (bytes + platform::kLargePageBytes - 1) / platform::kLargePageBytes * platform::kLargePageBytes;
    AlignedMemory memory = onHugePages - bytes <= bytes / 16 ? allocateAligned(bytes) : allocateOnSmallPages(bytes);
    layOut(memory.get());
    return std::shared_ptr<unsigned char>(memory.release(), FreeDeleter());
}

// ---- packs written in the background

// A laid-out form to be written as a part of its weight file's pack; the products use the laid-out
// bytes meanwhile.
struct PendingPart {
    fs::path folder;
    std::string pack;      // the pack's file name
    std::string keyStart;  // what every key of the weight file as it is now starts with
    Place place;
    std::string key;
    std::shared_ptr<unsigned char> blob;
    std::size_t bytes = 0;
    std::uint64_t sampleHash = 0;
    std::uint64_t bound = 0;
};

bool writeAllAt(int fd, const unsigned char* data, std::size_t bytes, std::size_t offset) {
    while (bytes > 0) {
        const ssize_t n =
            ::pwrite(fd, data, std::min<std::size_t>(bytes, std::size_t{1} << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a temporary file of `folder` for a new entry named `name` (owner-only, a name no other
// writer uses: hidden, this process's and a serial), sets `temporary` to it and returns its
// descriptor; -1 where it cannot be made.
int createTemporary(const fs::path& folder, const std::string& name, fs::path& temporary) {
    static std::atomic<std::uint64_t> serial{0};
    temporary = folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) +
                          kTemporarySuffix);
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Closes the temporary file `fd` of a new entry, whole when `written`, and renames it over `target`
// unless something other than a regular file stands there: the blocks it holds, or nothing where it
// was not placed (the temporary file is then removed).
std::optional<std::uint64_t> placeEntry(int fd, bool written, const fs::path& temporary, const fs::path& target) {
    struct stat onDisk {};
    written = written && ::fstat(fd, &onDisk) == 0;
    written = ::close(fd) == 0 && written;
    struct stat info {};
    const bool placeable = ::lstat(target.c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
    if (written && placeable && ::rename(temporary.c_str(), target.c_str()) == 0) return storedBytes(onDisk);
    ::unlink(temporary.c_str());
    return std::nullopt;
}

// Copies a part kept from the old pack into the new one through the file, a block at a time: copied
// through the old pack's mapping, every page of it would count as this process's memory until the
// mapping goes, which on a first start that adds parts to a large pack raised the peak by the pack.
bool copyKeptPart(const platform::MappedFile& from, std::size_t offset, int fd, std::size_t at, std::size_t bytes) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<unsigned char> block(std::min(bytes, kBlock));
    while (bytes > 0) {
        const std::size_t n = std::min(bytes, kBlock);
        if (from.readAt(offset, block.data(), n) != n || !writeAllAt(fd, block.data(), n, at)) return false;
        offset += n;
        at += n;
        bytes -= n;
    }
    return true;
}

// Removes the files of the former format named after the same weight file (regular files only).
void removeFormerEntries(const fs::path& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        struct stat info {};
        if (name.starts_with(prefix) && name.ends_with(kEntrySuffix) &&
            ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) ::unlink((folder / name).c_str());
}

// Writes the weight file's pack anew, with the new parts and the parts of the pack in place that still
// check and are still for the weight file as it is now, to a temporary file of its folder (owner-only),
// and renames the complete file into place, so that a reader sees a complete pack or none (and keeps
// the one it mapped); writers of the same pack at once leave one of theirs, and the parts the other
// one had are laid out again by a later process. Only a regular file (or nothing) is replaced;
// whatever else sits at the pack's name stays. What would pass the cache's bound is left out.
void writePack(std::vector<PendingPart> added) {
    if (added.empty()) return;
    const fs::path folder = added.front().folder;
    const std::string name = added.front().pack;
    const std::string keyStart = added.front().keyStart;
    const std::uint64_t bound = added.front().bound;
    const fs::path target = folder / name;

    // The latest layout of each place; the parts in place for other places that still check.
    std::map<Place, PendingPart> fresh;
    for (auto& part : added) fresh.insert_or_assign(part.place, std::move(part));
    bool existed = false;
    const auto old = openPack(target, bound, existed);
    struct Planned {
        Place place;
        std::string_view key;
        const unsigned char* blob;
        std::size_t bytes;
        std::uint64_t sampleHash;
        bool added;
        std::size_t kept;  // where a part kept from the old pack lies in it
    };
    std::vector<Planned> planned;
    std::uint64_t stored = firstPartOffset(1);
    auto fits = [&](std::size_t keyBytes, std::size_t bytes) {
        const std::uint64_t more = partStoredBytes(keyBytes, bytes);
        if (stored + more > bound) return false;
        stored += more;
        return true;
    };
    for (const auto& [place, part] : fresh)
        if (fits(part.key.size(), part.bytes))
            planned.push_back({place, part.key, part.blob.get(), part.bytes, part.sampleHash, true, 0});
    if (old) {
        std::set<Place> seen;
        for (const PackPart& part : old->parts)
            if (!fresh.contains(part.place) && part.key.starts_with(keyStart) && seen.insert(part.place).second &&
                old->contentsMatch(part) && fits(part.key.size(), part.bytes))
                planned.push_back({part.place, part.key, nullptr, part.bytes, part.sampleHash, false, part.blob});
    }
    if (planned.empty()) return;
    std::sort(planned.begin(), planned.end(), [](const Planned& a, const Planned& b) { return a.place < b.place; });

    fs::path temporary;
    const int fd = createTemporary(folder, name, temporary);
    if (fd < 0) return;
    std::string head(firstPartOffset(planned.size()), '\0');
    std::size_t cursor = head.size();
    bool written = true;
    for (std::size_t i = 0; i < planned.size() && written; ++i) {
        const Planned& part = planned[i];
        const std::size_t blob = blobOffsetFor(cursor, part.key.size(), part.bytes);
        const IndexRecord record{cursor, part.place.first, part.place.second, part.bytes};
        std::memcpy(head.data() + sizeof(PackHeader) + i * sizeof(IndexRecord), &record, sizeof record);
        std::string partHead(headBytesFor(part.key.size()), '\0');
        const Header header = makeHeader(part.key, part.bytes, part.sampleHash, blob);
        std::memcpy(partHead.data(), &header, sizeof header);
        std::memcpy(partHead.data() + sizeof header, part.key.data(), part.key.size());
        // The laid-out bytes written at their offset leave any gap after the key a hole.
        written = writeAllAt(fd, reinterpret_cast<const unsigned char*>(partHead.data()), partHead.size(), cursor) &&
                  (part.added ? writeAllAt(fd, part.blob, part.bytes, blob)
                              : copyKeptPart(*old->file, part.kept, fd, blob, part.bytes));
        cursor = i + 1 < planned.size() ? roundUp(blob + part.bytes, kPage) : blob + part.bytes;
    }
    const PackHeader packHeader = makePackHeader(static_cast<std::uint32_t>(planned.size()), cursor);
    std::memcpy(head.data(), &packHeader, sizeof packHeader);
    written = written && writeAllAt(fd, reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0);
    if (const auto stored = placeEntry(fd, written, temporary, target)) {
        counters().stored.fetch_add(static_cast<std::uint64_t>(std::count_if(planned.begin(), planned.end(),
                                                                             [](const Planned& p) { return p.added; })),
                                    std::memory_order_relaxed);
        removeFormerEntries(folder, name.substr(0, name.size() - std::strlen(kPackSuffix)));
        keepWithinBound(folder, bound, name, *stored);
    }
}

// One thread of the process writes the packs, so that a first start's products run on their laid-out
// weights at once instead of waiting for the file system: laying out into the pages of a file mapping
// costs a fault, a page of the file's cache and the file system's bookkeeping for every 4 KB, on the
// cores the first prediction needs. A weight file's new parts are gathered and its pack written once
// no new one has come for a while (a load lays out its products one after another), when its weight
// file is let go, or when something waits for it; the parts are the products' own laid-out memory, so
// gathering them costs nothing. Gathered parts are written before the process's statics go (a
// process ended without them leaves at most a temporary file, removed later).
class EntryWriter {
public:
    static EntryWriter& instance() {
        static EntryWriter writer;
        return writer;
    }
    ~EntryWriter() {
        if (!ownProcess()) return;  // a forked child: the thread and its queue are the parent's
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_) {
            thread_->join();
            delete thread_;
        }
    }

    // False when the part cannot be gathered (no thread can be started, the process is ending, or
    // this is a child process forked from the one that started the thread): the caller writes it.
    bool add(PendingPart part) {
        if (!ownProcess()) return false;
        std::lock_guard guard(mutex_);
        if (stopping_) return false;
        if (!thread_) {
            try {
                thread_ = new std::thread([this] { run(); });
            } catch (const std::exception&) {
                return false;
            }
        }
        Group& group = groups_[(part.folder / part.pack).string()];
        group.parts.push_back(std::move(part));
        group.last = std::chrono::steady_clock::now();
        wake_.notify_all();
        return true;
    }

    // The laid-out bytes of a gathered part (or one being written) with this key, if any.
    std::shared_ptr<unsigned char> gathered(const fs::path& pack, const Place& place, std::string_view key) {
        if (!ownProcess()) return nullptr;
        std::lock_guard guard(mutex_);
        auto match = [&](const std::vector<PendingPart>& parts) -> std::shared_ptr<unsigned char> {
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                if (it->place == place && it->key == key) return it->blob;
            return nullptr;
        };
        if (auto it = groups_.find(pack.string()); it != groups_.end())
            if (auto blob = match(it->second.parts)) return blob;
        if (writing_ && writingPath_ == pack.string()) return match(*writing_);
        // Written, and still in use here: the same memory again rather than the pack's pages beside it.
        if (auto it = written_.find({pack.string(), place, std::string(key)}); it != written_.end()) {
            if (auto blob = it->second.lock()) return blob;
            written_.erase(it);
        }
        return nullptr;
    }

    // Has the packs named `name` (in whichever folder; every pack, when empty) written soon, without
    // waiting for them.
    void hurry(const std::string& name) {
        if (!ownProcess()) return;
        std::lock_guard guard(mutex_);
        for (auto& [path, group] : groups_)
            if ((name.empty() || fs::path(path).filename() == name) && !group.due) {
                group.due = true;
                counters().asked.fetch_add(1, std::memory_order_relaxed);
            }
        wake_.notify_all();
    }

    // Writes the pack at `pack` (every pack, when empty) now and waits until it is written.
    void wait(const fs::path& pack = {}) {
        if (!ownProcess()) return;
        std::unique_lock lock(mutex_);
        for (auto& [path, group] : groups_)
            if (pack.empty() || path == pack.string()) group.due = true;
        wake_.notify_all();
        idle_.wait(lock, [&] {
            if (pack.empty()) return groups_.empty() && !writing_;
            return !groups_.contains(pack.string()) && !(writing_ && writingPath_ == pack.string());
        });
    }

private:
    // How long a weight file's pack waits for more of its parts.
    static constexpr std::chrono::milliseconds kQuiet{1500};

    struct Group {
        std::vector<PendingPart> parts;
        std::chrono::steady_clock::time_point last;
        bool due = false;
    };

    EntryWriter() = default;
    bool ownProcess() const noexcept { return ::getpid() == process_; }

    void run() {
        // Behind the predictions on busy cores (the packs are for later processes; this one's first
        // results come first), but never starved: a reload in this process may wait for it.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto ready = groups_.end();
            auto soonest = std::chrono::steady_clock::time_point::max();
            for (auto it = groups_.begin(); it != groups_.end(); ++it) {
                if (stopping_ || it->second.due || it->second.last + kQuiet <= now) {
                    ready = it;
                    break;
                }
                soonest = std::min(soonest, it->second.last + kQuiet);
            }
            if (ready == groups_.end()) {
                if (stopping_) return;
                if (groups_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, soonest);
                continue;
            }
            auto parts = std::make_unique<std::vector<PendingPart>>(std::move(ready->second.parts));
            writingPath_ = ready->first;
            groups_.erase(ready);
            writing_ = parts.get();
            lock.unlock();
            writePack(*parts);
            lock.lock();
            // Later lookups in this process take the memory its users hold (a lookup that mapped the
            // pack instead would hold the same weights twice), for as long as any user holds it.
            std::erase_if(written_, [](const auto& entry) { return entry.second.expired(); });
            for (const PendingPart& part : *parts) written_[{writingPath_, part.place, part.key}] = part.blob;
            writing_ = nullptr;
            writingPath_.clear();
            parts.reset();
            idle_.notify_all();
        }
    }

    const pid_t process_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::map<std::string, Group> groups_;  // by the pack's path
    std::map<std::tuple<std::string, Place, std::string>, std::weak_ptr<unsigned char>> written_;
    const std::vector<PendingPart>* writing_ = nullptr;
    std::string writingPath_;
    bool stopping_ = false;
    std::thread* thread_ = nullptr;  // not a member object: a forked child must never join or destroy it
};

// Lays the weights out into memory of this process's and has the writer make the part from it. A
// part of 2 MB and more goes on 2 MB pages, aligned so that the system can give them: on ordinary
// pages the layout met a fault for every 4 KB it wrote, and on virtual machines whose page tables the
// host keeps each of them cost more than the layout itself (1.2 GB of fp16 encoder: 11-14 processor
// seconds of preparation on a first start, 4-6 on 2 MB pages, interleaved under the same load).
std::shared_ptr<unsigned char> layOutIntoPart(PendingPart part, const std::function<void(unsigned char*)>& layOut) {
    std::shared_ptr<unsigned char> memory(platform::allocateOnLargePages(part.bytes));
    layOut(memory.get());
    part.sampleHash = sampleHash(memory.get(), part.bytes);
    part.blob = memory;
    if (!EntryWriter::instance().add(part)) writePack({std::move(part)});
    return memory;
}

}  // namespace

LayoutCacheSettings layoutCacheSettings() {
    {
        std::lock_guard guard(settingsMutex);
        if (chosenSettings) return *chosenSettings;
    }
    LayoutCacheSettings settings;
    if (const char* value = std::getenv("SONARIC_COREML_LAYOUT_CACHE"); value && *value) {
        const std::string_view text(value);
        if (text == "0" || text == "off")
            settings.enabled = false;
        else if (text != "1" && text != "on") {
            // Only an absolute folder; anything else turns the cache off rather than guessing a place.
            settings.directory = fs::path(text);
            if (!settings.directory.is_absolute()) settings.enabled = false;
        }
    }
    if (auto bound = sizeSetting("SONARIC_COREML_LAYOUT_CACHE_SIZE")) settings.maximumBytes = *bound;
    return settings;
}

void setLayoutCacheSettings(std::optional<LayoutCacheSettings> settings) {
    std::lock_guard guard(settingsMutex);
    chosenSettings = std::move(settings);
}

void finishLayoutCacheWrites() {
    EntryWriter::instance().wait();
}

void writeGatheredLayouts() noexcept {
    try {
        EntryWriter::instance().hurry({});
    } catch (const std::exception&) {
        // Written once no part has come for a while, as without this.
    }
}

LayoutCacheStatistics layoutCacheStatistics() noexcept {
    try {
        EntryWriter::instance().wait();
        finishLayoutReadIns();
    } catch (const std::exception&) {
    }
    const Counters& c = counters();
    return {c.hits.load(),    c.misses.load(), c.rejected.load(),    c.stored.load(),          c.evicted.load(),
            c.skipped.load(), c.readIn.load(), c.derivedHits.load(), c.derivedRejected.load(), c.derivedStored.load(),
            c.asked.load()};
}

void registerLayoutSource(const void* base, std::size_t bytes, const fs::path& path, std::int64_t modified,
                          const platform::MappedFile* file) {
    if (!base || bytes == 0) return;
    const auto* data = static_cast<const unsigned char*>(base);
    std::string fileKey = "file size " + std::to_string(bytes) + " modified " + std::to_string(modified) + " head " +
                          hex(hashBytes(data, std::min<std::size_t>(bytes, 64 << 10), kP3));
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    const platform::MappedFile* mapping = file && file->data() == base && file->size() == bytes ? file : nullptr;
    Source source{data, bytes, (error ? path : absolute).lexically_normal().string(), std::move(fileKey), {}, mapping};
    const LayoutCacheSettings settings = layoutCacheSettings();
    if (const auto folder = cacheFolder(settings, false)) {
        // Parts of this file that this process laid out and has not written yet (it loaded the model
        // before) are taken from its memory by the lookups; the read-in does not wait for them.
        source.readIn = std::make_shared<ReadIn>(*folder / packName(source.path),
                                                 machineKey() + "\n" + source.fileKey + "\n", settings.maximumBytes,
                                                 largestEntryBytes(bytes, settings.maximumBytes), data, bytes, mapping);
    }
    std::lock_guard guard(sourcesMutex());
    sources().push_back(std::move(source));
}

void unregisterLayoutSource(const void* base) noexcept {
    std::vector<Source> removed;  // unmapped outside the lock, once their read-in (of the mapping) is done
    {
        std::lock_guard guard(sourcesMutex());
        auto& list = sources();
        for (auto it = list.begin(); it != list.end();) {
            if (it->base == base) {
                removed.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Source& source : removed) {
        if (source.readIn) source.readIn->wait();
        // Its products' parts are all laid out: their pack need not wait for more.
        try {
            EntryWriter::instance().hurry(packName(source.path));
        } catch (const std::exception&) {
        }
    }
}

void finishLayoutReadIns() {
    std::vector<std::shared_ptr<ReadIn>> pending;
    {
        std::lock_guard guard(sourcesMutex());
        for (const Source& source : sources())
            if (source.readIn) pending.push_back(source.readIn);
    }
    for (const auto& readIn : pending) readIn->wait();
}

void forgoLayout(const void* source, std::size_t sourceBytes) noexcept {
    std::shared_ptr<ReadIn> readIn;
    std::size_t offset = 0;
    {
        std::lock_guard guard(sourcesMutex());
        if (const Source* s = sourceHolding(source, sourceBytes)) {
            readIn = s->readIn;
            offset = static_cast<std::size_t>(static_cast<const unsigned char*>(source) - s->base);
        }
    }
    if (readIn) readIn->forgo(offset, sourceBytes);
}

std::shared_ptr<unsigned char> layOutThroughCache(const void* source, std::size_t sourceBytes, std::string_view layout,
                                                  std::size_t bytes,
                                                  const std::function<void(unsigned char*)>& layOut) {
    if (layout.empty() || bytes == 0 || sourceBytes == 0) return layOutInMemory(bytes, layOut);
    std::string path, fileKey;
    std::size_t offset = 0;
    std::shared_ptr<ReadIn> readIn;
    // The weight file's mapping and file: they live as long as the source, which the caller holds.
    const unsigned char* base = nullptr;
    const platform::MappedFile* file = nullptr;
    {
        std::lock_guard guard(sourcesMutex());
        if (const Source* s = sourceHolding(source, sourceBytes)) {
            path = s->path;
            fileKey = s->fileKey;
            offset = static_cast<std::size_t>(static_cast<const unsigned char*>(source) - s->base);
            readIn = s->readIn;
            base = s->base;
            file = s->file;
        }
    }
    if (path.empty()) return layOutInMemory(bytes, layOut);
    const LayoutCacheSettings settings = layoutCacheSettings();
    // The folder is made (each of its parents tried) only when a pack is to be written in it.
    auto folder = cacheFolder(settings, false);
    if (!folder) folder = cacheFolder(settings);
    if (!folder) return layOutInMemory(bytes, layOut);
    const fs::path pack = *folder / packName(path);
    const Place place(offset, sourceBytes);
    const ReadIn::Found prefetched = readIn ? readIn->find(offset, sourceBytes) : ReadIn::Found{};
    const std::optional<std::uint64_t>& digest = prefetched.digest;

    const std::string keyStart = machineKey() + "\n" + fileKey + "\n";
    std::string key = keyStart;
    // The samples are read from the weight file where it is registered with one, not through its
    // mapping (a first start has no digest from the read-in).
    const std::uint64_t samples = digest ? *digest : sourceDigest(file, base, offset, sourceBytes);
    key += "matrix at " + std::to_string(offset) + " bytes " + std::to_string(sourceBytes) + " samples " + hex(samples);
    key += "\nlayout ";
    key += layout;
    key += "\nbytes " + std::to_string(bytes) + "\n";
    if (key.size() > kMaxKeyBytes) return layOutInMemory(bytes, layOut);

    // A part read in when the weight file was registered: its contents were checked then, its key is
    // compared now.
    if (prefetched.file && prefetched.key == key && prefetched.bytes == bytes) {
        counters().hits.fetch_add(1, std::memory_order_relaxed);
        readIn->touch();
        auto* blob = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(prefetched.file->data())) +
                     prefetched.blob;
        return std::shared_ptr<unsigned char>(prefetched.file, blob);
    }
    // A part read in for this matrix in another layout (a process with another thread count lays
    // some products out otherwise) is not what this lookup uses: its pages go back now, or the whole
    // pack would stay in memory beside the layouts made anew, twice the weights at the peak.
    if (prefetched.file) prefetched.file->releaseResidentPages(prefetched.blob, prefetched.bytes);
    // Laid out by this process and not yet written (or being written).
    if (auto gathered = EntryWriter::instance().gathered(pack, place, key)) {
        counters().hits.fetch_add(1, std::memory_order_relaxed);
        return gathered;
    }
    // A pack written since the weight file was registered, or a part the read-in did not take.
    bool rejected = false;
    if (auto mapped = mapPart(pack, settings.maximumBytes, place, key, bytes, rejected)) {
        counters().hits.fetch_add(1, std::memory_order_relaxed);
        return mapped;
    }
    counters().misses.fetch_add(1, std::memory_order_relaxed);
    if (rejected) counters().rejected.fetch_add(1, std::memory_order_relaxed);
    if (partStoredBytes(key.size(), bytes) + firstPartOffset(1) > settings.maximumBytes)
        return layOutInMemory(bytes, layOut);
    PendingPart part;
    part.folder = pack.parent_path();
    part.pack = packName(path);
    part.keyStart = keyStart;
    part.place = place;
    part.key = std::move(key);
    part.bytes = bytes;
    part.bound = settings.maximumBytes;
    return layOutIntoPart(std::move(part), layOut);
}

namespace {

// Keys of values computed from constants name every constant the values read; a program with
// thousands of them still fits.
constexpr std::size_t kMaxDerivedKeyBytes = std::size_t{4} << 20;
constexpr std::size_t kDigestChunk = std::size_t{1} << 20;

// The GNU build ID among the notes [p, p + left) of a loaded binary, appended to `id` as hexadecimal
// text; false where there is none.
bool buildIdInNotes(const unsigned char* p, std::size_t left, std::size_t align, std::string& id) {
    while (left >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        std::memcpy(&note, p, sizeof note);
        const std::size_t name = roundUp(note.n_namesz, align), desc = roundUp(note.n_descsz, align);
        if (name > left - sizeof note || desc > left - sizeof note - name) return false;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(p + sizeof note, "GNU", 4) == 0) {
            char text[3];
            for (std::size_t b = 0; b < note.n_descsz; ++b) {
                std::snprintf(text, sizeof text, "%02x", p[sizeof note + name + b]);
                id += text;
            }
            return !id.empty();
        }
        p += sizeof note + name + desc;
        left -= sizeof note + name + desc;
    }
    return false;
}

// The build IDs of the loaded binaries: the linker's hash of each one's contents, so that any change
// to the code that computes the values (or to how it was compiled), in this library or in one it
// calls (the product library, the system's mathematical functions), gives another identity, and the
// same build on the same system the same one. Empty unless the binary holding this code has one.
std::string readBuildIds() {
    struct Search {
        ElfW(Addr) address;
        std::string ids;
        bool own = false;
    } search{reinterpret_cast<ElfW(Addr)>(&readBuildIds), {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) -> int {
            auto& s = *static_cast<Search*>(context);
            bool holdsThisCode = false;
            std::string id;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
                holdsThisCode =
                    holdsThisCode || (ph.p_type == PT_LOAD && s.address >= start && s.address - start < ph.p_memsz);
                if (ph.p_type == PT_NOTE && id.empty())
                    buildIdInNotes(reinterpret_cast<const unsigned char*>(start), ph.p_memsz, ph.p_align == 8 ? 8 : 4,
                                   id);
            }
            s.own = s.own || (holdsThisCode && !id.empty());
            s.ids += std::string(info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(program)") + " " +
                     (id.empty() ? "(none)" : id) + "\n";
            return 0;
        },
        &search);
    return search.own ? search.ids : std::string();
}

// CRC-32C (the Castagnoli polynomial, reflected) of [p, p + n), continuing from `crc`.
std::uint32_t crc32cInSoftware(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (; n > 0; --n, ++p) crc = table[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Three CRC-32Cs side by side, of [p, p + n), [p + n, p + 2n) and [p + 2n, p + 3n) (n a multiple of
// 8): the processor's instruction takes three cycles and can start one a cycle, so three independent
// runs go about three times as fast as one (some 20 GB/s a core).
#if defined(__x86_64__)
__attribute__((target("sse4.2"))) void crc32cThreeInHardware(const unsigned char* p, std::size_t n,
                                                             std::uint32_t (&crc)[3]) {
    std::uint64_t a = crc[0], b = crc[1], c = crc[2];
    for (std::size_t i = 0; i < n; i += 8) {
        a = _mm_crc32_u64(a, load64(p + i));
        b = _mm_crc32_u64(b, load64(p + n + i));
        c = _mm_crc32_u64(c, load64(p + 2 * n + i));
    }
    crc[0] = static_cast<std::uint32_t>(a);
    crc[1] = static_cast<std::uint32_t>(b);
    crc[2] = static_cast<std::uint32_t>(c);
}
#endif

void crc32cThree(const unsigned char* p, std::size_t n, std::uint32_t (&crc)[3]) {
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) {
        crc32cThreeInHardware(p, n, crc);
        return;
    }
#endif
    for (int k = 0; k < 3; ++k) crc[k] = crc32cInSoftware(crc[k], p + static_cast<std::size_t>(k) * n, n);
}

// A digest of every byte: each 1 MB chunk's three thirds (the rest, under 24 bytes, apart) as
// CRC-32Cs, folded together with the length. With `readInFirst`, each chunk's pages are brought in in
// one call before it is read. An encoder's 18 MB of values took 5 ms on the loading thread with the
// multiply-rotate hash above, on all cores no sooner on a busy machine (the threads waited to start).
std::uint64_t wholeDigest(const unsigned char* data, std::size_t bytes, bool readInFirst) {
    std::uint64_t h = combine(kP3, bytes);
    for (std::size_t begin = 0; begin < bytes; begin += kDigestChunk) {
        const std::size_t n = std::min(kDigestChunk, bytes - begin);
        const unsigned char* chunk = data + begin;
        if (readInFirst) readIn(chunk, n);
        const std::size_t third = n / 24 * 8;
        std::uint32_t crc[3] = {~0u, ~0u, ~0u};
        crc32cThree(chunk, third, crc);
        const std::uint32_t rest = crc32cInSoftware(~0u, chunk + 3 * third, n - 3 * third);
        h = combine(combine(h, (std::uint64_t{crc[0]} << 32) | crc[1]), (std::uint64_t{crc[2]} << 32) | rest);
    }
    return h;
}

// The values start on the page after the key, or on the next 2 MB boundary for 2 MB and more, after
// a hole, as a pack's large parts do (see blobOffsetFor()): the file cache then keeps them in 2 MB
// blocks, read in and mapped a 2 MB page-table entry at a time rather than some 4500 pages of 4 KB for
// an encoder's 18 MB.
std::size_t derivedBlobOffset(std::size_t keyBytes, std::size_t bytes) {
    const std::size_t afterKey = roundUp(sizeof(Header) + keyBytes, kPage);
    return bytes >= platform::kLargePageBytes ? roundUp(afterKey, platform::kLargePageBytes) : afterKey;
}

// The kind of a file of one program's: values computed from constants, or a load's hint.
struct EntryKind {
    const char* suffix;
    const char (&magic)[8];
    const char* title;  // in the key, after the machine and the code
    bool counted;       // in the statistics of values computed from constants
};
const EntryKind kDerivedKind{kDerivedSuffix, kDerivedMagic, "values computed from constants\n", true};
const EntryKind kHintKind{kHintSuffix, kHintMagic, "load hint\n", false};

fs::path derivedPath(const fs::path& folder, std::string_view name, const EntryKind& kind) {
    return folder / (hex(hashBytes(name.data(), name.size(), kP4)) + kind.suffix);
}

std::string derivedKey(std::string_view key, const EntryKind& kind) {
    std::string text = machineKey() + "\ncode\n" + codeIdentity() + kind.title;
    text += key;
    return text;
}

}  // namespace

const std::string& codeIdentity() {
    static const std::string identity = readBuildIds();
    return identity;
}

std::string contentDigest(const void* data, std::size_t bytes) {
    return hex(wholeDigest(static_cast<const unsigned char*>(data), data ? bytes : 0, false));
}

std::string constantIdentity(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!p) bytes = 0;
    {
        std::lock_guard guard(sourcesMutex());
        if (const Source* s = sourceHolding(p, bytes)) {
            const auto offset = static_cast<std::size_t>(p - s->base);
            const std::uint64_t digest = sourceDigest(s->file, s->base, offset, bytes);
            return s->fileKey + " at " + std::to_string(offset) + " bytes " + std::to_string(bytes) + " samples " +
                   hex(digest);
        }
    }
    return "bytes " + std::to_string(bytes) + " digest " + hex(wholeDigest(p, bytes, false));
}

namespace {

std::shared_ptr<const unsigned char> mapEntry(std::string_view name, std::string_view key, std::size_t bytes,
                                              const EntryKind& kind) {
    if (bytes == 0 || codeIdentity().empty()) return nullptr;
    const LayoutCacheSettings settings = layoutCacheSettings();
    const auto folder = cacheFolder(settings, false);
    if (!folder) return nullptr;
    const fs::path path = derivedPath(*folder, name, kind);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return nullptr;
    const auto rejected = [&kind] {
        if (kind.counted) counters().derivedRejected.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    };
    const std::string fullKey = derivedKey(key, kind);
    const std::size_t blob = derivedBlobOffset(fullKey.size(), bytes);
    // The exact length the key and the values give: a file cut short or grown is not mapped.
    if (!S_ISREG(info.st_mode) || fullKey.size() > kMaxDerivedKeyBytes || bytes > settings.maximumBytes ||
        static_cast<std::uint64_t>(info.st_size) != std::uint64_t{blob} + bytes)
        return rejected();
    std::shared_ptr<platform::MappedFile> file;
    try {
        file = std::make_shared<platform::MappedFile>(platform::MappedFile::open(path, blob + bytes));
    } catch (...) {
        return rejected();
    }
    if (file->size() != blob + bytes) return rejected();
    std::string head(sizeof(Header) + fullKey.size(), '\0');
    if (file->readAt(0, head.data(), head.size()) != head.size()) return rejected();
    Header stored;
    std::memcpy(&stored, head.data(), sizeof stored);
    const Header expected = makeHeader(fullKey, bytes, stored.sampleHash, blob, kind.magic);
    if (std::memcmp(&stored, &expected, sizeof stored) != 0 || std::string_view(head).substr(sizeof(Header)) != fullKey)
        return rejected();
    const auto* values = reinterpret_cast<const unsigned char*>(file->data()) + blob;
#if defined(MADV_HUGEPAGE)
    if (blob % platform::kLargePageBytes == 0 && bytes >= platform::kLargePageBytes)
        ::madvise(const_cast<unsigned char*>(values), roundUp(bytes, kPage), MADV_HUGEPAGE);
#endif
    if (wholeDigest(values, bytes, true) != stored.sampleHash) {
        file->releaseResidentPages(blob, bytes);
        return rejected();
    }
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    if (kind.counted) counters().derivedHits.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const unsigned char>(std::move(file), values);
}

void storeEntry(std::string_view name, std::string_view key, const unsigned char* data, std::size_t bytes,
                const EntryKind& kind) {
    if (!data || bytes == 0 || codeIdentity().empty()) return;
    const LayoutCacheSettings settings = layoutCacheSettings();
    const auto folder = cacheFolder(settings);
    if (!folder) return;
    const std::string fullKey = derivedKey(key, kind);
    const std::size_t blob = derivedBlobOffset(fullKey.size(), bytes);
    // The blocks it will hold (the bound counts blocks): none for the hole before large values.
    if (fullKey.size() > kMaxDerivedKeyBytes ||
        roundUp(sizeof(Header) + fullKey.size(), kPage) + std::uint64_t{roundUp(bytes, kPage)} > settings.maximumBytes)
        return;
    const fs::path target = derivedPath(*folder, name, kind);
    fs::path temporary;
    const int fd = createTemporary(*folder, target.filename().string(), temporary);
    if (fd < 0) return;
    std::string head(roundUp(sizeof(Header) + fullKey.size(), kPage), '\0');
    const Header header = makeHeader(fullKey, bytes, wholeDigest(data, bytes, false), blob, kind.magic);
    std::memcpy(head.data(), &header, sizeof header);
    std::memcpy(head.data() + sizeof header, fullKey.data(), fullKey.size());
    const bool written = writeAllAt(fd, reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0) &&
                         writeAllAt(fd, data, bytes, blob);
    if (const auto stored = placeEntry(fd, written, temporary, target)) {
        if (kind.counted) counters().derivedStored.fetch_add(1, std::memory_order_relaxed);
        keepWithinBound(*folder, settings.maximumBytes, target.filename().string(), *stored);
    }
}

}  // namespace

std::shared_ptr<const unsigned char> mapDerivedValues(std::string_view name, std::string_view key, std::size_t bytes) {
    return mapEntry(name, key, bytes, kDerivedKind);
}

void storeDerivedValues(std::string_view name, std::string_view key, const unsigned char* data, std::size_t bytes) {
    storeEntry(name, key, data, bytes, kDerivedKind);
}

bool readLoadHint(std::string_view name, std::string_view key, void* data, std::size_t bytes) {
    if (bytes > kMaxLoadHintBytes) return false;
    const auto mapped = mapEntry(name, key, bytes, kHintKind);
    if (mapped) std::memcpy(data, mapped.get(), bytes);
    return mapped != nullptr;
}

void storeLoadHint(std::string_view name, std::string_view key, const void* data, std::size_t bytes) {
    if (bytes <= kMaxLoadHintBytes) storeEntry(name, key, static_cast<const unsigned char*>(data), bytes, kHintKind);
}

}  // namespace coreml::compute
