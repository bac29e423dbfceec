// The formats, path rules, selection rules and digest rules of the v3 asset set.

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Crypto/SHA1.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/KeyedDecoding.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/FileFetch.hpp"
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"

namespace sonaric::KokoroAneV3Assets {

namespace fs = std::filesystem;
namespace kd = platform::KeyedDecoding;
using platform::DecodingError;

namespace {

// A voice pack is a 510 × 256 table of 32-bit floats, 130,560 values or 522,240 bytes;
// isValidVoiceData accepts only that exact size, and voiceDataFromEnglishJSON produces it.
constexpr std::size_t voiceRows = 510;
constexpr std::size_t voiceColumns = 256;
constexpr std::size_t voiceBytes = voiceRows * voiceColumns * sizeof(float);
// A real index holds a few dozen entries; this bounds the read of a damaged or hostile one.
constexpr std::size_t maximumIndexBytes = 64 * 1024 * 1024;

// Returns the nested object at key. It throws keyNotFound when the key is absent and typeMismatch
// when the value is not an object, so an explicit null is a mismatch here, unlike in the optional
// decoders.
const nlohmann::json& decodeObject(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(DecodingError::Case::keyNotFound, key,
                            "No value associated with key \"" + std::string(key) + "\".");
    if (!it->is_object())
        throw DecodingError(DecodingError::Case::typeMismatch, key,
                            "Expected to decode Dictionary<String, Any> but found " +
                                std::string(kd::foundTypeName(*it)) + " instead.");
    return *it;
}

// Makes the array required: when kd::decodeStringArrayIfPresent yields nothing, this turns it into
// keyNotFound.
std::vector<std::string> decodeStrings(const nlohmann::json& object, const char* key) {
    auto strings = kd::decodeStringArrayIfPresent(object, key);
    if (!strings)
        throw DecodingError(DecodingError::Case::keyNotFound, key,
                            "No value associated with key \"" + std::string(key) + "\".");
    return std::move(*strings);
}

// An absent key and an explicit null both give nullopt; any other non-string value is left for
// kd::decodeString to reject.
std::optional<std::string> decodeStringIfPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return kd::decodeString(object, key);
}

// Array elements have no key, so the error names the element by its position, as "Index 3".
void requireElementObject(const nlohmann::json& element, std::size_t index) {
    if (!element.is_object())
        throw DecodingError(DecodingError::Case::typeMismatch, "Index " + std::to_string(index),
                            "Expected to decode Dictionary<String, Any> but found " +
                                std::string(kd::foundTypeName(element)) + " instead.");
}

// Computes Git's blob object id, the SHA-1 of the header "blob <size>", one NUL byte, then the
// content; for a 5-byte file the hashed prefix is "blob 5" followed by \0. Tree entries without
// LFS carry this id as oid.
std::string gitBlobSHA1Text(std::span<const std::uint8_t> data) {
    platform::SHA1 hasher;
    hasher.update("blob " + std::to_string(data.size()));
    // The explicit length of one is needed: a plain "\0" literal would be read as an empty C
    // string and add nothing.
    hasher.update(std::string_view("\0", 1));
    hasher.update(data);
    return hexEncodedString(hasher.finalize().bytes);
}

KokoroAneError downloadFailed(std::string message) {
    return KokoroAneError::downloadFailed(std::move(message));
}

// Reads the listing that baseFiles stored on an earlier run; nullopt sends the caller to the hub.
// A cancellation is rethrown so that a cancelled task is not treated as a damaged index.
std::optional<std::vector<TreeFile>> readIndex(const fs::path& file) {
    try {
        return decodeTreeFiles(platform::FileIO::readRegularFile(file, maximumIndexBytes));
    } catch (...) {
        // Missing, unreadable or damaged: the hub's listing replaces it.
        if (platform::isCancellation(std::current_exception())) throw;
        return std::nullopt;
    }
}

// Follows the hub's recursive tree listing of the pinned base directory page by page through the
// Link header's next URL and concatenates the entries. Each URL may be fetched only once, so a
// cycle of pages fails instead of looping. Every next URL must keep the repository's API prefix,
// so pagination cannot send the authenticated fetch elsewhere.
std::vector<TreeFile> listFromHub(const KokoroAneV3Pins& pinned, const Manifest& manifest) {
    const std::string acceptedPrefix = ModelRegistry::apiModels(pinned.repoId, "");
    std::string url = ModelRegistry::apiModels(
        pinned.repoId, "tree/" + pinned.baseRevision + "/" + manifest.base.directory + "?recursive=true&limit=1000");
    std::set<std::string> visited;
    std::vector<TreeFile> listing;
    for (;;) {
        platform::Task<>::checkCancellation();
        if (!visited.insert(url).second) throw downloadFailed("Repeated asset listing page");
        auto [body, response] = ModelHub::fetchWithAuth(url);
        // Any status other than 200 fails the whole listing; no partial listing is returned.
        if (response.statusCode != 200) throw downloadFailed("Unable to list pinned base packages");
        auto page = decodeTreeFiles(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        listing.insert(listing.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        const auto next = linkHeaderNextURL(response);
        if (!next) break;
        if (!next->starts_with(acceptedPrefix)) throw downloadFailed("Invalid pagination URL");
        url = *next;
    }
    return listing;
}

}  // namespace

// Hex text of the SHA-256 digest, the form that manifest digests and LFS oids are compared
// against.
std::string sha256Text(std::span<const std::uint8_t> data) {
    return hexEncodedString(platform::SHA256::hash(data).bytes);
}

// Decodes schema_version, language, a base object (repo_id, revision, directory, models) and a
// files array of path, bytes and sha256. A missing key or a wrong type throws DecodingError;
// values are not checked here, which selectFiles and prepare do.
Manifest Manifest::decode(std::string_view json) {
    const nlohmann::json object = kd::parse(json);
    kd::requireObject(object);
    Manifest manifest;
    manifest.schemaVersion = kd::decodeInt64(object, "schema_version");
    manifest.language = kd::decodeString(object, "language");
    const nlohmann::json& base = decodeObject(object, "base");
    manifest.base.repoId = kd::decodeString(base, "repo_id");
    manifest.base.revision = kd::decodeString(base, "revision");
    manifest.base.directory = kd::decodeString(base, "directory");
    manifest.base.models = decodeStrings(base, "models");
    const nlohmann::json& files = kd::decodeArray(object, "files");
    manifest.files.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        requireElementObject(files[i], i);
        manifest.files.push_back({kd::decodeString(files[i], "path"), kd::decodeInt64(files[i], "bytes"),
                                  kd::decodeString(files[i], "sha256")});
    }
    return manifest;
}

// The listing must be a top-level array of objects. type and path are required; size, oid and lfs
// are optional, and an lfs that is present and not null must be an object holding an oid string.
std::vector<TreeFile> decodeTreeFiles(std::string_view json) {
    const nlohmann::json array = kd::parse(json);
    if (!array.is_array())
        throw DecodingError(
            DecodingError::Case::typeMismatch, "",
            "Expected to decode Array<Any> but found " + std::string(kd::foundTypeName(array)) + " instead.");
    std::vector<TreeFile> files;
    files.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const nlohmann::json& entry = array[i];
        requireElementObject(entry, i);
        TreeFile file;
        file.type = kd::decodeString(entry, "type");
        file.path = kd::decodeString(entry, "path");
        file.size = kd::decodeInt64IfPresent(entry, "size");
        file.oid = decodeStringIfPresent(entry, "oid");
        if (const auto lfs = entry.find("lfs"); lfs != entry.end() && !lfs->is_null())
            file.lfs = TreeFile::LFS{kd::decodeString(decodeObject(entry, "lfs"), "oid")};
        files.push_back(std::move(file));
    }
    return files;
}

