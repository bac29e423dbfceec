// The word-level seam between a sliding window and the transcript accepted before it.

#include <gtest/gtest.h>

#include "Sonaric/ASR/Batch/WindowSeam.hpp"

using namespace sonaric;

namespace {

const std::string mark = "\xE2\x96\x81";

struct Seam {
    std::vector<std::int64_t> previous, previousFrames;
    std::vector<std::string> previousPieces;
    std::int64_t boundary;
    std::vector<std::int64_t> current, currentFrames;
    std::vector<std::string> currentPieces;
    std::vector<std::string> suppressedPieces = {};
    std::vector<std::int64_t> suppressedFrames = {};
    WindowSeamMerge expected;
};

TEST(WindowSeamWords, DecidesWhatTheWindowRepeatsAndWhatItReplaces) {
    const std::vector<Seam> cases{
        // The transcript's cut word "hel" is replaced by the window's "hello".
        {{10, 11},
         {50, 60},
         {mark + "the", mark + "hel"},
         1,
         {12, 13},
         {60, 70},
         {mark + "hello", mark + "world"},
         {},
         {},
         {1, 0}},
        // The same complete word at nearly the same frame: the window's copy goes.
        {{10, 11},
         {50, 60},
         {mark + "the", mark + "cat"},
         1,
         {11, 13},
         {62, 70},
         {mark + "cat", mark + "sat"},
         {},
         {},
         {0, 1}},
        // A leading fragment that continues an earlier word is always dropped.
        {{10, 11},
         {50, 60},
         {mark + "the", mark + "walk"},
         1,
         {14, 15},
         {61, 70},
         {"ing", mark + "next"},
         {},
         {},
         {0, 1}},
        // Keys ignore case, the typographic apostrophe and outer punctuation: "Don’t" repeats "don't".
        {{10, 11, 12, 13, 14},
         {40, 44, 45, 46, 60},
         {mark + "don", "'", "t", ".", mark + "go"},
         4,
         {20, 21, 22, 14},
         {41, 43, 44, 60},
         {mark + "Don", "\xE2\x80\x99", "t", mark + "go"},
         {},
         {},
         {0, 4}},
        // The window must reach more than 5 frames past the transcript's last frame (60) before the
        // cut word is replaced: "hello" at 60 with nothing after 65 leaves "hel" in place, and the
        // window's word stays since the transcript does not hold it.
        {{10, 11}, {50, 60}, {mark + "the", mark + "hel"}, 1, {12}, {60}, {mark + "hello"}, {}, {}, {0, 0}},
        {{10, 11},
         {50, 60},
         {mark + "the", mark + "hel"},
         1,
         {12, 13},
         {60, 65},
         {mark + "hello", mark + "world"},
         {},
         {},
         {0, 0}},
        {{10, 11},
         {50, 60},
         {mark + "the", mark + "hel"},
         1,
         {12, 13},
         {60, 66},
         {mark + "hello", mark + "world"},
         {},
         {},
         {1, 0}},
        // Guards.
        {{10, 11}, {50, 60}, {mark + "the", mark + "cat"}, 0, {11}, {62}, {mark + "cat"}, {}, {}, {0, 0}},
        {{10, 11}, {50, 60}, {mark + "the", mark + "cat"}, 2, {11}, {62}, {mark + "cat"}, {}, {}, {0, 0}},
        {{10, 11}, {50}, {mark + "the", mark + "cat"}, 1, {11}, {62}, {mark + "cat"}, {}, {}, {0, 0}},
        {{10, 11}, {50, 60}, {mark + "the", mark + "cat"}, 1, {}, {}, {}, {}, {}, {0, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Seam& c = cases[i];
        EXPECT_EQ(
            mergeWindowSeamWords(c.previous, c.previousFrames, c.boundary, c.current, c.currentFrames, c.currentPieces,
                                 c.previousPieces, c.suppressedPieces, c.suppressedFrames, 5, 10),
            c.expected)
            << i;
    }
}

TEST(WindowSeamWords, TimedTokensAndTheLastWordStart) {
    EXPECT_EQ(timedTokens({1, 2}, std::vector<std::int64_t>{5, 6}), (std::vector<TimedToken>{{1, 5}, {2, 6}}));
    EXPECT_EQ(timedTokens({1, 2}, std::vector<std::int64_t>{5}), (std::vector<TimedToken>{{1, -1}, {2, -1}}));
    EXPECT_EQ(timedTokens({1}, std::nullopt), (std::vector<TimedToken>{{1, -1}}));
    EXPECT_TRUE(tokenFramesMatch({1, -1}, {1, 500}, 10));
    EXPECT_TRUE(tokenFramesMatch({1, 20}, {1, 30}, 10));
    EXPECT_FALSE(tokenFramesMatch({1, 20}, {1, 31}, 10));
    EXPECT_FALSE(tokenFramesMatch({1, -1}, {2, -1}, 10));
    EXPECT_EQ(lastWordStartIndex({mark + "a", "b", " c", "d"}), 2u);
    EXPECT_EQ(lastWordStartIndex({mark + "a", "b"}), std::nullopt);
    EXPECT_EQ(lastWordStartIndex({}), std::nullopt);
}

}  // namespace
