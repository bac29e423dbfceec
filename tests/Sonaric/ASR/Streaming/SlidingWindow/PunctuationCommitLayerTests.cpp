/*
 * Tests a layer that splits streamed partial text into committed text, up to and including the
 * last sentence mark, and ghost text after it. Each test builds a layer from a timeout in seconds,
 * a set of marks and a flag, and subscribes an UpdateRecorder. It then feeds partial text, end of
 * utterance, manual commits or a reset, and checks both the returned update and the reported ones.
 * Timer updates arrive on another thread, so tests wait on the recorder's condition variable
 * instead of sleeping.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Sonaric/ASR/Streaming/SlidingWindow/PunctuationCommitLayer.hpp"

using namespace sonaric;

namespace {

// Each entry is one character; a mark counts only when it stands alone, not joined to a following
// combining mark.
const std::set<std::string> sentenceMarks{".", "?", "!"};

// Collects the updates the layer reports, so a test can wait for the timer's update without timing it.
struct UpdateRecorder {
    // Guards updates, because the callback can run on the timer's thread while the test thread
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommitLayerUpdate> updates;

    // The lambda captures this, so the recorder must outlive every layer it is given to; the
    // destruction test declares it outside the layer's scope for that reason.
    PunctuationCommitLayer::UpdateCallback callback() {
        return [this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            // Notifying while holding the lock wakes any waitForCount whose predicate may now
            // hold.
            changed.notify_all();
        };
    }
    // Returns false once limit passes without enough updates; the predicate also covers updates
    // that arrived before the wait began. The ten-second default is only a ceiling against hangs.
    bool waitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return updates.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
};

}  // namespace

// The cases show that a space follows a mark when the next character is not whitespace
// ("Wait!Stop" gives "Wait! Stop"), that existing whitespace stays in the committed part, and that
// empty input yields no reason.
TEST(PunctuationCommitLayer, PartialTextTable) {
    const struct {
        const char* text;
        const char* committed;
        const char* ghost;
        const char* total;
        std::optional<CommitReason> reason;
    } cases[] = {
        {"Hello world. How are", "Hello world. ", "How are", "Hello world. How are", CommitReason::punctuation(".")},
        {"Done.", "Done. ", "", "Done. ", CommitReason::punctuation(".")},
        {"Wait!Stop", "Wait! ", "Stop", "Wait! Stop", CommitReason::punctuation("!")},
        {"One. Two. Three", "One. Two. ", "Three", "One. Two. Three", CommitReason::punctuation(".")},
        {"Why?\n\t Now", "Why?\n\t ", "Now", "Why?\n\t Now", CommitReason::punctuation("?")},
        {"no mark here", "", "no mark here", "no mark here", std::nullopt},
        {"", "", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A 60-second timeout keeps the timer from firing during a case, and a fresh layer per
        // case keeps cases independent.
        PunctuationCommitLayer layer(60.0, sentenceMarks, true);
        UpdateRecorder recorder;
        layer.setUpdateCallback(recorder.callback());
        const auto update = layer.processPartialText(c.text);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, c.total);
        EXPECT_EQ(update.lastCommitReason, c.reason);
        // Each processPartialText call reports exactly one update, matching the one it returns.
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_EQ(recorder.updates[0].totalText, c.total);
    }
}

// Marks are characters: a full stop followed by a combining mark is no full stop.
TEST(PunctuationCommitLayer, MarksAreCharacters) {
    PunctuationCommitLayer layer(60.0, {".", "\u3002"}, false);
    // U+0301 follows the dot, so no mark is found and nothing commits.
    auto update = layer.processPartialText("a.\u0301 b");
    EXPECT_EQ(update.committedText, "");
    // The ideographic full stop is in this layer's set, so "你好。" commits with an added space and
    // "再" stays ghost.
    update = layer.processPartialText("\u4F60\u597D\u3002\u518D");
    EXPECT_EQ(update.committedText, "\u4F60\u597D\u3002 ");
    EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation("\u3002"));
}

TEST(PunctuationCommitLayer, DebounceCommitsGhostText) {
    PunctuationCommitLayer layer(0.02, sentenceMarks, true);
    UpdateRecorder recorder;
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("First.");
    layer.processPartialText("no mark here");
    // Three updates come from the two calls plus the timer, which appends the ghost "no mark here"
    // after "First. ".
    ASSERT_TRUE(recorder.waitForCount(3));
    const auto& timed = recorder.updates[2];
    EXPECT_EQ(timed.committedText, "First. no mark here");
    EXPECT_EQ(timed.ghostText, "");
    EXPECT_EQ(timed.totalText, "First. no mark here");
    EXPECT_EQ(timed.lastCommitReason, CommitReason::debounceTimeout());
}

// The second partial text replaces the ghost instead of appending to it, which is why the
// committed result is "second" alone.
TEST(PunctuationCommitLayer, OnlyTheLatestTimerCommits) {
    PunctuationCommitLayer layer(0.05, sentenceMarks, true);
    UpdateRecorder recorder;
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("first");
    layer.processPartialText("second");
    ASSERT_TRUE(recorder.waitForCount(3));
    // The first timer was replaced: it must not add a fourth update however late it wakes.
    EXPECT_FALSE(recorder.waitForCount(4, std::chrono::milliseconds(150)));
    EXPECT_EQ(recorder.updates[2].committedText, "second");
    EXPECT_EQ(layer.committedText(), "second");
}

TEST(PunctuationCommitLayer, TimerWithoutCommitOrAfterEouStaysSilent) {
    {
        // With the third argument false, the timer adds no update and the text stays ghost.
        PunctuationCommitLayer layer(0.01, sentenceMarks, false);
        UpdateRecorder recorder;
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("no mark here");
        EXPECT_FALSE(recorder.waitForCount(2, std::chrono::milliseconds(100)));
        EXPECT_EQ(layer.ghostText(), "no mark here");
    }
    {
        // A negative timeout is clamped to zero instead of reaching the sleep: the timer commits at once.
        PunctuationCommitLayer layer(-5.0, sentenceMarks, true);
        // The clamped value is what debounceTimeout reports.
        EXPECT_EQ(layer.debounceTimeout(), 0.0);
        UpdateRecorder recorder;
        layer.setUpdateCallback(recorder.callback());
        layer.processPartialText("tail");
        ASSERT_TRUE(recorder.waitForCount(2));
        EXPECT_EQ(recorder.updates[1].lastCommitReason, CommitReason::debounceTimeout());
        EXPECT_EQ(layer.committedText(), "tail");
    }
}

TEST(PunctuationCommitLayer, EouManualCommitAndReset) {
    PunctuationCommitLayer layer(60.0, sentenceMarks, true);
    UpdateRecorder recorder;
    layer.setUpdateCallback(recorder.callback());

    // End of utterance on an empty layer still reports, with the endOfUtterance reason.
    auto update = layer.processEOU();
    EXPECT_EQ(update.committedText, "");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

    layer.processPartialText("Hi. there");
    update = layer.processEOU();
    EXPECT_EQ(update.committedText, "Hi. there");  // ends in whitespace: no extra space
    layer.processPartialText("more");
    update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "Hi. there more");  // ends in a letter: one space inserted
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.totalText, "Hi. there more");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

    const auto before = recorder.count();
    // Reset reports exactly one update, with all three texts empty and no reason.
    layer.reset();
    ASSERT_EQ(recorder.count(), before + 1);
    const auto& cleared = recorder.updates.back();
    EXPECT_EQ(cleared.committedText, "");
    EXPECT_EQ(cleared.ghostText, "");
    EXPECT_EQ(cleared.totalText, "");
    EXPECT_FALSE(cleared.lastCommitReason.has_value());
}

TEST(PunctuationCommitLayer, DestroyedLayerTimerDoesNothing) {
    UpdateRecorder recorder;
    {
        PunctuationCommitLayer layer(0.01, sentenceMarks, true);
        layer.setUpdateCallback(recorder.callback());
        // The 10 ms timer is still pending when the layer goes out of scope; the wait checks that
        // it never reports afterwards.
        layer.processPartialText("pending");
    }
    EXPECT_FALSE(recorder.waitForCount(2, std::chrono::milliseconds(100)));
}
