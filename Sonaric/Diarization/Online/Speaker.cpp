/*
 * Holds one known voice: an id fixed at construction, a main embedding kept at unit length, and a
 * history of raw embeddings the main embedding is recomputed from. Adding, removing or merging
 * history entries each ends in recalculateMainEmbedding, which replaces the main embedding with
 * the unit mean of the history. updateMainEmbedding then blends the new observation on top of that
 * mean. Equality and hashing both use the NFC form of the id, so canonically equal ids agree in
 * maps and sets. The JSON pair writes and reads all nine fields, and reading keeps the stored
 * values unchanged.
 */
#include "Sonaric/Diarization/Online/Speaker.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Diarization/Online/DecodingSupport.hpp"
#include "Sonaric/Diarization/Online/EmbeddingMath.hpp"
#include "Sonaric/Diarization/Online/SendableSpeaker.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

namespace {

// Counters stop at the ends of the 64-bit range instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum;
    // The GCC/Clang builtin reports overflow instead of wrapping. Overflow with b > 0 can only go
    // upward, so INT64_MAX + 1 stays at INT64_MAX.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<platform::Date> createdAt,
                 std::optional<platform::Date> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    // Now is read once, so a speaker built without either timestamp gets createdAt equal to
    // updatedAt.
    const platform::Date now = platform::Date::now();
    id_ = id ? std::move(*id) : platform::UUID().uuidString();
    // This must follow the id line: the default name is the id just chosen, and the optional id
    // has already been moved from.
    this->name = name ? std::move(*name) : id_;
    this->currentEmbedding = l2Normalize(currentEmbedding);
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::UUID& segmentId,
                                  float alpha) {
    // A near-zero observation returns before anything changes, including the added duration and
    // the update count.
    if (embedding_math::isNearZero(embedding)) return;
    const std::vector<float> normalized = l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, platform::Date::now()));
    // The blend is taken against the freshly recomputed history mean, not the previous main embedding.
    if (!currentEmbedding.empty() && currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (std::size_t i = 0; i < blended.size(); ++i)
            blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        currentEmbedding = l2Normalize(blended);
    }
    this->duration += duration;
    updatedAt = platform::Date::now();
    updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (embedding_math::isNearZero(raw.embedding())) return;
    // One entry out per entry in: a history that arrived longer (decoded, or a merge) stays as long.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    std::optional<std::vector<float>> mean = embedding_math::unitMeanOfHistory(rawEmbeddings);
    // With no usable mean, both the main embedding and updatedAt are left as they were.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = platform::Date::now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::UUID& segmentId) {
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    // The entry is copied out before the erase, because the iterator is invalid afterwards.
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Everything is read from `other` first: it may be this speaker itself.
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    const float otherDuration = other.duration;
    const std::int64_t otherUpdateCount = other.updateCount;
    // A self-merge doubles the history before trimming, so it keeps the newest 50 of the
    // duplicates and also doubles the duration and the update count.
    embedding_math::keepNewest(combined, maxRawEmbeddings);
    rawEmbeddings = std::move(combined);
    duration += otherDuration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = platform::Date::now();
    updateCount = saturatingAdd(updateCount, otherUpdateCount);
}

SendableSpeaker Speaker::toSendable() const {
    return SendableSpeaker(*this);
}

nlohmann::ordered_json Speaker::toJson() const {
    nlohmann::ordered_json json;
    json["id"] = id_;
    json["name"] = name;
    json["currentEmbedding"] = currentEmbedding;
    json["duration"] = duration;
    json["createdAt"] = createdAt.timeIntervalSinceReferenceDate();
    json["updatedAt"] = updatedAt.timeIntervalSinceReferenceDate();
    json["updateCount"] = updateCount;
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const RawEmbedding& raw : rawEmbeddings) history.push_back(raw.toJson());
    json["rawEmbeddings"] = std::move(history);
    json["isPermanent"] = isPermanent;
    return json;
}

Speaker Speaker::fromJson(const nlohmann::json& json) {
    using namespace decoding;
    // The tagged constructor skips UUID generation, the default name and normalisation, so the
    // stored values come back exactly as written.
    Speaker speaker(AsStored{}, requireString(json, "id"));
    speaker.name = requireString(json, "name");
    speaker.currentEmbedding = requireFloatArray(json, "currentEmbedding");
    speaker.duration = requireFloat(json, "duration");
    speaker.createdAt = requireDate(json, "createdAt");
    speaker.updatedAt = requireDate(json, "updatedAt");
    speaker.updateCount = requireInt(json, "updateCount");
    const nlohmann::json& history = requireArray(json, "rawEmbeddings");
    speaker.rawEmbeddings.reserve(history.size());
    // The history is not capped on decoding. A longer list stays longer, and addRawEmbedding then
    // removes only one entry per entry added.
    for (const nlohmann::json& raw : history) speaker.rawEmbeddings.push_back(RawEmbedding::fromJson(raw));
    speaker.isPermanent = requireBool(json, "isPermanent");
    return speaker;
}

bool operator==(const Speaker& a, const Speaker& b) {
    // This compares the same NFC form that the std::hash specialisation below hashes, so speakers
    // that compare equal also hash equal.
    return platform::Unicode::canonicallyEqual(a.id_, b.id_);
}

std::string canonicalSpeakerId(std::string_view id) {
    return platform::Unicode::nfc(id);
}

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    return platform::NumberText::parseInt(id);
}

}  // namespace sonaric

std::size_t std::hash<sonaric::Speaker>::operator()(const sonaric::Speaker& speaker) const {
    return std::hash<std::string>{}(sonaric::canonicalSpeakerId(speaker.id()));
}
