// Creating the CTC tokenizer from a model folder (its own error texts around the BPE ones), the
// default folder, and the three encodings.

#include <gtest/gtest.h>

#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

using namespace sonaric;
using Ids = std::vector<std::int64_t>;
namespace fs = std::filesystem;

namespace {

class CtcTokenizerTest : public vocabtest::FolderTest {
protected:
    // Returns the CtcTokenizerError thrown by loading `directory`; other exception types
    // propagate. If nothing is thrown, a failure is recorded and a placeholder error is returned
    // so the caller's checks can still run.
    CtcTokenizerError creationError() {
        try {
            CtcTokenizer::load(directory);
        } catch (const CtcTokenizerError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return CtcTokenizerError::applicationSupportNotFound();
    }
};

TEST_F(CtcTokenizerTest, CreationErrorsTable) {
    using Case = CtcTokenizerError::Case;
    // No tokenizer has been written yet, so the error is tokenizerNotFound with the folder path in
    // its text. Each creationError call loads again.
    EXPECT_EQ(creationError().errorDescription(), "tokenizer.json not found at " + directory.string());
    EXPECT_EQ(creationError().errorCase(), Case::tokenizerNotFound);
    // Every parse or type failure is wrapped as initializationFailed, with this prefix and the
    // underlying error kept.
    const std::string prefix = "Failed to initialize HuggingFace tokenizer: ";
    const struct {
        std::string json;
        std::string suffix;  // empty: only the prefix is checked
    } cases[] = {
        {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
        {R"({"model":{"type":"Unigram"}})", "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        writeTokenizer(c.json);
        const auto error = creationError();
        EXPECT_EQ(error.errorCase(), Case::initializationFailed) << c.json;
        // rfind(prefix, 0) returns 0 only when the description starts with the prefix.
        EXPECT_EQ(error.errorDescription().rfind(prefix, 0), 0u) << error.errorDescription();
        if (!c.suffix.empty()) {
            EXPECT_EQ(error.errorDescription(), prefix + c.suffix);
        }
        EXPECT_NE(error.underlyingError(), nullptr);
    }
    // missingFile is checked only by constructing it here; loading never triggers it in these
    // tests.
    EXPECT_EQ(CtcTokenizerError::missingFile("vocab.json", "/m").errorDescription(),
              "Missing required file 'vocab.json' in /m");
}

TEST_F(CtcTokenizerTest, EncodingsWithAndWithoutTheMarker) {
    // "ab" with the boundary marker encodes as "▁a" then "b" (4, 3), because the "▁ a" merge comes
    // first and takes the "a". Without the marker, "a b" merges into "ab" (5).
    writeTokenizer(R"({"model":{"type":"BPE","vocab":{"▁":1,"a":2,"b":3,"▁a":4,"ab":5},"merges":["▁ a","a b"]}})");
    const auto tokenizer = CtcTokenizer::load(directory);
    EXPECT_EQ(tokenizer->encode("ab"), (Ids{4, 3}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("ab"), (Ids{5}));
    EXPECT_EQ(tokenizer->encodeVariants("ab"), (std::vector<Ids>{{4, 3}, {5}}));
    // For empty text, the marked encoding is the lone marker (1) and the unmarked one is empty.
    // The two differ, so both are kept.
    EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<Ids>{{1}, {}}));
    // Equal encodings give one list: here the marker merges into a piece that is as unknown as "x".
    writeTokenizer(R"({"model":{"type":"BPE","vocab":{"<unk>":0},"merges":["▁ x"]}})");
    EXPECT_EQ(CtcTokenizer::load(directory)->encodeVariants("X"), (std::vector<Ids>{{0}}));
    writeTokenizer(R"({"model":{"type":"BPE","vocab":{"▁":1,"x":2,"▁x":3},"merges":["▁ x"]}})");
    const auto same = CtcTokenizer::load(directory);
    // With the marker added, " x" gives a lone marker (1) and then "▁x" (3). Without it, the space
    // alone supplies the marker and only 3 remains.
    EXPECT_EQ(same->encodeVariants(" x"), (std::vector<Ids>{{1, 3}, {3}}));
    EXPECT_NE(same->bpeTokenizer, nullptr);
}

TEST_F(CtcTokenizerTest, DefaultFolderFollowsApplicationSupportAndFailsWithoutIt) {
    {
        ScopedEnvironment data("XDG_DATA_HOME", directory.string());
        // The default folder is worked out from XDG_DATA_HOME alone.
        EXPECT_EQ(CtcTokenizer::defaultModelDirectory(), directory / "Sonaric" / "Models" / "parakeet-ctc-110m-coreml");
        EXPECT_FALSE(fs::exists(directory / "Sonaric"));  // nothing is created
    }
    // With both XDG_DATA_HOME and HOME unset there is no base folder, so load() without a path
    // fails before looking for any file.
    ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    ScopedEnvironment home("HOME", std::nullopt);
    try {
        CtcTokenizer::load();
        FAIL();
    } catch (const CtcTokenizerError& e) {
        EXPECT_EQ(e.errorCase(), CtcTokenizerError::Case::applicationSupportNotFound);
        EXPECT_EQ(e.errorDescription(), "Application Support directory not found");
    }
}

}  // namespace
