#include "Platform/CoreML/Compute/LayoutCache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dnnl.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Executor/OpContext.hpp"
#include "Platform/CoreML/Executor/Scratch.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/MappedFile.hpp"

#ifndef SONARIC_LIBRARY_VERSION
#define SONARIC_LIBRARY_VERSION "unknown"
#endif

namespace coreml::compute {

namespace {

namespace fs = std::filesystem;

// Raised whenever the bytes a layout writes, or where an entry keeps them, change for the same
// description.
constexpr std::uint32_t kFormatVersion = 3;
constexpr char kMagic[8] = {'S', 'N', 'R', 'C', 'L', 'A', 'Y', 'T'};
constexpr std::size_t kPage = 4096;
constexpr std::size_t kMaxKeyBytes = 64 << 10;
constexpr const char* kEntrySuffix = ".layout";
constexpr const char* kTemporarySuffix = ".tmp";
// Temporary files older than this were left by a writer that died; they are removed.
constexpr std::time_t kStaleTemporarySeconds = 3600;

// An entry's laid-out bytes of 2 MB and more start 2 MB into its file, so that the system's file
// cache keeps them in 2 MB blocks of their own and maps them with one page-table entry per 2 MB, as
// a process's laid-out memory is. Right after the key, a file's first 2 MB held the header's page and
// the start of the laid-out bytes, written apart: the file cache built that block from small ones,
// mapped 4 KB at a time, and that was the whole of the many entries of exactly 2 MB (0.7 GB of a
// 1.2 GB encoder's entries were mapped 2 MB at a time, all of them now). The gap between the key and
// the laid-out bytes is a hole of the file, never written: it takes no space on disk, and the size
// bound counts the blocks a file holds, not its length. Smaller ones cannot fill a 2 MB block
// whatever their place, and keep the next page after the key.
constexpr std::size_t kLargePage = exec::kHugePageBytes;

// The entry's first bytes; the key text follows, then the laid-out bytes (see blobOffsetFor()), which
// end the file.
struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t keyBytes;
    std::uint64_t blobOffset;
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
std::uint64_t sourceDigest(const unsigned char* source, std::size_t bytes) {
    constexpr std::size_t kSpan = 4096;
    if (bytes <= 3 * kSpan) return hashBytes(source, bytes, kP4);
    std::uint64_t h = hashBytes(source, kSpan, kP4);
    h = combine(h, hashBytes(source + (bytes - kSpan) / 2, kSpan, kP4));
    return combine(h, hashBytes(source + bytes - kSpan, kSpan, kP4));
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
};
Counters& counters() {
    static auto* c = new Counters;
    return *c;
}

// ---- the registered weight files

// The entries of a weight file read in when it is registered (defined below).
class ReadIn;

struct Source {
    const unsigned char* base;
    std::size_t bytes;
    std::string path;
    std::string fileKey;
    std::shared_ptr<ReadIn> readIn;  // null without a cache folder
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

// What a file takes on disk: the blocks it holds, not its length, which counts the hole before a large
// entry's laid-out bytes (up to 2 MB an entry, half the bound again over a few thousand entries).
std::uint64_t storedBytes(const struct stat& info) {
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Removes the least recently used entries (by modification time, which a hit refreshes) until the
// blocks the folder's entries hold (storedBytes(), `added` for the one just written) fit within
// `bound`, never the one named `keep`; temporary files of dead writers go too. The sum is kept
// between calls and refreshed from the folder once it would pass the bound, so a load of many
// entries does not list the folder for each.
void keepWithinBound(const fs::path& folder, std::uint64_t bound, const std::string& keep, std::uint64_t added) {
    // A replaced entry of the same name is counted twice until the next listing: that only makes
    // the listing come sooner.
    // Never destroyed: the writer of entries may still call this while the process's statics go.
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
            const bool entry = name.ends_with(kEntrySuffix) && name[0] != '.';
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

// The header and key of an entry, to the end of their last page.
std::size_t headBytesFor(std::size_t keyBytes) {
    return (sizeof(Header) + keyBytes + kPage - 1) / kPage * kPage;
}
static_assert(sizeof(Header) + kMaxKeyBytes + kPage <= kLargePage);

// Where an entry's laid-out bytes start in its file: 2 MB in for 2 MB and more, else the page after
// the key. Worked out from the key's and the laid-out part's lengths whenever an entry is read: the
// offset a header holds is only compared with it, never followed.
std::size_t blobOffsetFor(std::size_t keyBytes, std::size_t blobBytes) {
    return blobBytes >= kLargePage ? kLargePage : headBytesFor(keyBytes);
}

// The blocks an entry of a key and a laid-out part this long holds on disk (its hole holds none).
std::uint64_t entryStoredBytes(std::size_t keyBytes, std::size_t blobBytes) {
    return headBytesFor(keyBytes) + std::uint64_t{blobBytes};
}

// The fewest blocks an entry file `fileBytes` long can hold: all of it, unless it is long enough to
// have its laid-out bytes 2 MB in, when at most the hole before them (all of 2 MB but a page) is none.
std::uint64_t leastStoredBytes(std::uint64_t fileBytes) {
    return fileBytes >= 2 * kLargePage ? fileBytes - kLargePage + kPage : fileBytes;
}

Header makeHeader(std::string_view key, std::size_t bytes, std::uint64_t contents) {
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kFormatVersion;
    h.keyBytes = static_cast<std::uint32_t>(key.size());
    h.blobOffset = blobOffsetFor(key.size(), bytes);
    h.blobBytes = bytes;
    h.sampleHash = contents;
    h.keyHash = hashBytes(key.data(), key.size(), kP1);
    h.headerHash = hashBytes(&h, offsetof(Header, headerHash), kP2);
    return h;
}

// Whether the mapped entry [base, base + size) holds the laid-out form, `bytes` long, that `key`
// describes: its header (the laid-out part's offset too), its key text and its size all match, and
// (with `checkContents`) the sampled contents too.
bool entryMatches(const unsigned char* base, std::size_t size, std::string_view key, std::size_t bytes,
                  bool checkContents) {
    const std::size_t offset = blobOffsetFor(key.size(), bytes);
    if (bytes > size || size - bytes != offset) return false;
    Header stored;
    std::memcpy(&stored, base, sizeof stored);
    const Header expected = makeHeader(key, bytes, stored.sampleHash);
    return std::memcmp(&stored, &expected, sizeof stored) == 0 &&
           std::memcmp(base + sizeof(Header), key.data(), key.size()) == 0 &&
           (!checkContents || sampleHash(base + offset, bytes) == stored.sampleHash);
}

// The regular file at `path` mapped whole, when it is exactly `size` bytes long (with `size` 0: any
// length whose entry would hold at most `largest` bytes on disk, see leastStoredBytes()); empty
// otherwise. Sizes come first, before anything is mapped.
platform::MappedFile mapRegularFile(const fs::path& path, std::size_t size, bool& existed,
                                    std::uint64_t largest = 0) {
    struct stat info {};
    existed = ::lstat(path.c_str(), &info) == 0;
    if (!existed || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(sizeof(Header)) ||
        (size != 0 && static_cast<std::uint64_t>(info.st_size) != size) ||
        (size == 0 && leastStoredBytes(static_cast<std::uint64_t>(info.st_size)) > largest))
        return {};
    try {
        platform::MappedFile file = platform::MappedFile::open(path, static_cast<std::size_t>(info.st_size));
        if (file.size() == static_cast<std::size_t>(info.st_size)) return file;
    } catch (...) {
    }
    return {};
}

// The laid-out bytes of a checked entry: a hit makes it the most recently used (the bound removes the
// least recently used first).
std::shared_ptr<unsigned char> useEntry(const fs::path& path, std::shared_ptr<platform::MappedFile> file,
                                        std::size_t keyBytes, std::size_t bytes) {
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    auto* blob = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(file->data())) +
                 blobOffsetFor(keyBytes, bytes);
    return std::shared_ptr<unsigned char>(std::move(file), blob);
}

// Asks for the laid-out bytes [data, data + bytes) of a mapped entry, when they start 2 MB in, to be
// read from disk in 2 MB blocks where the system can: an entry no longer in the system's file cache
// otherwise comes back in small blocks, which are mapped 4 KB at a time (a 1.2 GB encoder's entries
// read back after being dropped from the file cache, on a busy machine: 0.07 GB of them mapped 2 MB
// at a time, 0.2-0.25 GB with this; all of them while the written entries stay cached). Only the
// laid-out bytes: the hole before them would be read in as 2 MB of zeros.
void adviseLargePages(const unsigned char* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    if (bytes < kLargePage || reinterpret_cast<std::uintptr_t>(data) % kPage != 0) return;
    ::madvise(const_cast<unsigned char*>(data), (bytes + kPage - 1) / kPage * kPage, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The laid-out bytes of the entry at `path` when it is a regular file whose header, key, size and
// sampled contents all match; null otherwise (`existed` tells whether something was there).
std::shared_ptr<unsigned char> mapEntry(const fs::path& path, std::string_view key, std::size_t bytes, bool& existed) {
    platform::MappedFile file = mapRegularFile(path, blobOffsetFor(key.size(), bytes) + bytes, existed);
    if (!file.empty())
        adviseLargePages(reinterpret_cast<const unsigned char*>(file.data()) + blobOffsetFor(key.size(), bytes), bytes);
    if (file.empty() ||
        !entryMatches(reinterpret_cast<const unsigned char*>(file.data()), file.size(), key, bytes, true))
        return nullptr;
    return useEntry(path, std::make_shared<platform::MappedFile>(std::move(file)), key.size(), bytes);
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

// The file name of the entry for the matrix at `place` of the weight file at `path`: the hash of the
// file's path first, so that a load finds its weight file's entries by name alone.
std::string entryPrefix(const std::string& path) {
    return hex(hashBytes(path.data(), path.size(), kP5));
}
std::string entryName(const std::string& path, std::size_t offset, std::size_t sourceBytes) {
    const std::string place = path + "\n" + std::to_string(offset) + "\n" + std::to_string(sourceBytes);
    return entryPrefix(path) + hex(hashBytes(place.data(), place.size(), kP1)) + kEntrySuffix;
}

// The most an entry of a matrix of a weight file `weightBytes` long can hold on disk: its layout widens
// half precision to single (twice the bytes) and pads each matrix to the product library's blocks,
// which adds up to a few hundred KB to a small matrix but little to a large one; the key goes before
// it (the hole before a large one holds nothing).
// Checked before an entry is read in when its weight file is registered, so that a damaged entry with a
// consistent header and an oversized blob is never read in (its lookup needs the exact size it
// implies, and rewrites it). An intact entry past it (a pathological padding) is still found and
// checked by its lookup; only the early read-in is skipped.
std::uint64_t largestEntryBytes(std::uint64_t weightBytes, std::uint64_t bound) {
    const std::uint64_t layout =
        std::min<std::uint64_t>(weightBytes, std::uint64_t{1} << 56) * 4 + (std::uint64_t{16} << 20);
    return std::min(bound, headBytesFor(kMaxKeyBytes) + layout);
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
    if (bytesError != std::errc() || bytes == 0 || offset > fileBytes || bytes > fileBytes - offset) return std::nullopt;
    return std::make_pair(offset, bytes);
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

// The entries of a weight file being registered (their names start with `prefix`, their keys with
// `keyStart`), each checked as a lookup checks it and read in, on threads of their own while the load
// goes on (building the program, preparing its nodes, running the first prediction): a second start
// then finds every product's layout ready instead of mapping, checking and faulting in one entry
// after another as the first prediction reaches each product.
// First every entry's header and key are read and the digest of the matrix it names worked out from
// the weight file [weights, weights + fileBytes) (a lookup then reads none of the matrix's pages, which
// would otherwise be faulted in and given back one matrix after another on the first prediction's
// thread); once the weight file's pages the digests brought in are given back (else they would stay
// beside every entry read in, up to a 2 MB page of the file per sample), the contents are checked and
// read in, in the order of the matrices in the weight file, which is the order the program meets them.
// A lookup waits for the listing and then only for its own entry, and checks and reads that one in
// itself when no thread has begun it: the first products run while the later entries are still being
// read in, instead of after all of them. What does not match is left alone (the lookup meets it
// again, and rewrites it); what is longer than `largest` is not even opened.
class ReadIn {
public:
    // What the read-in found for a lookup: the entry's mapping, checked and read in (null: none that
    // checks), and the digest of the matrix when an entry named it.
    struct Found {
        std::shared_ptr<platform::MappedFile> file;
        std::optional<std::uint64_t> digest;
    };

    ReadIn(fs::path folder, std::string prefix, std::string keyStart, std::uint64_t largest,
           const unsigned char* weights, std::size_t fileBytes)
        : folder_(std::move(folder)),
          prefix_(std::move(prefix)),
          keyStart_(std::move(keyStart)),
          largest_(largest),
          weights_(weights),
          fileBytes_(fileBytes) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();  // no thread to be had: read in now
        }
    }
    ~ReadIn() { wait(); }
    ReadIn(const ReadIn&) = delete;
    ReadIn& operator=(const ReadIn&) = delete;

    // The entry at `path` for the matrix [offset, offset + bytes) of the weight file.
    Found find(const std::string& path, std::size_t offset, std::size_t bytes) {
        {
            std::unique_lock lock(mutex_);
            listedChanged_.wait(lock, [&] { return listed_; });
        }
        Found found;
        if (auto it = digests_.find({offset, bytes}); it != digests_.end()) found.digest = it->second;
        if (auto it = index_.find(path); it != index_.end()) {
            settle(it->second, true);
            found.file = files_[it->second];
        }
        return found;
    }

    // Until every entry is read in, and the weight file's mapping no longer read.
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
            // Nothing listed: each lookup maps and checks its entry itself.
            index_.clear();
            digests_.clear();
            files_.clear();
            order_.clear();
        }
        {
            std::lock_guard guard(mutex_);
            listed_ = true;
        }
        listedChanged_.notify_all();
        try {
            onAllCores(order_.size(), [&](std::size_t k) { settle(order_[k], false); });
        } catch (...) {
            // What is left is checked by the lookups themselves.
        }
    }

    // The folder's entries of the weight file, their headers and keys checked, and the digests of the
    // matrices they name; published at once, so that nothing here changes afterwards but each entry's
    // own settling.
    void list() {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder_.c_str())) {
            while (const dirent* item = ::readdir(dir)) {
                const std::string name = item->d_name;
                if (name.starts_with(prefix_) && name.ends_with(kEntrySuffix)) names.push_back(name);
            }
            ::closedir(dir);
        }
        if (names.empty()) return;
        std::vector<std::shared_ptr<platform::MappedFile>> files(names.size());
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> matrices(names.size());
        std::vector<std::uint64_t> digests(names.size());
        onAllCores(names.size(), [&](std::size_t i) {
            bool existed = false;
            platform::MappedFile file = mapRegularFile(folder_ / names[i], 0, existed, largest_);
            if (file.empty()) {
                if (existed) counters().skipped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            const auto* base = reinterpret_cast<const unsigned char*>(file.data());
            Header stored;
            std::memcpy(&stored, base, sizeof stored);
            // The stored lengths are only trusted once the header they are part of matches the key, and
            // the offset it holds never is (entryMatches() works it out from them).
            if (stored.keyBytes > kMaxKeyBytes || sizeof(Header) + stored.keyBytes > file.size() ||
                stored.blobBytes > file.size())
                return;
            const std::string_view key(reinterpret_cast<const char*>(base + sizeof(Header)), stored.keyBytes);
            if (!key.starts_with(keyStart_) ||
                !entryMatches(base, file.size(), key, static_cast<std::size_t>(stored.blobBytes), false))
                return;
            matrices[i] = keyMatrix(key, fileBytes_);
            if (matrices[i]) digests[i] = sourceDigest(weights_ + matrices[i]->first, matrices[i]->second);
            files[i] = std::make_shared<platform::MappedFile>(std::move(file));
        });
        releaseMappedPages(weights_, fileBytes_);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (files[i]) order.push_back(i);
        // Entries that name no matrix of the file (which no lookup finds by its digest) come last.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::size_t noMatrix = std::numeric_limits<std::size_t>::max();
            return (matrices[a] ? matrices[a]->first : noMatrix) < (matrices[b] ? matrices[b]->first : noMatrix);
        });
        std::unordered_map<std::string, std::size_t> index;
        std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> digestsByMatrix;
        for (std::size_t i : order) {
            index.emplace((folder_ / names[i]).string(), i);
            if (matrices[i]) digestsByMatrix.emplace(*matrices[i], digests[i]);
        }
        auto progress = std::make_unique<std::atomic<std::uint8_t>[]>(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) progress[i].store(kPending, std::memory_order_relaxed);
        files_ = std::move(files);
        order_ = std::move(order);
        index_ = std::move(index);
        digests_ = std::move(digestsByMatrix);
        progress_ = std::move(progress);
    }

