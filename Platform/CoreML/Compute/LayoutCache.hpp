#pragma once
// A cache of laid-out weights between processes.
//
// Laying a large model's weights out for the product library is most of its first prediction: fresh
// memory to fault in and every weight read, reordered and written. The laid-out bytes depend only on
// the weights, the layout the library asks for and the code that writes it, so they are kept in files
// of the user's cache folder (never inside the bundle) and mapped read-only by later processes, which
// then start at once and share the pages through the system's file cache.
//
// A part is one weight matrix of a weight file that is mapped (products over weights converted in
// memory are not cached); a weight file's parts share one pack, named after the file's path, which
// registering the weight file maps, checks and reads in on all cores, so that a second start neither
// meets its parts one by one nor maps a file per matrix. A pack's index says where each part is; the
// part's own header holds the whole key, compared byte for byte before anything is used: the weight
// file's size, modification time and a digest of its first 64 KB, the matrix's place and a digest of
// samples of it, the processor's features, the library's and oneDNN's versions, and the layout (its
// kind and each part's oneDNN descriptor, as the caller describes it). Laid-out bytes of 2 MB and
// more start on a 2 MB boundary of the pack, after a hole, so that they map on 2 MB pages. A key that
// differs, a header that does not check, a size or a place of the laid-out bytes other than the ones
// the key implies, a sample of the contents whose checksum differs, or anything but a regular file
// is ignored and the layout is done again (and the pack rewritten with the parts that still check,
// where it is a regular file). New parts are gathered from the products' own laid-out memory and the
// pack written by a thread of its own once the load's planned products are laid out, once none has
// come for a while, when the weight file is let go or when something waits for it, to a temporary file of its folder
// (owner-only), and renamed into place, so a reader sees a complete pack or none; writers of the same pack at once
// leave one of theirs. A lookup in this process of a part not yet written takes it from memory; the packs gathered are
// written before the process's statics are destroyed.
//
// Settings (read at each layout unless set with setLayoutCacheSettings):
//   SONARIC_COREML_LAYOUT_CACHE       "0" or "off": no cache; an absolute path: the cache's folder;
//                                     otherwise $XDG_CACHE_HOME/sonaric/coreml-layouts (or
//                                     $HOME/.cache/...; with no usable home, no cache)
//   SONARIC_COREML_LAYOUT_CACHE_SIZE  the bound on the disk space of the folder's entries (K, M or G
//                                     suffix; 4G by default): past it the least recently used packs
//                                     and entries are removed
//
// A program's values computed from its constants alone (an encoder's projections of its relative
// positions, some 20 MB computed at every load) are kept in the same folder, one file per program,
// under the same bound, and mapped read-only by later loads (see mapDerivedValues()). Unlike a
// layout, which only reorders or widens the weights, they are the results of this build's kernels:
// their key holds the identity of the code that computed them (build IDs), so that a rebuilt library
// never reads another build's bits, besides what the caller's values depend on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class MappedFile;
}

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

// What the cache did in this process, for tests and benchmarks, once the packs it has parts for are
// written.
struct LayoutCacheStatistics {
    std::uint64_t hits = 0;      // parts mapped (or taken from this process's memory) instead of laid out
    std::uint64_t misses = 0;    // layouts done with the cache on (no part, or one not used)
    std::uint64_t rejected = 0;  // of those, parts (or packs) that were there but did not match or check
    std::uint64_t stored = 0;    // parts newly written into packs
    std::uint64_t evicted = 0;   // packs removed to keep within the bound
    // Of a weight file's pack met when it was registered: the pack when it is too large for the cache's
    // bound and its parts too large for what its weights can lay out to (never read), and the laid-out
    // bytes read in of the others.
    std::uint64_t skipped = 0;
    std::uint64_t readInBytes = 0;
    // Values computed from constants: entries mapped, entries there that did not match or check, and
    // entries written.
    std::uint64_t derivedHits = 0;
    std::uint64_t derivedRejected = 0;
    std::uint64_t derivedStored = 0;
    // Packs whose writing was asked for before none of their parts had come for a while (a load's
    // planned products laid out with no prediction running, or their weight file let go).
    std::uint64_t asked = 0;
};
LayoutCacheStatistics layoutCacheStatistics() noexcept;

// Writes the packs of the parts this process laid out now, and waits until they are written (or
// given up).
void finishLayoutCacheWrites();
// Has the packs of the parts laid out so far written now, without waiting for them (a load whose
// planned products are all laid out: the pack need not wait for more).
void writeGatheredLayouts() noexcept;

