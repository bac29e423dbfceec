#include "Sonaric/Diarization/Online/SendableSpeaker.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Diarization/Online/Speaker.hpp"

namespace sonaric {

namespace {

// A decimal id keeps its value. Any other text is hashed; the absolute value of a 64-bit hash would
// overflow for the one most negative value, so the hash is folded into 63 bits instead: non-negative,
// and equal for equal (canonical) texts.
std::int64_t sendableId(const std::string& id) {
    if (const std::optional<std::int64_t> number = numericSpeakerId(id)) return *number;
    const auto hash = static_cast<std::uint64_t>(std::hash<std::string>{}(canonicalSpeakerId(id)));
    return static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 platform::Date createdAt, platform::Date updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(sendableId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const {
    return name_.empty() ? "Speaker #" + std::to_string(id_) : name_;
}

bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id_ == b.id_ && platform::Unicode::canonicallyEqual(a.name_, b.name_);
}

}  // namespace sonaric