    // Checks and reads in entry `i` unless another thread has begun it; with `await`, waits for that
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

    // An entry whose sampled contents differ from its header's checksum is dropped (its lookup maps it
    // again, finds the same, and rewrites it).
    void checkAndReadIn(std::size_t i) noexcept {
        const auto* base = reinterpret_cast<const unsigned char*>(files_[i]->data());
        Header stored;
        std::memcpy(&stored, base, sizeof stored);
        const auto bytes = static_cast<std::size_t>(stored.blobBytes);
        const std::size_t offset = blobOffsetFor(stored.keyBytes, bytes);
        adviseLargePages(base + offset, bytes);
        if (sampleHash(base + offset, bytes) != stored.sampleHash) {
            files_[i].reset();
            return;
        }
        readIn(base + offset, bytes);
        counters().readIn.fetch_add(bytes, std::memory_order_relaxed);
    }

    const fs::path folder_;
    const std::string prefix_, keyStart_;
    const std::uint64_t largest_;
    const unsigned char* const weights_;
    const std::size_t fileBytes_;

    std::mutex mutex_;
    std::condition_variable listedChanged_;
    bool listed_ = false;
    // Set once before `listed_`, then only read (but for each entry's file, by the thread that settles it).
    std::vector<std::shared_ptr<platform::MappedFile>> files_;
    std::vector<std::size_t> order_;  // the entries that checked so far, in the order they are read in
    std::unordered_map<std::string, std::size_t> index_;  // by path
    std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> digests_;  // by the matrix's offset and length
    std::unique_ptr<std::atomic<std::uint8_t>[]> progress_;  // per entry

