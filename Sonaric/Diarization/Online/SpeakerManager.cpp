/*
 * Keeps the speaker database: a table keyed by canonical id, a flattened copy of every main
 * embedding for fast nearest-neighbour scans, and counters for the next numeric id. assignSpeaker
 * builds the scan if needed, finds the nearest stored embedding and either updates that speaker or
 * creates a new one with the next free numeric id. Loading, upserting, merging and removal change
 * the table directly, and the counters follow the highest numeric id they see. The read methods
 * compute cosine distances against the same embeddings and apply the manager's thresholds, unless
 * the caller passes its own.
 */
#include "Sonaric/Diarization/Online/SpeakerManager.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Diarization/Online/EmbeddingMath.hpp"
#include "Sonaric/Diarization/Online/SpeakerUtilities.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The weight the blend gives to a matched speaker's recomputed history mean; the new observation
// gets the remaining 0.1.
constexpr float kUpdateAlpha = 0.9f;
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// The counter after a numeric id. It stops at the 64-bit maximum instead of overflowing.
std::int64_t after(std::int64_t id) noexcept {
    // For example, after(41) is 42, and after(kMaxId) stays kMaxId. This means the counter can end
    // up on an id that is already stored, which assignSpeaker checks for.
    return id == kMaxId ? kMaxId : id + 1;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

Speaker* SpeakerManager::find(const std::string& id) {
    const auto it = table().find(canonicalSpeakerId(id));
    return it == table().end() ? nullptr : &it->second;
}

const Speaker* SpeakerManager::find(const std::string& id) const {
    const auto it = speakerDatabase_.find(canonicalSpeakerId(id));
    return it == speakerDatabase_.end() ? nullptr : &it->second;
}

// ----- Assignment -----

void SpeakerManager::prepareScan() {
    if (scanValid_) return;
    // The scan is a compressed row layout: all embeddings back to back, with offsets[r] to
    // offsets[r+1] bounding row r. For example, lengths 3 and 2 give offsets {0, 3, 5}.
    scan_.values.clear();
    scan_.offsets.assign(1, 0);
    scan_.ids.clear();
    for (const auto& [key, speaker] : speakerDatabase_) {
        scan_.values.insert(scan_.values.end(), speaker.currentEmbedding.begin(), speaker.currentEmbedding.end());
        scan_.offsets.push_back(scan_.values.size());
        // Rows follow the table's iteration order. forEachEmbedding numbers rows in that same
        // order, so a row index points to the same speaker whichever path is taken while the table
        // is unchanged.
        scan_.ids.push_back(speaker.id());
    }
    scanValid_ = true;
}

void SpeakerManager::refreshScanRow(std::size_t row, const Speaker& speaker) {
    // A row that no longer holds this speaker, or has a different length, is left alone instead of
    // being overwritten.
    if (row >= scan_.ids.size() || scan_.ids[row] != speaker.id()) return;
    const std::size_t begin = scan_.offsets[row], length = scan_.offsets[row + 1] - begin;
    if (speaker.currentEmbedding.size() != length) return;
    std::copy(speaker.currentEmbedding.begin(), speaker.currentEmbedding.end(),
              scan_.values.begin() + static_cast<std::ptrdiff_t>(begin));
    // The flag is set again here because the row now matches the speaker's current embedding.
    scanValid_ = true;
}

template <class Visit>
void SpeakerManager::forEachEmbedding(Visit&& visit) const {
    // Without a valid scan, embeddings are read straight from the table, so results match the scan
    // path but without the contiguous layout.
    if (scanValid_) {
        for (std::size_t row = 0; row < scan_.ids.size(); ++row)
            visit(row, scan_.ids[row],
                  std::span<const float>(scan_.values.data() + scan_.offsets[row],
                                         scan_.offsets[row + 1] - scan_.offsets[row]));
        return;
    }
    std::size_t row = 0;
    for (const auto& [key, speaker] : speakerDatabase_)
        visit(row++, speaker.id(), std::span<const float>(speaker.currentEmbedding));
}

SpeakerMatch SpeakerManager::nearestSpeaker(const std::vector<float>& embedding, std::size_t* nearestRow) const {
    // Starting at infinity means an empty database returns no id with infinite distance, and a
    // distance of +inf can never win.
    SpeakerMatch nearest{std::nullopt, kInfinity};
    const std::string* best = nullptr;
    const float squares = SpeakerUtilities::sumOfSquares(embedding);
    forEachEmbedding([&](std::size_t row, const std::string& id, std::span<const float> stored) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, squares, stored);
        // NaN never compares smaller, so it never wins.
        if (distance < nearest.distance) {
            nearest.distance = distance;
            best = &id;
            if (nearestRow) *nearestRow = row;
        }
    });
    if (best) nearest.id = *best;
    return nearest;
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding,
                                           float speechDuration, float distance, std::optional<std::size_t> scanRow) {
    // The flag is read before the non-const lookup through table(), so the refresh depends on the
    // scan's state when the update began.
    const bool scanWasValid = scanValid_;
    Speaker* speaker = find(id);
    // Only this speaker changes: its row of the scan is refreshed instead of rebuilding them all.
    const auto refresh = [&] {
        if (scanWasValid && scanRow && speaker) refreshScanRow(*scanRow, *speaker);
    };
    if (!speaker) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    // Only a close match moves the embedding, with alpha 0.9. A match between embeddingThreshold
    // and speakerThreshold adds only duration and a timestamp. A near-zero embedding in the close
    // branch adds nothing, not even duration, because updateMainEmbedding also returns early on
    // it.
    if (distance < embeddingThreshold) {
        if (!embedding_math::isNearZero(embedding))
            speaker->updateMainEmbedding(speechDuration, embedding, platform::UUID(), kUpdateAlpha);
        refresh();
        return;
    }
    speaker->duration += speechDuration;
    speaker->updatedAt = platform::Date::now();
    refresh();
}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    // The length is checked against the fixed embeddingSize before anything else, so wrong-length
    // input never reaches the table.
    if (static_cast<std::int64_t>(embedding.size()) != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalized = l2Normalize(embedding);
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    prepareScan();
    std::size_t row = 0;
    const SpeakerMatch nearest = nearestSpeaker(normalized, &row);
    // Assignment needs a distance strictly below the threshold, while findSpeaker accepts a
    // distance equal to it. The returned speaker is a copy taken after the update.
    if (nearest.id && nearest.distance < threshold) {
        updateExistingSpeaker(*nearest.id, normalized, speechDuration, nearest.distance, row);
        const Speaker* stored = std::as_const(*this).find(*nearest.id);
        return stored ? std::optional<Speaker>(*stored) : std::nullopt;
    }
    // Written as a negated >= so that a NaN duration also fails and creates no speaker.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + platform::NumberText::description(speechDuration) +
                      "s) to create new speaker");
        return std::nullopt;
    }

    // Known speakers loaded or upserted earlier may already hold the counter's next ids: skip them
    // rather than replace a stored speaker.
    std::int64_t k = nextSpeakerId_;
    while (speakerDatabase_.count(std::to_string(k)) != 0 && k != kMaxId) ++k;
    std::string id = std::to_string(k);
    // The loop stops at kMaxId even when that id is taken. This second check catches that case
    // rather than replacing the stored speaker.
    if (speakerDatabase_.count(id) != 0) {
        logger_.error("No free speaker id left to create speaker");
        return std::nullopt;
    }
    nextSpeakerId_ = after(k);
    highestSpeakerId_ = std::max(highestSpeakerId_, k);

    // A decimal id is its own NFC form, so inserting under id below uses the same key as find.
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, std::nullopt, std::nullopt, false);
    // The raw embedding is the history's first entry. Recomputing the mean of that single unit
    // vector leaves the main embedding unchanged.
    speaker.addRawEmbedding(RawEmbedding(platform::UUID(), normalized, platform::Date::now()));
    const Speaker& stored = table().emplace(id, std::move(speaker)).first->second;
    logger_.info("Created new speaker " + id +
                 " (distance to closest: " + platform::NumberText::description(nearest.distance) + ")");
    return stored;
}

