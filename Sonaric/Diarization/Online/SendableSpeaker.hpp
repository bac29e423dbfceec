#pragma once
// A compact copy of a speaker for clients, with a numeric id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Foundation/Date.hpp"

namespace sonaric {

class Speaker;

class SendableSpeaker {
public:
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    platform::Date createdAt, platform::Date updatedAt);
    // The id is the speaker's id read as a decimal integer; any other id text gets a non-negative
    // hash of the text, equal for canonically equal texts within one run of the process.
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    float duration() const noexcept { return duration_; }
    const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
    platform::Date createdAt() const noexcept { return createdAt_; }
    platform::Date updatedAt() const noexcept { return updatedAt_; }

    // The name, or "Speaker #<id>" when the name is empty.
    std::string label() const;

    // Equal ids and names (names compared by canonical equivalence); hashing uses the id alone.
    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b);

private:
    std::int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    platform::Date createdAt_;
    platform::Date updatedAt_;
};

}  // namespace sonaric

template <>
struct std::hash<sonaric::SendableSpeaker> {
    std::size_t operator()(const sonaric::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id());
    }
};