    std::thread thread_;
    std::once_flag joined_;
};

std::shared_ptr<unsigned char> layOutInMemory(std::size_t bytes, const std::function<void(unsigned char*)>& layOut) {
    // Laid-out weights stay for the model's life: on 2 MB pages only where rounding up to whole pages
    // adds little. A 48-column panel layout of a 1024-wide matrix (4.3 MB) would hold 6 MB, and across
    // an encoder's matrices that came to a fifth of its weights on top of them.
    const std::size_t onHugePages = (bytes + exec::kHugePageBytes - 1) / exec::kHugePageBytes * exec::kHugePageBytes;
    exec::AlignedMemory memory =
        onHugePages - bytes <= bytes / 16 ? exec::allocateAligned(bytes) : exec::allocateOnSmallPages(bytes);
    layOut(memory.get());
    return std::shared_ptr<unsigned char>(memory.release(), exec::FreeDeleter());
}

// ---- entries written in the background

// A laid-out form to be written as an entry: the header and key (padded to the end of their page),
// then the laid-out bytes at `blobOffset`, which the products use meanwhile.
struct PendingEntry {
    fs::path folder;
    std::string name;
    std::string head;
    std::shared_ptr<unsigned char> blob;
    std::size_t blobOffset = 0;
    std::size_t bytes = 0;
    std::uint64_t bound = 0;
};

bool writeAllAt(int fd, const unsigned char* data, std::size_t bytes, std::size_t offset) {
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, data, std::min<std::size_t>(bytes, std::size_t{1} << 30),
                                   static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the entry to a temporary file of its folder (owner-only) and renames the complete file into
// place, so that a reader sees a complete entry or none; writers of the same entry at once leave one
// of theirs. Only a regular file (or nothing) is replaced; whatever else sits at the entry's name stays.
void writeEntry(const PendingEntry& entry) {
    static std::atomic<std::uint64_t> serial{0};
    const fs::path temporary = entry.folder / ("." + entry.name + "." + std::to_string(::getpid()) + "." +
                                               std::to_string(serial.fetch_add(1)) + kTemporarySuffix);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The laid-out bytes written at their offset leave any gap after the key a hole.
    bool written = writeAllAt(fd, reinterpret_cast<const unsigned char*>(entry.head.data()), entry.head.size(), 0) &&
                   writeAllAt(fd, entry.blob.get(), entry.bytes, entry.blobOffset);
    struct stat onDisk {};
    written = written && ::fstat(fd, &onDisk) == 0;
    written = ::close(fd) == 0 && written;
    const fs::path target = entry.folder / entry.name;
    struct stat info {};
    const bool placeable = ::lstat(target.c_str(), &info) != 0 ? errno == ENOENT : S_ISREG(info.st_mode);
    if (written && placeable && ::rename(temporary.c_str(), target.c_str()) == 0) {
        counters().stored.fetch_add(1, std::memory_order_relaxed);
        keepWithinBound(entry.folder, entry.bound, entry.name, storedBytes(onDisk));
        return;
    }
    ::unlink(temporary.c_str());
}

// One thread of the process writes new entries, so that a first start's products run on their
// laid-out weights at once instead of waiting for the file system: laying out into the pages of a
// file mapping costs a fault, a page of the file's cache and the file system's bookkeeping for every
// 4 KB, on the cores the first prediction needs. Queued entries are finished before the process's
// statics go (a process ended without them leaves at most a temporary file, removed later).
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

    // False when the entry cannot be queued (no thread can be started, the process is ending, or
    // this is a child process forked from the one that started the thread): the caller writes it.
    bool add(PendingEntry entry) {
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
        queue_.push_back(std::move(entry));
        wake_.notify_all();
        return true;
    }

    // Waits until no entry in `folder` whose name starts with `prefix` (no entry at all, with an empty
    // prefix) is queued or being written.
    void wait(const fs::path& folder = {}, const std::string& prefix = {}) {
        if (!ownProcess()) return;
        std::unique_lock lock(mutex_);
        auto same = [&](const PendingEntry& e) {
            return prefix.empty() || (e.folder == folder && e.name.starts_with(prefix));
        };
        idle_.wait(lock, [&] {
            return std::none_of(queue_.begin(), queue_.end(), same) && !(writing_ && same(*writing_));
        });
    }

private:
    EntryWriter() = default;
    bool ownProcess() const noexcept { return ::getpid() == process_; }

    void run() {
        // Behind the predictions on busy cores (the entries are for later processes; this one's first
        // results come first), but never starved: a lookup or a reload in this process may wait for it.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto entry = std::make_unique<PendingEntry>(std::move(queue_.front()));
            queue_.pop_front();
            writing_ = entry.get();
            lock.unlock();
            writeEntry(*entry);
            lock.lock();
            writing_ = nullptr;
            entry.reset();
            idle_.notify_all();
        }
    }