// ----- Loading and curating -----

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // Reset runs first, so in reset mode only permanent speakers kept by preserveIfPermanent can
    // collide with the incoming list, and those collisions are skipped.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    // highest is taken over this list alone. Stored speakers outside it are not counted, and
    // assignSpeaker's skip loop steps over any of their ids that collide later. Negative numeric
    // ids never raise it above 0.
    std::int64_t highest = 0;
    for (const Speaker& speaker : speakers) {
        const std::string& id = speaker.id();
        if (static_cast<std::int64_t>(speaker.currentEmbedding.size()) != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(speaker.currentEmbedding.size()));
            continue;
        }
        if (Speaker* existing = find(id)) {
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    continue;
                case SpeakerInitializationMode::merge:
                    if (existing->isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // Merge mode always replaces the stored name with the incoming one, and the
                    // history, duration and update count are combined by mergeWith.
                    existing->mergeWith(speaker, speaker.name);
                    break;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (existing->isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    *existing = speaker;
                    break;
            }
        } else {
            // A skipped or invalid speaker never reaches this point, so its id does not raise
            // highest below.
            table().emplace(canonicalSpeakerId(id), speaker);
        }
        if (const std::optional<std::int64_t> number = numericSpeakerId(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    highestSpeakerId_ = highest;
    nextSpeakerId_ = after(highest);
    logger_.info("Initialized with " + std::to_string(table().size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        // After keeping only permanent speakers, the counters are rebuilt from the survivors. For
        // example, if "7" and "3" remain, the next id is 8.
        std::erase_if(table(), [](const auto& entry) { return !entry.second.isPermanent; });
        std::int64_t highest = 0;
        for (const auto& [key, speaker] : table())
            if (const std::optional<std::int64_t> number = numericSpeakerId(speaker.id()))
                highest = std::max(highest, *number);
        highestSpeakerId_ = highest;
        nextSpeakerId_ = after(highest);
    } else {
        table().clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    if (Speaker* existing = find(speaker.id())) {
        // For an existing speaker, every field but the id and createdAt is taken from the incoming
        // record. The embedding is copied as given, without normalisation.
        existing->currentEmbedding = speaker.currentEmbedding;
        existing->duration = speaker.duration;
        existing->rawEmbeddings = speaker.rawEmbeddings;
        existing->updateCount = speaker.updateCount;
        existing->updatedAt = speaker.updatedAt;
        existing->name = speaker.name;
        // Permanence can be turned on through an upsert but not turned off. Only revokePermanence
        // and resetPermanentFlags clear it.
        existing->isPermanent = existing->isPermanent || speaker.isPermanent;
        logger_.info("Updated existing speaker: " + speaker.id());
        return;
    }
    // A new speaker goes through the field-wise overload, so it gets the same counter update and
    // its own createdAt.
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<platform::Date> createdAt, std::optional<platform::Date> updatedAt,
                                   bool isPermanent) {
    if (Speaker* existing = find(id)) {
        existing->currentEmbedding = currentEmbedding;
        existing->duration = duration;
        existing->rawEmbeddings = rawEmbeddings;
        existing->updateCount = updateCount;
        // A missing updatedAt means now, and a missing name keeps the stored one. Both are applied
        // only on this update path.
        existing->updatedAt = updatedAt.value_or(platform::Date::now());
        if (name) existing->name = *name;
        existing->isPermanent = existing->isPermanent || isPermanent;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    const platform::Date now = platform::Date::now();
    // A new speaker is built through the public constructor, so its main embedding is stored at
    // unit length and a missing name becomes the id.
    Speaker speaker(id, name, currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                    isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    table().emplace(canonicalSpeakerId(id), std::move(speaker));
    if (const std::optional<std::int64_t> number = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        // The counter only moves forward. For example, inserting "12" when the next id is 5 makes
        // it 13, and inserting "3" then leaves it at 13.
        nextSpeakerId_ = std::max(nextSpeakerId_, after(*number));
    }
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    Speaker* speaker = find(id);
    if (!speaker) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [key, speaker] : table()) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    const std::string sourceKey = canonicalSpeakerId(sourceId);
    // Merging a speaker into itself, even under a different spelling of the same canonical id, is
    // refused. Otherwise the merge would double its history and the erase would then delete it.
    if (sourceKey == canonicalSpeakerId(destinationId) || table().empty()) return;
    const auto source = table().find(sourceKey);
    Speaker* destination = find(destinationId);
    if (source == table().end() || !destination) return;
    // Only the source's permanence is checked. A permanent destination still absorbs the source
    // and keeps its own flag.
    if (stopIfPermanent && source->second.isPermanent) return;
    // The destination reads the source before it is erased. Erasing one entry leaves the pointer
    // to the other entry usable.
    destination->mergeWith(source->second, mergedName);
    table().erase(source);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto it = table().find(canonicalSpeakerId(id));
    // Permanence is checked before existence, so a permanent speaker is reported as permanent
    // rather than not found.
    if (keepIfPermanent && it != table().end() && it->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == table().end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    table().erase(it);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeMatching(const Predicate& matches, bool keepIfPermanent, std::string_view reason) {
    for (auto it = table().begin(); it != table().end();) {
        const Speaker& speaker = it->second;
        if (!matches(speaker) || (keepIfPermanent && speaker.isPermanent)) {
            ++it;
            continue;
        }
        logger_.info("Removing speaker " + speaker.id() + std::string(reason));
        // erase returns the iterator after the removed entry, which lets the loop continue without
        // skipping or revisiting anything.
        it = table().erase(it);
    }
}

void SpeakerManager::removeSpeakersInactive(platform::Date since, bool keepIfPermanent) {
    // Strict < keeps a speaker updated exactly at the cutoff.
    removeMatching([since](const Speaker& speaker) { return speaker.updatedAt < since; }, keepIfPermanent,
                   " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // For example, seconds = 3600 removes every unprotected speaker not updated in the last hour.
    removeSpeakersInactive(platform::Date::now().addingTimeInterval(-seconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    removeMatching(predicate, keepIfPermanent, " based on predicate");
}

bool SpeakerManager::reassignSegment(const platform::UUID& segmentId, const std::string& fromId,
                                     const std::string& toId) {
    Speaker* source = find(fromId);
    Speaker* destination = find(toId);
    if (!source || !destination) {
        logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    auto& history = source->rawEmbeddings;
    const auto it = std::find_if(history.begin(), history.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (it == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        return false;
    }
    // Moving an entry within one history would only duplicate it.
    if (source == destination) {
        logger_.warning("Segment " + segmentId.uuidString() + " already belongs to speaker " + fromId);
        return false;
    }
    RawEmbedding moved = *it;
    history.erase(it);
    // Only the histories change here: neither main embedding is recomputed and the destination's
    // history is not trimmed.
    destination->rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    return true;
}

// ----- Reading -----

SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                         std::optional<float> speakerThreshold) const {
    const SpeakerMatch nearest = nearestSpeaker(embedding);
    // Inclusive here, unlike assignSpeaker. A miss always reports no id with infinite distance,
    // whatever the nearest distance actually was.
    if (nearest.id && nearest.distance <= speakerThreshold.value_or(this->speakerThreshold)) return nearest;
    return {std::nullopt, kInfinity};
}

std::vector<SpeakerDistance> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                  std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<SpeakerDistance> matches;
    const float squares = SpeakerUtilities::sumOfSquares(embedding);
    forEachEmbedding([&](std::size_t, const std::string& id, std::span<const float> stored) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, squares, stored);
        if (distance <= threshold) matches.push_back({id, distance});
    });
    // stable_sort keeps scan order among equal distances, so ties come out in row order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SpeakerDistance& a, const SpeakerDistance& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [key, speaker] : speakerDatabase_)
        if (predicate(speaker)) ids.push_back(speaker.id());
    return ids;
}

std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                              bool excludeIfBothPermanent) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<MergeablePair> pairs;
    for (auto i = speakerDatabase_.begin(); i != speakerDatabase_.end(); ++i) {
        const Speaker& first = i->second;
        // Each unordered pair is visited once, because j always starts after i.
        for (auto j = std::next(i); j != speakerDatabase_.end(); ++j) {
            const Speaker& second = j->second;
            if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + first.id() + " and " + second.id() +
                             " as both are permanent");
                continue;
            }
            // Written as a negated < so that a NaN distance also skips the pair.
            if (!(SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding) < threshold))
                continue;
            // In a pair with exactly one permanent speaker, the permanent id is always placed
            // second. Two non-permanent speakers come out as (second, first).
            if (second.isPermanent)
                pairs.push_back({first.id(), second.id()});
            else
                pairs.push_back({second.id(), first.id()});
        }
    }
    return pairs;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    return find(id) != nullptr;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const Speaker* speaker = find(id);
    return speaker ? std::optional<Speaker>(*speaker) : std::nullopt;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    list.reserve(speakerDatabase_.size());
    for (const auto& [key, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    return findSpeakers([](const Speaker&) { return true; });
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database returns default stats and logs nothing.
    if (speakerDatabase_.empty()) return {};
    GlobalSpeakerStats stats;
    stats.totalSpeakers = speakerCount();
    // Update counts are summed wider than 64 bits: decoded or saturated counts cannot overflow it.
    __int128 updates = 0;
    for (const auto& [key, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // The average update count divided by ten. For example, counts 5, 10 and 15 give 30 / 3 / 10 =
    // 1.0. The log shows the uncapped value, and the stored value is capped at 1.
    const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + platform::NumberText::fixed(stats.totalDuration, 1) +
                 "s, Avg confidence: " + platform::NumberText::fixed(average, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(average, 1.0f);
    return stats;
}

}  // namespace sonaric
