/*
 * Holds process-wide hub settings: a base URL and two prefix-keyed override tables, one for
 * repository IDs and one for revisions. They live in one lazily created static guarded by a mutex.
 * Getters return copies taken under the lock. Each modify call reads a copy, runs the callback
 * with no lock held, then writes the result back. URL builders join the base URL, fixed segments
 * and resolved IDs, then check the text with `platform::isURLReference`, throwing
 * `Error::invalidURL` when it fails.
 */
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "Platform/Foundation/URL.hpp"

namespace sonaric {

namespace {

struct Settings {
    std::mutex mutex;
    // When unset, `baseURL` falls back to the environment and then to `publicHubBaseURL`.
    std::optional<std::string> baseURL;
    ModelRegistry::Overrides repoOverrides;
    ModelRegistry::Overrides revisionOverrides;
};

Settings& settings() {
    // A function-local static is created on first use, and its initialisation is thread-safe.
    static Settings instance;
    return instance;
}

struct Match {
    // Views the text of an override entry, so it is valid only while the lock is held and the
    // table is unchanged.
    std::string_view value;
    std::size_t keyLength;
};

// The key that decides for `id`: the longest one that equals `id` or is followed in `id` by "/".
// Two different keys of one length cannot both match, so the walk order among them is irrelevant.
// Lengths are counted in bytes: a matching key is a prefix of the identifier, so the longer match in
// bytes is also the longer one in characters.
std::optional<Match> findMatch(const ModelRegistry::Overrides& overrides, std::string_view id) {
    if (overrides.empty()) return std::nullopt;
    // Pointers let the entries be ordered by length without copying them.
    std::vector<const ModelRegistry::Overrides::value_type*> keys;
    keys.reserve(overrides.size());
    for (const auto& entry : overrides) keys.push_back(&entry);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : keys) {
        std::string_view key = entry->first;
        // With keys "org" and "org/model", the id "org/model/sub" matches "org/model" first,
        // giving key length 9; "organic" matches neither, because "org" is not followed by "/".
        if (id == key || (id.size() > key.size() && id.substr(0, key.size()) == key && id[key.size()] == '/'))
            return Match{entry->second, key.size()};
    }
    return std::nullopt;
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    std::string text;
    // The total length is known in advance, so the text is allocated once.
    text.reserve(size);
    for (std::string_view p : parts) text.append(p);
    return text;
}

std::string parsed(std::string text) {
    if (!platform::isURLReference(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
    return text;
}

}  // namespace

ModelRegistry::Error::Error(Case errorCase, std::string text)
    : ErrorEnumeration("Invalid URL construction: " + text), case_(errorCase), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) {
    return Error(Case::invalidURL, std::move(text));
}

std::string ModelRegistry::baseURL() {
    {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        // The lock is released before the environment is read.
        if (s.baseURL) return *s.baseURL;
    }
    // The environment is read at every call, so a host or a test may change it at any time.
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    // Checked only when REGISTRY_URL is unset, so REGISTRY_URL wins when both are present.
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return std::string(publicHubBaseURL);
}

std::string ModelRegistry::describedBaseURL() {
    std::string hub = baseURL();
    // Intended for messages, so an empty value is spelled out rather than shown as nothing.
    if (hub.empty()) return "an empty address";
    // Every path is joined to the address with its own "/", so that a final one doubles it.
    if (hub.ends_with('/')) hub += R"(, whose final "/" makes every path it is asked for begin with "//")";
    return hub;
}

void ModelRegistry::setBaseURL(std::string url) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.baseURL = std::move(url);
}

void ModelRegistry::resetBaseURL() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.baseURL.reset();
}

void ModelRegistry::modifyBaseURL(const std::function<void(std::string&)>& change) {
    // This starts from the effective value, environment or default included, and then stores it as
    // an explicit setting, so later environment changes no longer apply.
    std::string value = baseURL();
    change(value);
    setBaseURL(std::move(value));
}

ModelRegistry::Overrides ModelRegistry::repoOverrides() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.repoOverrides;
}

void ModelRegistry::setRepoOverrides(Overrides overrides) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.repoOverrides = std::move(overrides);
}

void ModelRegistry::modifyRepoOverrides(const std::function<void(Overrides&)>& change) {
    // The callback runs with no lock held, so it may call the registry itself.
    Overrides value = repoOverrides();
    change(value);
    setRepoOverrides(std::move(value));
}

ModelRegistry::Overrides ModelRegistry::revisionOverrides() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(Overrides overrides) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.revisionOverrides = std::move(overrides);
}

void ModelRegistry::modifyRevisionOverrides(const std::function<void(Overrides&)>& change) {
    Overrides value = revisionOverrides();
    change(value);
    setRevisionOverrides(std::move(value));
}

std::string ModelRegistry::resolveRepoID(std::string_view repoID) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    auto match = findMatch(s.repoOverrides, repoID);
    if (!match) return std::string(repoID);
    // The matched prefix is replaced and the rest kept: with "a/b" mapped to "c/d", the ID "a/b/x"
    // becomes "c/d/x".
    return concat({match->value, repoID.substr(match->keyLength)});
}

std::string ModelRegistry::resolveRevision(std::string_view repoID, std::string_view defaultRevision) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    auto match = findMatch(s.revisionOverrides, repoID);
    // A matching override replaces the whole revision; nothing from the ID is appended.
    return std::string(match ? match->value : defaultRevision);
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path, std::string_view revision) {
    // `baseURL` and `resolveRepoID` each take the lock in turn, never nested. `revision` is used
    // as given; `resolveRevision` is not applied here.
    return parsed(concat({baseURL(), "/", resolveRepoID(repo), "/resolve/", revision, "/", path}));
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view subPath) {
    return parsed(concat({baseURL(), "/api/models/", resolveRepoID(repo), "/", subPath}));
}

std::string ModelRegistry::apiDatasets(std::string_view dataset, std::string_view subPath) {
    // Dataset names do not go through the repository overrides.
    return parsed(concat({baseURL(), "/api/datasets/", dataset, "/", subPath}));
}

std::string ModelRegistry::resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision) {
    return parsed(concat({baseURL(), "/datasets/", dataset, "/resolve/", revision, "/", path}));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset, std::string_view revision) {
    // This result is not checked with `parsed` and has no trailing "/".
    return concat({baseURL(), "/datasets/", dataset, "/resolve/", revision});
}

}  // namespace sonaric