    const pid_t process_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<PendingEntry> queue_;
    const PendingEntry* writing_ = nullptr;
    bool stopping_ = false;
    std::thread* thread_ = nullptr;  // not a member object: a forked child must never join or destroy it
};

// Lays the weights out into memory of this process's and has the writer make the entry from it. The
// memory is ordinary pages, not the 2 MB pages of large blocks elsewhere: clearing fresh 2 MB pages for
// every layout took more processor time than the layout itself on a first start (1.2 GB of fp16
// encoder: first start 1.7-1.8 steady windows of processor time instead of 2.0-2.3, interleaved
// under the same load), and the later starts map the entries in ordinary pages anyway.
std::shared_ptr<unsigned char> layOutIntoEntry(const fs::path& folder, const std::string& name, std::string_view key,
                                               std::size_t bytes, std::uint64_t bound,
                                               const std::function<void(unsigned char*)>& layOut) {
    const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    void* mapped = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    std::shared_ptr<unsigned char> memory(static_cast<unsigned char*>(mapped),
                                          [rounded](unsigned char* p) { ::munmap(p, rounded); });
    layOut(memory.get());
    PendingEntry entry;
    entry.folder = folder;
    entry.name = name;
    entry.head.assign(headBytesFor(key.size()), '\0');
    const Header header = makeHeader(key, bytes, sampleHash(memory.get(), bytes));
    std::memcpy(entry.head.data(), &header, sizeof header);
    std::memcpy(entry.head.data() + sizeof header, key.data(), key.size());
    entry.blob = memory;
    entry.blobOffset = blobOffsetFor(key.size(), bytes);
    entry.bytes = bytes;
    entry.bound = bound;
    if (!EntryWriter::instance().add(entry)) writeEntry(entry);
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
    if (auto bound = exec::sizeSetting("SONARIC_COREML_LAYOUT_CACHE_SIZE")) settings.maximumBytes = *bound;
    return settings;
}

