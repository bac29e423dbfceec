/*
 * Keeps the committed text and the ghost tail in a `Shared` object held by `shared_ptr`, so the
 * detached debounce timer can reach it through a weak pointer and quietly stop once the layer is
 * gone. Every mutating call takes the `delivery` lock, then the field lock; it changes the text,
 * builds an update, drops the field lock and runs the callback while still holding `delivery`.
 * `processPartialText` commits through the last punctuation mark and restarts the timer only when
 * it finds no mark. End of utterance, manual commit and the timer append the whole ghost to the
 * committed text. A generation counter, bumped on every cancel, lets a timer that has already
 * woken see that it was replaced.
 */
#include "Sonaric/ASR/Streaming/SlidingWindow/PunctuationCommitLayer.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Platform/Concurrency/Sleep.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

// No separator is added here, unlike `commitGhost`. For example, "Hello. " and "How" give "Hello.
// How".
std::string CommitLayerUpdate::joinedText(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    return committed + ghost;
}

namespace {

// Character.isWhitespace: the character's first scalar is a white-space scalar.
bool isWhitespaceCharacter(std::string_view character) {
    // An empty string is not whitespace, and it is never handed to the decoder.
    if (character.empty()) return false;
    std::size_t i = 0;
    // `decode` reads the scalar at offset `i`, here 0, so only the first scalar of a cluster is
    // tested.
    return platform::CharacterSet::whitespacesAndNewlines().contains(platform::utf8::decode(character, i));
}

}  // namespace

struct PunctuationCommitLayer::Shared {
    double debounceTimeout = 0;
    std::set<std::string> punctuationMarks;
    bool commitOnTimeout = false;

    // Held from making an update until its callback returns, so that updates reach the callback in
    // the order they were made even when the timer's thread and a caller race (a zero debounce
    // commits at once). Recursive: a callback may call back into the layer.
    std::recursive_mutex delivery;
    mutable std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    std::optional<platform::Task<void>> debounceTask;
    // The timer captures this value when it starts and compares it after its sleep; any cancel in
    // between makes the two differ.
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;
    // Set at construction and refreshed by each `makeUpdate`.
    std::chrono::system_clock::time_point lastUpdateTime = std::chrono::system_clock::now();

    // Under the lock.
    void cancelTimer() {
        if (debounceTask) debounceTask->cancel();
        debounceTask.reset();
        // The bump also covers a timer that has already passed its cancellation check.
        ++debounceGeneration;
    }
    // Puts one space between the two parts unless the committed text already ends in whitespace.
    // For example, "Hi" and "there" give "Hi there". An empty ghost leaves both untouched.
    void commitGhost() {
        if (ghostText.empty()) return;
        if (!committedText.empty()) {
            const auto characters = platform::Unicode::characters(committedText);
            if (!isWhitespaceCharacter(characters.back())) committedText += ' ';
        }
        committedText += ghostText;
        ghostText.clear();
    }
    CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) {
        lastUpdateTime = std::chrono::system_clock::now();
        return {committedText, ghostText, CommitLayerUpdate::joinedText(committedText, ghostText), std::move(reason),
                lastUpdateTime};
    }

    static void startTimer(const std::shared_ptr<Shared>& self);
};

// Called with the field lock held. The generation, timeout and commit flag are copied so the task
// never reads those fields unlocked, and the weak pointer keeps the task from keeping the state
// alive.
void PunctuationCommitLayer::Shared::startTimer(const std::shared_ptr<Shared>& self) {
    const std::uint64_t generation = self->debounceGeneration;
    const double timeout = self->debounceTimeout;
    const bool commits = self->commitOnTimeout;
    std::weak_ptr<Shared> weak = self;
    self->debounceTask = platform::Task<void>::detached([weak, generation, timeout, commits] {
        try {
            platform::sleep(std::chrono::duration<double>(timeout));
        } catch (...) {
            return;  // cancelled while sleeping
        }
        // Without `commitOnTimeout` the timer only waits out the delay and ends.
        if (platform::Task<void>::isCancelled() || !commits) return;
        auto layer = weak.lock();
        if (!layer) return;
        CommitLayerUpdate update;
        // `delivery` is taken before the field lock, in the same order as the public methods, so
        // the two paths cannot deadlock.
        std::lock_guard order(layer->delivery);
        UpdateCallback callback;
        {
            std::lock_guard lock(layer->mutex);
            // A timer replaced after its sleep ended must not commit what a later call already handled.
            if (layer->debounceGeneration != generation || layer->ghostText.empty()) return;
            layer->commitGhost();
            update = layer->makeUpdate(CommitReason::debounceTimeout());
            callback = layer->updateCallback;
        }
        if (callback) callback(update);
    });
}

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : shared_(std::make_shared<Shared>()) {
    shared_->debounceTimeout = std::isfinite(debounceTimeout) && debounceTimeout > 0 ? debounceTimeout : 0.0;
    shared_->punctuationMarks = std::move(punctuationMarks);
    shared_->commitOnTimeout = commitOnTimeout;
}

