#pragma once
// Turns the changing partial text of a live recogniser into a stable display: committed text that
// no longer changes and a ghost tail that still may. Text is committed through the last sentence
// mark, at an end of utterance, on request, or (optionally) after a quiet debounce time.
//
//   PunctuationCommitLayer layer(0.8, {".", "?", "!"}, true);
//   layer.setUpdateCallback([](const CommitLayerUpdate& u) { show(u.totalText); });
//   layer.processPartialText("Hello world. How are");   // commits "Hello world. "

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonaric {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    // The mark (one character, UTF-8) of a punctuation commit; empty for the other kinds.
    std::string mark;

    static CommitReason punctuation(std::string character) { return {Kind::punctuation, std::move(character)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    friend bool operator==(const CommitReason&, const CommitReason&) = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;

    // The ghost text alone, the committed text alone, or both run together without a separator.
    static std::string joinedText(const std::string& committed, const std::string& ghost);
};

class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `punctuationMarks` holds characters (grapheme clusters, UTF-8). A negative or non-finite
    // `debounceTimeout` is treated as 0 (the timer then commits at once) rather than reaching the sleep.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    // Called outside the layer's lock, from the calling thread or from the debounce timer's thread.
    void setUpdateCallback(UpdateCallback callback);

    double debounceTimeout() const noexcept;
    std::string committedText() const;
    std::string ghostText() const;
    std::chrono::system_clock::time_point lastUpdateTime() const;

    struct Shared;

private:
    CommitLayerUpdate commitGhostText(CommitReason reason);

    std::shared_ptr<Shared> shared_;
};

}  // namespace sonaric