// The weight files whose matrices may be cached: [base, base + bytes) is the read-only mapping of the
// file at `path` (modified at `modified`, in ns), registered while the mapping lives. Registering
// starts reading in the parts of the file's pack that check, on threads of their own, while the caller
// goes on (the pack stays mapped while its parts are used), in the order of their matrices in the
// file; a lookup of one of the file's matrices waits for the pack to be listed and then only for its
// own part (checking and reading it in itself when the read-in has not begun it), and
// finishLayoutReadIns() and unregistering wait for all of it. `file`, when given, is that mapping,
// registered as long as it: what the read-in needs of the weights (samples of the matrices the pack
// names) is read from the file, leaving the mapping's pages untouched.
void registerLayoutSource(const void* base, std::size_t bytes, const std::filesystem::path& path, std::int64_t modified,
                          const platform::MappedFile* file = nullptr);
void unregisterLayoutSource(const void* base) noexcept;
// Waits until the packs of every weight file registered so far are read in (a load calls it before
// it returns, so that no thread of its outlives it, unless its nodes are prepared beside its first
// predictions, which wait for the read-in where they need it).
void finishLayoutReadIns();

// The weights [source, source + sourceBytes) of a registered weight file will not be laid out in this
// process (what its products would compute was found elsewhere): their part of the file's pack is not
// read in, or its pages are given back once it is. A lookup of them still finds the part, checking it
// and mapping the pack itself.
void forgoLayout(const void* source, std::size_t sourceBytes) noexcept;

// The laid-out form, `bytes` long, of the weights in [source, source + sourceBytes), as `layOut`
// writes it into the memory it is given (64-byte aligned): mapped read-only from the cache when a
// part matches `layout` (a complete description of the form: its kind and everything it depends
// on), else laid out by `layOut` (and gathered for the weight file's pack where the cache is on and
// the weights lie in a registered weight file). The memory lives as long as the returned pointer.
std::shared_ptr<unsigned char> layOutThroughCache(const void* source, std::size_t sourceBytes, std::string_view layout,
                                                  std::size_t bytes, const std::function<void(unsigned char*)>& layOut);

// ---- values computed from constants alone

// The identity of the code loaded in this process (the build IDs the linker gave the binary holding
// this library and each shared library loaded with it), empty where it cannot be told: nothing
// computed is then kept between processes.
const std::string& codeIdentity();

// A digest of [data, data + bytes), as hexadecimal text, over every byte.
std::string contentDigest(const void* data, std::size_t bytes);

// What identifies the bytes of a constant at [data, data + bytes): inside a registered weight file,
// that file's key (see registerLayoutSource), the constant's place in it and a digest of samples of
// it (read from the file, not through the mapping); elsewhere a digest of every byte.
std::string constantIdentity(const void* data, std::size_t bytes);

// The values computed from constants of the program `name` names (its file and function), `bytes`
// long, mapped read-only from the cache when its entry for `name` holds `key` (everything the values
// depend on besides the machine, the library's version and this build's code, which are added here)
// and its contents check, every byte; null otherwise (no cache, no build identity, or an entry that
// does not match or check, which a later storeDerivedValues() replaces). The pages are read in.
std::shared_ptr<const unsigned char> mapDerivedValues(std::string_view name, std::string_view key, std::size_t bytes);

// Writes the values `name`'s program computed, [data, data + bytes), as its entry under `key` (as
// above): to a temporary file of the folder, renamed into place, within the cache's bound; nothing
// when the cache is off or the build identity unknown. Only a regular file (or nothing) is replaced.
void storeDerivedValues(std::string_view name, std::string_view key, const unsigned char* data, std::size_t bytes);

// ---- figures a load keeps for the next load of the same program

// A few bytes a load found out late and a later load of the same program can use early (the sizes of
// its first prediction's memory, made ahead while it parses): kept as values computed from constants
// are (the same checks, bound and key, with this build's code), in files of their own. Only ever a
// hint: a load must come out the same whatever it reads here. True where `name`'s entry holds `key`
// and checks, its `bytes` copied into `data`.
inline constexpr std::size_t kMaxLoadHintBytes = 4096;
bool readLoadHint(std::string_view name, std::string_view key, void* data, std::size_t bytes);
void storeLoadHint(std::string_view name, std::string_view key, const void* data, std::size_t bytes);

}  // namespace coreml::compute