void setLayoutCacheSettings(std::optional<LayoutCacheSettings> settings) {
    std::lock_guard guard(settingsMutex);
    chosenSettings = std::move(settings);
}

void finishLayoutCacheWrites() {
    EntryWriter::instance().wait();
}

LayoutCacheStatistics layoutCacheStatistics() noexcept {
    EntryWriter::instance().wait();
    try {
        finishLayoutReadIns();
    } catch (const std::bad_alloc&) {
    }
    const Counters& c = counters();
    return {c.hits.load(),    c.misses.load(),  c.rejected.load(), c.stored.load(),
            c.evicted.load(), c.skipped.load(), c.readIn.load()};
}

void registerLayoutSource(const void* base, std::size_t bytes, const fs::path& path, std::int64_t modified) {
    if (!base || bytes == 0) return;
    const auto* data = static_cast<const unsigned char*>(base);
    std::string fileKey = "file size " + std::to_string(bytes) + " modified " + std::to_string(modified) + " head " +
                          hex(hashBytes(data, std::min<std::size_t>(bytes, 64 << 10), kP3));
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    Source source{data, bytes, (error ? path : absolute).lexically_normal().string(), std::move(fileKey), {}};
    noteReadOnlyFileMapping(base, bytes);
    const LayoutCacheSettings settings = layoutCacheSettings();
    if (const auto folder = cacheFolder(settings, false)) {
        // Entries of this file that this process is still writing (it loaded the model before) are
        // found once written.
        const std::string prefix = entryPrefix(source.path);
        EntryWriter::instance().wait(*folder, prefix);
        source.readIn = std::make_shared<ReadIn>(*folder, prefix, machineKey() + "\n" + source.fileKey + "\n",
                                                 largestEntryBytes(bytes, settings.maximumBytes), data, bytes);
    }
    std::lock_guard guard(sourcesMutex());
    sources().push_back(std::move(source));
}