// The inverse of decodeTreeFiles: absent optionals are left out rather than written as null, and
// keys keep insertion order. baseFiles stores the result as the index that readIndex decodes on
// the next run.
std::string encodeTreeFiles(const std::vector<TreeFile>& files) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        nlohmann::ordered_json entry = {{"type", file.type}, {"path", file.path}};
        if (file.size) entry["size"] = *file.size;
        if (file.oid) entry["oid"] = *file.oid;
        if (file.lfs) entry["lfs"] = {{"oid", file.lfs->oid}};
        array.push_back(std::move(entry));
    }
    return array.dump();
}

// Rejects a path that is empty or starts with a slash, any backslash, ?, # or %, and any empty,
// "." or ".." segment. For example, "fast/a.bin" passes, "fast//a.bin" fails on its empty middle
// segment, "a/../b" fails on "..", and "a/" fails on its empty last segment.
void validateAssetPath(std::string_view path) {
    bool unsafe = path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string_view::npos;
    for (std::size_t start = 0; !unsafe;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        unsafe = piece.empty() || piece == "." || piece == "..";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (unsafe) throw downloadFailed("Unsafe asset path: " + std::string(path));
}

// Builds <base URL>/<repo>/resolve/<revision>/<path> from the current pins' repository after
// validating the path; the joined string must still parse as a URL reference.
std::string assetURL(std::string_view path, std::string_view revision) {
    validateAssetPath(path);
    std::string url =
        ModelRegistry::baseURL() + "/" + pins().repoId + "/resolve/" + std::string(revision) + "/" + std::string(path);
    if (!platform::isURLReference(url)) throw downloadFailed("Invalid asset URL");
    return url;
}

std::vector<std::uint8_t> fetchAsset(std::string_view path, std::string_view revision) {
    return ModelHub::fetchFile(assetURL(path, revision), "Kokoro ANE-v3 " + std::string(path), 4, 1.0);
}

// Keeps only the files inside .mlpackage directories under fast/ or decoder/,
// fast/native-source.json, vocab.json, and .bin files with no directory. Every path is validated
// first, so one unsafe path fails the whole manifest even when that file would not be kept.
std::vector<File> selectFiles(const Manifest& manifest) {
    if (manifest.schemaVersion != 1) throw downloadFailed("Unsupported v3 manifest");
    for (const auto& file : manifest.files) validateAssetPath(file.path);
    std::vector<File> kept;
    std::unordered_set<std::string> paths;
    for (const auto& file : manifest.files) {
        const std::string& p = file.path;
        const bool package = (p.starts_with("fast/") || p.starts_with("decoder/")) && p.find(".mlpackage/") != p.npos;
        const bool topLevelBin = p.find('/') == p.npos && p.ends_with(".bin");
        if (!(package || p == "fast/native-source.json" || p == "vocab.json" || topLevelBin)) continue;
        // A repeated kept path is refused, since it would give one local file two expected sizes
        // and digests.
        if (!paths.insert(p).second) throw downloadFailed("Incomplete v3 manifest");
        kept.push_back(file);
    }
    // Completeness needs native-source.json plus the Manifest.json of each of the five named
    // packages; other package files are taken as listed.
    bool complete = paths.contains("fast/native-source.json");
    for (const char* name : {"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                             "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"})
        complete = complete && paths.contains(std::string(name) + ".mlpackage/Manifest.json");
    if (!complete) throw downloadFailed("Incomplete v3 manifest");
    return kept;
}

// Maps a base model name to its directory prefix. KokoroProsody and KokoroTail get the _v2 suffix
// and are compiled .mlmodelc directories, as is KokoroNoise_v2 under ANE-zh; all others are
// .mlpackage. Under ANE, KokoroProsody gives "ANE/KokoroProsody_v2.mlmodelc/" and KokoroAlbert
// gives "ANE/KokoroAlbert.mlpackage/".
std::string basePackagePath(std::string_view model, const Manifest& manifest) {
    std::string name(model);
    if (name == "KokoroProsody" || name == "KokoroTail") name += "_v2";
    const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                          (manifest.base.directory == "ANE-zh" && name == "KokoroNoise_v2");
    return manifest.base.directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/");
}

// Takes the listing from the local index when it reads, else from the hub. It keeps each file
// entry under one of the model prefixes once and checks that every package has its required files.
// The index is then rewritten with only the kept entries, so a later run starts from the filtered
// list.
std::vector<TreeFile> baseFiles(const Manifest& manifest, const fs::path& root) {
    const KokoroAneV3Pins pinned = pins();
    const fs::path indexFile = root / "base-index-v3.json";
    auto listing = readIndex(indexFile);
    if (!listing) listing = listFromHub(pinned, manifest);

    std::vector<std::string> prefixes;
    for (const auto& model : manifest.base.models) prefixes.push_back(basePackagePath(model, manifest));
    std::vector<TreeFile> kept;
    std::unordered_set<std::string> keptPaths;
    for (auto& entry : *listing) {
        if (entry.type != "file") continue;
        const bool under = std::any_of(prefixes.begin(), prefixes.end(),
                                       [&](const std::string& prefix) { return entry.path.starts_with(prefix); });
        if (under && keptPaths.insert(entry.path).second) kept.push_back(std::move(entry));
    }
    // Validated after filtering, so only paths that will be fetched and written must pass.
    for (const auto& entry : kept) validateAssetPath(entry.path);

    // An empty selection is incomplete even before the per-package checks. A .mlmodelc prefix
    // needs coremldata.bin, model.mil and its weight file; a .mlpackage prefix needs
    // Manifest.json, the model spec and its weights.
    bool complete = !kept.empty();
    for (const auto& prefix : prefixes) {
        static const std::vector<std::string> compiledFiles{"coremldata.bin", "model.mil", "weights/weight.bin"};
        static const std::vector<std::string> packageFiles{"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                           "Data/com.apple.CoreML/weights/weight.bin"};
        const auto& required = prefix.ends_with(".mlmodelc/") ? compiledFiles : packageFiles;
        for (const auto& relative : required) complete = complete && keptPaths.contains(prefix + relative);
    }
    if (!complete) throw downloadFailed("Pinned base packages are incomplete");
    platform::FileIO::writeFile(indexFile, encodeTreeFiles(kept));
    return kept;
}

// The size is compared first, so a wrongly sized file is never hashed; the digest must match the
// stored text exactly.
bool matches(std::span<const std::uint8_t> data, std::int64_t bytes, std::string_view sha256) {
    if (static_cast<std::int64_t>(data.size()) != bytes) return false;
    return sha256Text(data) == sha256;
}

// An entry without a size never matches. LFS entries compare the content's SHA-256 with the LFS
// oid, and other entries compare the Git blob id with oid; an entry with neither digest never
// matches.
bool matches(std::span<const std::uint8_t> data, const TreeFile& treeFile) {
    if (!treeFile.size || static_cast<std::int64_t>(data.size()) != *treeFile.size) return false;
    if (treeFile.lfs) return sha256Text(data) == treeFile.lfs->oid;
    if (!treeFile.oid) return false;
    return gitBlobSHA1Text(data) == *treeFile.oid;
}

// The name must start with one of its variant's prefixes and contain no character that
// containsNonVoiceIdCharacters flags. "af_heart" passes for English and "zf_001" fails there;
// Spanish and French always throw.
void validateVoiceName(std::string_view name, KokoroAneVariant variant) {
    std::vector<std::string_view> prefixes;
    switch (variant) {
        case KokoroAneVariant::english:
            prefixes = {"af_", "am_", "bf_", "bm_"};
            break;
        case KokoroAneVariant::mandarin:
            prefixes = {"zf_", "zm_"};
            break;
        case KokoroAneVariant::japanese:
            prefixes = {"jf_", "jm_"};
            break;
        case KokoroAneVariant::spanish:
        case KokoroAneVariant::french:
            throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    }
    const bool prefixed =
        std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
    if (!prefixed || containsNonVoiceIdCharacters(name))
        throw KokoroAneError::invalidVoicePack("Voice '" + std::string(name) + "' does not belong to " +
                                               std::string(rawValue(variant)));
}

// Requires exactly the voice-table size and no infinite or NaN value, since both have an all-ones
// exponent; zeros and subnormals pass.
bool isValidVoiceData(std::span<const std::uint8_t> data) {
    if (data.size() != voiceBytes) return false;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        // Little-endian: the exponent is bits 23...30, in the two high bytes.
        const std::uint32_t high = (static_cast<std::uint32_t>(data[i + 3]) << 8) | data[i + 2];
        if ((high & 0x7F80u) == 0x7F80u) return false;
    }
    return true;
}

// Expects an object keyed "1" to "510", each holding an array of 256 numbers. Rows are emitted in
// numeric key order, and each value is narrowed to float and written as 4 little-endian bytes
// whatever the host order. A missing row, wrong length, non-number or non-finite value rejects the
// whole voice, naming the row.
std::vector<std::uint8_t> voiceDataFromEnglishJSON(std::string_view json) {
    const nlohmann::json object = kd::parse(json);
    kd::requireObject(object);
    std::vector<std::uint8_t> data;
    data.reserve(voiceBytes);
    for (std::size_t row = 1; row <= voiceRows; ++row) {
        const auto it = object.find(std::to_string(row));
        bool valid = it != object.end() && it->is_array() && it->size() == voiceColumns;
        std::vector<float> values;
        if (valid) {
            values.reserve(voiceColumns);
            for (const auto& number : *it) {
                if (!number.is_number()) {
                    valid = false;
                    break;
                }
                // Decoded as Float: numbers beyond its range become infinite and are refused below.
                const float value = static_cast<float>(number.get<double>());
                if (!std::isfinite(value)) {
                    valid = false;
                    break;
                }
                values.push_back(value);
            }
        }
        if (!valid) throw KokoroAneError::invalidVoicePack("Invalid English voice row " + std::to_string(row));
        for (const float value : values) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
            for (int b = 0; b < 4; ++b) data.push_back(static_cast<std::uint8_t>((bits >> (8 * b)) & 0xFFu));
        }
    }
    return data;
}

}  // namespace sonaric::KokoroAneV3Assets
