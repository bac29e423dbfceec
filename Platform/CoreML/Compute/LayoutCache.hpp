#pragma once
// A cache of laid-out weights between processes.
//
// Laying a large model's weights out for the product library is most of its first prediction: fresh
// memory to fault in and every weight read, reordered and written. The laid-out bytes depend only on
// the weights, the layout the library asks for and the code that writes it, so they are kept in files
// of the user's cache folder (never inside the bundle) and mapped read-only by later processes, which
// then start at once and share the pages through the system's file cache.
//
// An entry is one weight matrix of a weight file that is mapped (products over weights converted in
// memory are not cached). Its name comes from the weight file's path and the matrix's place in it
// (the path's part first: registering a weight file finds its entries by name, checks them as a
// lookup would and reads them in on all cores, so that a second start does not meet them one by one);
// its header holds the whole key, compared byte for byte before anything is used: the weight file's
// size, modification time and a digest of its first 64 KB, a digest of samples of the matrix, the
// processor's features, the library's and oneDNN's versions, and the layout (its kind and each
// part's oneDNN descriptor, as the caller describes it). Laid-out bytes of 2 MB and more start 2 MB
// into their file, after a hole, so that they map on 2 MB pages. A key that differs, a header that
// does not check, a size or a place of the laid-out bytes other than the ones the key implies, a
// sample of the contents whose checksum differs, or anything but a regular file is ignored and the
// layout is done again (and rewritten, where the entry is a regular file). Entries are written by a
// thread of their own while the products already use the laid-out memory, to a temporary file of
// their folder (owner-only), and renamed into place, so a reader sees a complete entry or none;
// writers of the same entry at once leave one of theirs.
// A lookup in this process of an entry still being written waits for it; the writes queued are
// finished before the process's statics are destroyed.
//
// Settings (read at each layout unless set with setLayoutCacheSettings):
//   SONARIC_COREML_LAYOUT_CACHE       "0" or "off": no cache; an absolute path: the cache's folder;
//                                     otherwise $XDG_CACHE_HOME/sonaric/coreml-layouts (or
//                                     $HOME/.cache/...; with no usable home, no cache)
//   SONARIC_COREML_LAYOUT_CACHE_SIZE  the bound on the disk space of the folder's entries (K, M or G
//                                     suffix; 4G by default): past it the least recently used entries
//                                     are removed

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace coreml::compute {

struct LayoutCacheSettings {
    bool enabled = true;
    // Empty: the default folder under the user's cache folder.
    std::filesystem::path directory;
    std::uint64_t maximumBytes = std::uint64_t{4} << 30;
};

// The settings in force (see above).
LayoutCacheSettings layoutCacheSettings();
// Settings that replace the environment's for the rest of the process; nullopt goes back to it.
void setLayoutCacheSettings(std::optional<LayoutCacheSettings> settings);

// What the cache did in this process, for tests and benchmarks, once the entries it is writing are
// written.
struct LayoutCacheStatistics {
    std::uint64_t hits = 0;      // entries mapped instead of laid out
    std::uint64_t misses = 0;    // layouts done with the cache on (no entry, or one not used)
    std::uint64_t rejected = 0;  // of those, entries that were there but did not match or check
    std::uint64_t stored = 0;    // entries written
    std::uint64_t evicted = 0;   // entries removed to keep within the bound
    // Of a weight file's entries met when it was registered: those too large for the cache's bound or
    // for what its weights can lay out to (never read), and the laid-out bytes read in of the others.
    std::uint64_t skipped = 0;
    std::uint64_t readInBytes = 0;
};
LayoutCacheStatistics layoutCacheStatistics() noexcept;

// Waits until the entries this process laid out are written (or given up).
void finishLayoutCacheWrites();

// The weight files whose matrices may be cached: [base, base + bytes) is the read-only mapping of the
// file at `path` (modified at `modified`, in ns), registered while the mapping lives. Registering
// starts reading in the file's entries that check, on threads of their own, while the caller goes
// on (their memory stays mapped until the file is unregistered), in the order of their matrices in
// the file; a lookup of one of the file's matrices waits for the entries to be listed and then only
// for its own entry (checking and reading it in itself when the read-in has not begun it), and
// finishLayoutReadIns() and unregistering wait for all of it.
void registerLayoutSource(const void* base, std::size_t bytes, const std::filesystem::path& path,
                          std::int64_t modified);
void unregisterLayoutSource(const void* base) noexcept;
// Waits until the entries of every weight file registered so far are read in (a load calls it before
// it returns, so that no thread of its outlives it, unless its nodes are prepared beside its first
// predictions, which wait for the read-in where they need it).
void finishLayoutReadIns();

// The laid-out form, `bytes` long, of the weights in [source, source + sourceBytes), as `layOut`
// writes it into the memory it is given (64-byte aligned): mapped read-only from the cache when an
// entry matches `layout` (a complete description of the form: its kind and everything it depends
// on), else laid out by `layOut` (into the new entry where the cache is on and the weights lie in a
// registered weight file). The memory lives as long as the returned pointer.
std::shared_ptr<unsigned char> layOutThroughCache(const void* source, std::size_t sourceBytes, std::string_view layout,
                                                  std::size_t bytes, const std::function<void(unsigned char*)>& layOut);

}  // namespace coreml::compute