// The generation bump makes a timer that already woke and locked the state return without
// committing.
PunctuationCommitLayer::~PunctuationCommitLayer() {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelTimer();
}

// The text is taken as everything after the committed text. When it holds a mark, its prefix
// through that mark is appended to the committed text; otherwise it replaces the ghost.
CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    CommitLayerUpdate update;
    std::lock_guard order(shared_->delivery);
    UpdateCallback callback;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelTimer();
        // The boundaries are the start offset of each character plus the end offset, so there is
        // one fewer character than boundaries.
        const auto boundaries = platform::Unicode::characterBoundaries(text);
        const std::size_t count = boundaries.empty() ? 0 : boundaries.size() - 1;
        std::optional<std::size_t> markIndex;
        // The scan runs backwards, so the last mark in the text wins.
        for (std::size_t i = count; i-- > 0;) {
            const std::string character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
            if (shared_->punctuationMarks.count(character)) {
                markIndex = i;
                break;
            }
        }
        if (markIndex) {
            std::size_t afterMark = *markIndex + 1;
            std::size_t afterWhitespace = afterMark;
            // Whitespace after the mark goes into the committed part. For "Hello world. How are",
            // the mark is '.', the space is swallowed, the committed part is "Hello world. " and
            // the ghost is "How are".
            while (afterWhitespace < count &&
                   isWhitespaceCharacter(std::string_view(text).substr(
                       boundaries[afterWhitespace], boundaries[afterWhitespace + 1] - boundaries[afterWhitespace])))
                ++afterWhitespace;
            std::string committed = text.substr(0, boundaries[afterWhitespace]);
            // When nothing followed the mark, a space is added. "Hi.There" commits "Hi. " and
            // leaves "There".
            if (afterWhitespace == afterMark) committed += ' ';
            shared_->committedText += committed;
            shared_->ghostText = text.substr(boundaries[afterWhitespace]);
            const auto mark = text.substr(boundaries[*markIndex], boundaries[afterMark] - boundaries[*markIndex]);
            // No timer is restarted on this path, so the ghost left after a mark waits for the
            // next partial, an end of utterance or a manual commit.
            update = shared_->makeUpdate(CommitReason::punctuation(mark));
        } else {
            // The debounce time counts from the latest partial that has no mark.
            shared_->ghostText = text;
            Shared::startTimer(shared_);
            update = shared_->makeUpdate(std::nullopt);
        }
        callback = shared_->updateCallback;
    }
    if (callback) callback(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    return commitGhostText(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return commitGhostText(CommitReason::manualCommit());
}

// Shared by `processEOU` and `manualCommit`; the two differ only in the reason they report.
CommitLayerUpdate PunctuationCommitLayer::commitGhostText(CommitReason reason) {
    CommitLayerUpdate update;
    std::lock_guard order(shared_->delivery);
    UpdateCallback callback;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelTimer();
        shared_->commitGhost();
        // Reported even when there was nothing to commit.
        update = shared_->makeUpdate(std::move(reason));
        callback = shared_->updateCallback;
    }
    if (callback) callback(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    CommitLayerUpdate update;
    std::lock_guard order(shared_->delivery);
    UpdateCallback callback;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelTimer();
        shared_->committedText.clear();
        shared_->ghostText.clear();
        // A reset is reported with no reason.
        update = shared_->makeUpdate(std::nullopt);
        callback = shared_->updateCallback;
    }
    if (callback) callback(update);
}

// This takes only the field lock, so a delivery already under way keeps the callback it read.
void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(shared_->mutex);
    shared_->updateCallback = std::move(callback);
}

// No lock is needed, because the value is written only in the constructor.
double PunctuationCommitLayer::debounceTimeout() const noexcept {
    return shared_->debounceTimeout;
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->committedText;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ghostText;
}

std::chrono::system_clock::time_point PunctuationCommitLayer::lastUpdateTime() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastUpdateTime;
}

}  // namespace sonaric