void unregisterLayoutSource(const void* base) noexcept {
    forgetReadOnlyFileMapping(base);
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
    for (Source& source : removed)
        if (source.readIn) source.readIn->wait();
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

std::shared_ptr<unsigned char> layOutThroughCache(const void* source, std::size_t sourceBytes, std::string_view layout,
                                                  std::size_t bytes,
                                                  const std::function<void(unsigned char*)>& layOut) {
    if (layout.empty() || bytes == 0 || sourceBytes == 0) return layOutInMemory(bytes, layOut);
    std::string path, fileKey;
    std::size_t offset = 0;
    std::shared_ptr<ReadIn> readIn;
    {
        const auto* p = static_cast<const unsigned char*>(source);
        std::lock_guard guard(sourcesMutex());
        for (const Source& s : sources())
            if (p >= s.base && sourceBytes <= s.bytes &&
                static_cast<std::size_t>(p - s.base) <= s.bytes - sourceBytes) {
                path = s.path;
                fileKey = s.fileKey;
                offset = static_cast<std::size_t>(p - s.base);
                readIn = s.readIn;
                break;
            }
    }
    if (path.empty()) return layOutInMemory(bytes, layOut);
    const LayoutCacheSettings settings = layoutCacheSettings();
    const auto folder = cacheFolder(settings);
    if (!folder) return layOutInMemory(bytes, layOut);

    const std::string name = entryName(path, offset, sourceBytes);
    const fs::path entry = *folder / name;
    // An entry this process is still writing is met once written.
    EntryWriter::instance().wait(*folder, name);
    const ReadIn::Found prefetched = readIn ? readIn->find(entry.string(), offset, sourceBytes) : ReadIn::Found{};
    const std::optional<std::uint64_t>& digest = prefetched.digest;

    std::string key = machineKey();
    key += "\n" + fileKey;
    key += "\nmatrix at " + std::to_string(offset) + " bytes " + std::to_string(sourceBytes) + " samples " +
           hex(digest ? *digest : sourceDigest(static_cast<const unsigned char*>(source), sourceBytes));
    key += "\nlayout ";
    key += layout;
    key += "\nbytes " + std::to_string(bytes) + "\n";
    if (key.size() > kMaxKeyBytes) return layOutInMemory(bytes, layOut);

    // An entry read in when the weight file was registered: its contents were checked then, its key
    // is compared now.
    if (prefetched.file && entryMatches(reinterpret_cast<const unsigned char*>(prefetched.file->data()),
                                        prefetched.file->size(), key, bytes, false)) {
        counters().hits.fetch_add(1, std::memory_order_relaxed);
        return useEntry(entry, prefetched.file, key.size(), bytes);
    }

    bool existed = false;
    if (auto mapped = mapEntry(entry, key, bytes, existed)) {
        counters().hits.fetch_add(1, std::memory_order_relaxed);
        return mapped;
    }
    counters().misses.fetch_add(1, std::memory_order_relaxed);
    if (existed) counters().rejected.fetch_add(1, std::memory_order_relaxed);
    if (entryStoredBytes(key.size(), bytes) > settings.maximumBytes) return layOutInMemory(bytes, layOut);
    return layOutIntoEntry(*folder, name, key, bytes, settings.maximumBytes, layOut);
}

}  // namespace coreml::compute
