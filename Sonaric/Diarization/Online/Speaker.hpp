#pragma once
// One known voice of the speaker database: its identity, a main embedding that stands for the voice,
// and a bounded history of the observations the main embedding is made from. The record carries its
// own update rules; the database decides when to apply them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/Diarization/Online/RawEmbedding.hpp"

namespace sonaric {

class SendableSpeaker;

// How a list of known speakers joins a database that may already hold some of their ids.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

class Speaker {
public:
    // The most raw embeddings addRawEmbedding and mergeWith keep.
    static constexpr std::size_t maxRawEmbeddings = 50;

    // An absent id becomes a fresh random UUID's text, an absent name the id; the embedding is stored
    // at unit length; absent timestamps become now (read once). updateCount starts at 1, the history
    // empty.
    explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                     const std::vector<float>& currentEmbedding = {}, float duration = 0,
                     std::optional<platform::Date> createdAt = std::nullopt,
                     std::optional<platform::Date> updatedAt = std::nullopt, bool isPermanent = false);

    // The database key; fixed for the speaker's lifetime.
    const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;  // seconds of speech attributed to the speaker
    platform::Date createdAt;
    platform::Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Adds the observation to the history and moves the main embedding to the unit-length blend of
    // alpha x (the recomputed history mean) and (1 - alpha) x the observation; adds the duration and
    // counts the update. A near-zero embedding changes nothing at all.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::UUID& segmentId,
                             float alpha);
    // Appends the entry (dropping the first one when the history is full) and recomputes the main
    // embedding. A near-zero entry is ignored.
    void addRawEmbedding(const RawEmbedding& raw);
    // The main embedding becomes the unit-length mean of the history entries that have the first
    // entry's length. Nothing happens on an empty history or an empty first entry.
    void recalculateMainEmbedding();
    // Removes the first entry of that segment and recomputes; nothing when there is none.
    std::optional<RawEmbedding> removeRawEmbedding(const platform::UUID& segmentId);
    // Takes over the other speaker's history (the newest 50 of both when together they hold more),
    // duration and update count, and the name when one is given. id, createdAt and isPermanent stay.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);

    SendableSpeaker toSendable() const;

    // A keyed record of the nine fields in field order: "id", "name", "currentEmbedding", "duration",
    // "createdAt", "updatedAt" (seconds since the reference date), "updateCount", "rawEmbeddings",
    // "isPermanent". Encode it with platform::JSON::encode, which refuses non-finite values.
    nlohmann::ordered_json toJson() const;
    // Needs every key; values are kept as read (no normalisation, no history cap). Throws
    // PlatformError (Cocoa domain, coder error) naming the key otherwise.
    static Speaker fromJson(const nlohmann::json& json);

    // Identity is the id alone, compared as text is on the platform (canonical equivalence).
    friend bool operator==(const Speaker& a, const Speaker& b);

private:
    struct AsStored {};
    explicit Speaker(AsStored, std::string id) : id_(std::move(id)) {}

    std::string id_;
};

// The form under which a speaker id is looked up, compared and hashed: its NFC normalisation, so that
// canonically equivalent ids ("\u00E9" and "e\u0301") are one id, as they are on the platform.
std::string canonicalSpeakerId(std::string_view id);

// The value of an id text that is a decimal integer: an optional "+" or "-" and one or more digits,
// nothing else, within 64 bits. Nothing for any other text.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

}  // namespace sonaric

template <>
struct std::hash<sonaric::Speaker> {
    std::size_t operator()(const sonaric::Speaker& speaker) const;
};
