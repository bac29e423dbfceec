#pragma once
// The speaker memory of the online diarizer: a table of known speakers keyed by id, and the
// thresholds that decide whether a new embedding belongs to a known speaker, whether it also
// refreshes that speaker's embedding, and whether it is long enough to start a new speaker.
//
// A value: copying it copies the table. It holds no lock; its owner runs one operation at a time.
// No operation throws; failures are log lines (category "SpeakerManager") and neutral results.
//
// Table order, wherever an operation walks the table (the nearest speaker among equals, mergeable
// pairs, lists), is ascending id text, byte by byte over the ids' NFC forms: "10" before "2".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/RawEmbedding.hpp"
#include "Sonaric/Diarization/Online/Speaker.hpp"

namespace sonaric {

struct SpeakerMatch {
    std::optional<std::string> id;
    float distance;
};

struct SpeakerDistance {
    std::string id;
    float distance;
    friend bool operator==(const SpeakerDistance&, const SpeakerDistance&) = default;
};

struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
    friend bool operator==(const MergeablePair&, const MergeablePair&) = default;
};

struct GlobalSpeakerStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;
    std::int64_t speakersWithHistory = 0;
    friend bool operator==(const GlobalSpeakerStats&, const GlobalSpeakerStats&) = default;
};

class SpeakerManager {
public:
    // The only embedding length assignSpeaker and initializeKnownSpeakers accept.
    static constexpr std::int64_t embeddingSize = 256;

    // Keyed by canonicalSpeakerId(id), in table order.
    using Table = std::map<std::string, Speaker>;
    using Predicate = std::function<bool(const Speaker&)>;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // Cosine distance strictly below which assignSpeaker matches a known speaker; the default
    // threshold of the searches.
    float speakerThreshold;
    // Cosine distance strictly below which a match also updates the speaker's embedding.
    float embeddingThreshold;
    // Seconds of speech needed to create a speaker.
    float minSpeechDuration;
    // Stored for the owner; no rule reads it.
    float minEmbeddingUpdateDuration;

    const AppLogger& logger() const noexcept { return logger_; }
    // The number from which assignSpeaker forms the next new id, and the highest numeric id counted.
    std::int64_t nextSpeakerId() const noexcept { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const noexcept { return highestSpeakerId_; }

    // ----- Assignment -----

    // Matches the unit-length embedding to the nearest speaker when strictly nearer than the threshold
    // (this database's speakerThreshold when absent), updating it; otherwise creates speaker
    // "<nextSpeakerId>" when the speech lasts at least minSpeechDuration. Returns a copy of the
    // matched or new speaker, or nothing (wrong length, too short). `confidence` and `newName` play
    // no part. A new id skips ids already in the table, so no stored speaker is ever replaced.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // ----- Loading and curating -----

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void reset(bool keepIfPermanent);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings = {}, std::int64_t updateCount = 1,
                       std::optional<platform::Date> createdAt = std::nullopt,
                       std::optional<platform::Date> updatedAt = std::nullopt, bool isPermanent = false);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName, bool stopIfPermanent);
    void removeSpeaker(const std::string& id, bool keepIfPermanent);
    // Removes the speakers whose updatedAt is strictly before the date.
    void removeSpeakersInactive(platform::Date since, bool keepIfPermanent);
    // The same, with the date that many seconds before now.
    void removeSpeakersInactive(double seconds, bool keepIfPermanent);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);
    // Moves one history entry from one speaker to another, without recomputing either main embedding.
    // False (with a warning) when a speaker or the entry is missing, or source and destination are one.
    bool reassignSegment(const platform::UUID& segmentId, const std::string& fromId, const std::string& toId);

    // ----- Reading -----

    // The nearest speaker at or below the threshold; (nothing, +infinity) otherwise.
    SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at or below the threshold, nearest first (equal distances in table order).
    std::vector<SpeakerDistance> findMatchingSpeakers(const std::vector<float>& embedding,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;
    // Pairs strictly below the threshold, in table order; a permanent speaker is the destination.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                                  bool excludeIfBothPermanent) const;
    bool hasSpeaker(const std::string& id) const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    Table getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::int64_t speakerCount() const noexcept { return static_cast<std::int64_t>(speakerDatabase_.size()); }
    // The ids, sorted as text (both return ids, not names).
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    std::vector<std::string> permanentSpeakerIds() const;
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    // The current embeddings of the table in table order, side by side, so that the scan of
    // assignSpeaker reads one block instead of chasing the table's nodes and scattered vectors.
    struct ScanRows {
        std::vector<float> values;
        std::vector<std::size_t> offsets;  // row r is values[offsets[r], offsets[r + 1])
        std::vector<std::string> ids;
    };

    // Every change to the table goes through here, which drops the scan rows; prepareScan() builds
    // them again when the next assignSpeaker needs them. Reading operations never build them, so
    // a const SpeakerManager is never written to.
    Table& table() noexcept {
        scanValid_ = false;
        return speakerDatabase_;
    }
    void prepareScan();
    void refreshScanRow(std::size_t row, const Speaker& speaker);
    // visit(row, id, embedding) for every speaker in table order, from the scan rows when valid.
    template <class Visit>
    void forEachEmbedding(Visit&& visit) const;

    SpeakerMatch nearestSpeaker(const std::vector<float>& embedding, std::size_t* nearestRow = nullptr) const;
    void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float speechDuration,
                               float distance, std::optional<std::size_t> scanRow = std::nullopt);
    // The non-const lookup is for changing the speaker, so it drops the scan rows.
    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
    void removeMatching(const Predicate& matches, bool keepIfPermanent, std::string_view reason);

    AppLogger logger_;
    Table speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
    ScanRows scan_;
    bool scanValid_ = false;
};

}  // namespace sonaric
