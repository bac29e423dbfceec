// The custom-vocabulary bias of the multilingual recogniser: surface forms and their piece forms,
// the candidates for a tail of emitted pieces, the biased choice with its flip line, the step-model
// layout a bias asks for, and a folder whose only logits-producing model must be loaded for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronVocabularyBias.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/TinyMultilingualBundles.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;
using Bias = NemotronVocabularyBias;

// Converts Unicode scalars to UTF-8 so piece forms and tails compare as readable strings in the
// expectations.
std::string text(const std::u32string& scalars) {
    return platform::Unicode::utf8(scalars);
}

// An absent weight leaves the term on the boost passed to Bias::make, which is 4.5 in these tests,
// and an absent alias list adds no entries.
CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

// A comparable copy of one bias entry. The defaulted equality lets whole entry lists go through
// EXPECT_EQ.
struct EntryText {
    std::string pieceForm;
    float boost;
    friend bool operator==(const EntryText&, const EntryText&) = default;
};
// gtest's printing hook, so a failed comparison shows each entry's piece form and boost.
void PrintTo(const EntryText& e, std::ostream* os) {
    *os << e.pieceForm << " " << e.boost;
}

// Keeps the entries in the order the bias holds them, since the expectations compare whole ordered
// lists.
std::vector<EntryText> entriesOf(const Bias& bias) {
    std::vector<EntryText> result;
    for (const auto& entry : bias.entries()) result.push_back({text(entry.pieceForm), entry.boost});
    return result;
}

// A one-piece vocabulary. The piece forms expected from it are built from the terms alone, such as
// "▁new▁york" with no matching pieces present.
const std::map<std::int64_t, std::string> someVocabulary{{0, "\u2581x"}};

TEST(MultilingualVocabularyBias, SurfaceFormsBecomeEntriesUnderTheGuards) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<EntryText> entries;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked guards: weights up to 6.0 are kept and 6.5 falls back to 4.5, as does NaN; zero or
    // negative weights drop the term. Lengths count letters without white space, so "a b" and " ab
    // " both have two and are too short. Latin text is lower-cased with ▁ before each word, and e
    // plus a combining diaeresis becomes ë.
    const Case cases[] = {
        {"New York and Zoë (decomposed on input)",
         {term("New York"), term("Zoe\u0308", 5.0f)},
         {{"\u2581new\u2581york", 4.5f}, {"\u2581zo\u00EB", 5.0f}}},
        {"weight 6.0 kept", {term("kestrel", 6.0f)}, {{"\u2581kestrel", 6.0f}}},
        {"weight 6.5 takes the default", {term("kestrel", 6.5f)}, {{"\u2581kestrel", 4.5f}}},
        {"NaN takes the default", {term("kestrel", nan)}, {{"\u2581kestrel", 4.5f}}},
        {"zero and negative weights drop the term",
         {term("kestrel", 0.0f), term("osprey", -1.0f), term("owl")},
         {{"\u2581owl", 4.5f}}},
        {"two Latin letters are too short", {term("AI"), term("owl")}, {{"\u2581owl", 4.5f}}},
        {"two CJK characters are enough; no markers, no spaces", {term("\u6771 \u4EAC")}, {{"\u6771\u4EAC", 4.5f}}},
        {"white space only is dropped", {term("   "), term("owl")}, {{"\u2581owl", 4.5f}}},
        {"an alias is an entry with the term's boost",
         {term("New York City", 3.0f, std::vector<std::string>{"NYC", "ny"})},
         {{"\u2581new\u2581york\u2581city", 3.0f}, {"\u2581nyc", 3.0f}}},
        {"white space does not count towards the length", {term("a b"), term(" ab ")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bias = Bias::make(c.terms, someVocabulary, Bias::defaultBoost);
        // When every term is dropped, make yields no bias at all rather than an empty one.
        if (c.entries.empty()) {
            EXPECT_FALSE(bias.has_value());
            continue;
        }
        ASSERT_TRUE(bias.has_value());
        EXPECT_EQ(entriesOf(*bias), c.entries);
    }
    const auto bias = Bias::make({term("New York"), term("Zoe\u0308", 5.0f)}, someVocabulary, Bias::defaultBoost);
    // The longest piece form, "▁new▁york", has 9 scalars, and that sets how much of the emitted
    // tail is kept.
    EXPECT_EQ(bias->tailCap(), 9u);
}

// Candidates as (id, boost) pairs in the order the bias lists them. The expectations show that
// order as ascending token id.
std::vector<std::pair<std::int64_t, float>> list(Bias& bias) {
    std::vector<std::pair<std::int64_t, float>> result;
    for (const auto& candidate : bias.candidates()) result.emplace_back(candidate.tokenId, candidate.boost);
    return result;
}

TEST(MultilingualVocabularyBias, CandidatesStartAndContinueTerms) {
    const std::map<std::int64_t, std::string> vocabulary{
        {0, "\u2581n"},    {1, "\u2581ne"}, {2, "\u2581new"}, {3, "\u2581y"}, {4, "\u2581yo"},  {5, "\u2581yor"},
        {6, "\u2581york"}, {7, "<blank>"},  {8, "<en>"},      {9, "\u2581"},  {10, "\u2581NE"}, {11, "ork"},
        {12, "\u2581zo"},  {13, "\u00EB"},  {14, "\u2581z"},  {15, "\u6771"}, {16, "\u4EAC"},   {17, "\u6771\u4EAC"}};
    // Newton's 5.5 is the largest boost on the shared pieces ▁ne and ▁new. ▁NE counts as ▁ne, and
    // 京 alone is not a fresh start because 東京 begins with 東.
    auto bias = *Bias::make({term("New York"), term("Newton", 5.5f), term("Zoë", 5.0f), term("\u6771\u4EAC")},
                            vocabulary, Bias::defaultBoost);
    // Fresh starts: two letters at the start of a marked entry (▁ne, ▁new, ▁NE, ▁zo, not ▁n, ▁z or
    // the bare marker); any prefix of an unmarked one; the greatest boost of a shared piece.
    const std::vector<std::pair<std::int64_t, float>> fresh{{1, 5.5f},  {2, 5.5f},  {10, 5.5f},
                                                            {12, 5.0f}, {15, 4.5f}, {17, 4.5f}};
    EXPECT_EQ(list(bias), fresh);

    bias.track(2);  // ▁new: the continuations of New York (single letters count now) and Newton
    auto afterNew = fresh;
    // ▁y … ▁york (ids 3-6) continue the remaining "▁york" and fall between ids 2 and 10. "ork"
    // lacks the marker, and no piece continues "ton", so neither adds anything.
    afterNew.insert(afterNew.begin() + 2, {{3, 4.5f}, {4, 4.5f}, {5, 4.5f}, {6, 4.5f}});
    EXPECT_EQ(list(bias), afterNew);

    const auto tail = bias.tail();
    // The tag <en>, the blank and the unknown id 999 map to no piece, so the tail and the
    // candidates stay as they were.
    bias.track(8);  // a tag, and the blank: no piece, nothing changes
    bias.track(7);
    bias.track(999);
    EXPECT_EQ(bias.tail(), tail);
    EXPECT_EQ(list(bias), afterNew);

    bias.track(6);  // ▁york completes the entry: nothing continues it
    EXPECT_EQ(text(bias.tail()), "\u2581new\u2581york");
    // A completed entry offers no continuation, so only the fresh starts remain.
    EXPECT_EQ(list(bias), fresh);
    // Twenty more ▁york pieces would give a 9 + 100 scalar tail, but only the last tailCap (9)
    // scalars are kept.
    for (int i = 0; i < 20; ++i) bias.track(6);
    EXPECT_EQ(bias.tail().size(), bias.tailCap()) << "the tail keeps the longest entry's length";

    bias.reset();
    bias.track(12);  // ▁zo, then ë continues Zoë
    auto afterZo = fresh;
    // ë (id 13) continues ▁zo at Zoë's 5.0 and sorts after id 12.
    afterZo.insert(afterZo.begin() + 4, {13, 5.0f});
    EXPECT_EQ(list(bias), afterZo);

    bias.reset();
    bias.track(15);  // 東, then 京
    auto afterEast = fresh;
    // 京 (id 16) continues 東 at the default 4.5 and sorts after id 15.
    afterEast.insert(afterEast.begin() + 5, {16, 4.5f});
    EXPECT_EQ(list(bias), afterEast);
    bias.reset();
    EXPECT_TRUE(bias.tail().empty());
    EXPECT_EQ(list(bias), fresh);
}

TEST(MultilingualVocabularyBias, TheChoiceNeedsAStrictlyGreaterBoostedValue) {
    // With "owl" at boost 1.0, the fresh candidates are ▁ow (0) and ▁owl (1). ▁o holds only one
    // letter, so it is not one.
    auto bias = *Bias::make({term("owl", 1.0f)}, {{0, "\u2581ow"}, {1, "\u2581owl"}, {2, "\u2581o"}}, 4.5f);
    struct Case {
        const char* name;
        std::vector<float> values;
        std::int64_t unbiased;
        std::int64_t count;
        std::int64_t choice;
    };
    // Traces: 0.0+1.0 only equals the unbiased 1.0, so id 2 stays. 0.25+1.0=1.25 wins. Then
    // 0.5+1.0=1.5 beats 1.25, so id 1. A count of 1 skips id 1's 9.0. NaN+1.0 compares false, so
    // 0.5+1.0 wins.
    const Case cases[] = {
        {"a level candidate keeps the choice", {0.0f, 0.0f, 1.0f}, 2, 3, 2},
        {"a greater one wins", {0.25f, 0.0f, 1.0f}, 2, 3, 0},
        {"of two, the later wins only when greater still", {0.25f, 0.5f, 1.0f}, 2, 3, 1},
        {"ids not below the count are skipped", {0.0f, 9.0f, 1.0f}, 0, 1, 0},
        {"NaN never wins", {std::nanf(""), 0.5f, 1.0f}, 2, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            bias.choose(c.unbiased, c.count, [&](std::int64_t i) { return c.values[static_cast<std::size_t>(i)]; }),
            c.choice);
    }
}

TEST(MultilingualVocabularyBias, TheLogSwitchParses) {
    using MultilingualEnvironment::parseBiasLogEnabled;
    EXPECT_FALSE(parseBiasLogEnabled(std::nullopt));
    // Only an unset value, an empty string, "0" or "false" in any letter case turns the log off.
    // The match is exact, so "00" and " false" turn it on.
    for (const char* off : {"", "0", "false", "FALSE", "fAlSe"}) EXPECT_FALSE(parseBiasLogEnabled(off)) << off;
    for (const char* on : {"1", "true", "yes", "00", " false"}) EXPECT_TRUE(parseBiasLogEnabled(on)) << on;
}

// A manager on scripted models with the test vocabulary (▁w0 … ▁w14, tags 15-17, blank 20).
struct Installed {
    // Falls back to the scripted merged model only when no merged, argmax-fused or bare decoder is
    // given, so the manager always has a step model.
    explicit Installed(Manager::Models models = {}) {
        if (!models.decoderJoint && !models.decoderJointArgmax && !models.decoder)
            models.decoderJoint = scripts.merged();
        manager.installModels(std::move(models), testConfig(), testTokenizer());
    }
    // An empty plan: the scripted models speak on no frame.
    ScriptedLayouts scripts{{}};
    Manager manager;
};

// A one-dimensional logits array of the given element type. Float16 lets the bias read
// half-precision values.
std::shared_ptr<coreml::MLMultiArray> logitsOf(std::vector<float> values,
                                               MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    auto array = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{static_cast<std::int64_t>(values.size())}, type);
    for (std::size_t i = 0; i < values.size(); ++i) array->set(static_cast<std::int64_t>(i), values[i]);
    return array;
}

TEST(MultilingualVocabularyBias, TheManagersChoiceAndItsFlipLine) {
    Installed installed;
    auto& manager = installed.manager;
    // Fresh candidates need two letters after the marker, so ▁w1 and ▁w12 qualify and ▁w alone
    // does not.
    manager.setCustomVocabulary({term("w12")});  // candidates ▁w1 (id 1) and ▁w12 (id 12), boost 4.5
    ASSERT_NE(manager.vocabularyBias(), nullptr);

    // Class 20 is the blank, so 21 values cover ids 0-20.
    std::vector<float> values(21, -10.0f);
    values[blank] = 2.0f;
    values[12] = -2.5f;  // 2.0 exactly with the boost: level, no flip
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values)), blank);
    values[12] = -2.0f;  // 2.5: the term wins
    ::setenv("SONARIC_BIAS_LOG", "1", 1);
    MultilingualEnvironment::rereadBiasLog();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values)), 12);
    // -2.0 and 2.0 are exact in half precision, so the Float16 logits flip the same way and log
    // the same line.
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values, MLMultiArrayDataType::Float16)), 12);
    values[blank] = -10.0f;
    values[3] = 5.0f;
    values[1] = 1.0f;  // 5.5 beats ▁w3's 5.0, and ▁w12's 2.5 does not beat 5.5
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values)), 1);
    // Each flip line gives the unbiased piece and its raw value, then the chosen piece and its raw
    // value without the boost.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "bias-flip: '<blank>'(2.0) -> '\u2581w12'(-2.0)\n"
              "bias-flip: '<blank>'(2.0) -> '\u2581w12'(-2.0)\n"
              "bias-flip: '\u2581w3'(5.0) -> '\u2581w1'(1.0)\n");

    ::setenv("SONARIC_BIAS_LOG", "false", 1);
    MultilingualEnvironment::rereadBiasLog();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values)), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::unsetenv("SONARIC_BIAS_LOG");
    MultilingualEnvironment::rereadBiasLog();

    // Logits shorter than the candidates' ids: those are skipped.
    EXPECT_EQ(manager.biasedArgmax(*logitsOf({0.0f, -4.0f, 3.0f})), 2);
    EXPECT_EQ(manager.biasedArgmax(*logitsOf({0.0f, -1.0f, 3.0f})), 1);
    EXPECT_FALSE(manager.biasedArgmax(*logitsOf({})).has_value());

    // No usable terms: no bias, the plain first maximum.
    platform::logging::CaptureSink sink;
    // "AI" fails the length guard and owl's 7.0 exceeds 6.0, so one entry ▁owl remains at 4.5,
    // with a warning.
    manager.setCustomVocabulary({term("AI"), term("owl", 7.0f)});
    EXPECT_TRUE(logged(sink,
                       "Custom vocabulary: 1 term(s) with weight > 6.0 use the 4.5 default instead (a weight that "
                       "large is a CTC rescoring value, not a per-token logit bonus)"));
    ASSERT_NE(manager.vocabularyBias(), nullptr);
    EXPECT_EQ(text(manager.vocabularyBias()->entries().at(0).pieceForm), "\u2581owl");
    manager.setCustomVocabulary({term("AI")});
    EXPECT_EQ(manager.vocabularyBias(), nullptr);
    EXPECT_TRUE(logged(sink, "Custom vocabulary: no usable terms after length/weight guards"));
    manager.setCustomVocabulary({});
    EXPECT_EQ(manager.vocabularyBias(), nullptr);
    // With no bias, the plain maximum wins: ▁w3's 5.0.
    EXPECT_EQ(manager.biasedArgmax(*logitsOf(values)), 3);
}

// The models called, each once, in the order of their first call.
std::vector<std::string> modelsCalled(const ScriptedLayouts& scripts) {
    // Keeps the first call of each model and drops repeats, so the list shows which models served
    // the step.
    std::vector<std::string> names;
    for (const auto& call : scripts.calls) {
        if (std::find(names.begin(), names.end(), call.model) == names.end()) names.push_back(call.model);
    }
    return names;
}

TEST(MultilingualVocabularyBias, ABiasPrefersLogitsOverTheArgmaxFusedModel) {
    const std::vector<Emission> plan{{0, 12}, {1, 3}};
    struct Case {
        const char* name;
        bool merged, split;
        std::vector<std::string> calledWithBias;
    };
    const Case cases[] = {
        {"argmax-fused and merged", true, false, {"decoder_joint"}},
        {"argmax-fused and split", false, true, {"decoder", "joint"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLayouts scripts(plan);
        Manager::Models models;
        models.decoderJointArgmax = scripts.argmaxFused();
        if (c.merged) models.decoderJoint = scripts.merged();
        if (c.split) {
            models.decoder = scripts.decoder();
            models.joint = scripts.joint();
        }
        Manager manager;
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        // Without a bias, the argmax-fused model serves the whole step on its own.
        manager.decodeChunk(encoderOutput(1), nullptr, {}, 0);
        EXPECT_EQ(modelsCalled(scripts), std::vector<std::string>{"decoder_joint_argmax"});

        // A weight too small to move a choice of 2.0 against -1.0: the plan's tokens come out, now
        // through the logits, and the pieces emitted since the bias came reach its tail.
        manager.setCustomVocabulary({term("w12", 1.0f)});
        scripts.calls.clear();
        // Moves the scripts' frame count on, so this chunk reads the plan's frame 1 and emits 3
        // after the earlier 12.
        scripts.frameBase = 1;
        manager.decodeChunk(encoderOutput(1), nullptr, {}, 0);
        EXPECT_EQ(modelsCalled(scripts), c.calledWithBias);
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{12, 3}));
        // Only the pieces emitted after the bias was set reach its tail, so the earlier ▁w12 is
        // absent.
        EXPECT_EQ(text(manager.vocabularyBias()->tail()), "\u2581w3");
        manager.reset();
        // A reset clears the bias tail along with the stream.
        EXPECT_TRUE(manager.vocabularyBias()->tail().empty());
    }
}

TEST(MultilingualVocabularyBias, ADecodeEmitsTheBoostedTerm) {
    // The scripted models answer 2.0 for their token and -1.0 elsewhere: a boost of 3.5 lifts ▁w12
    // over a blank (2.5 > 2.0), and after ▁w1 (the first of the two at 2.5) nothing continues.
    ScriptedLayouts scripts({});
    Manager::Models models;
    models.decoderJoint = scripts.merged();
    Manager manager;
    manager.installModels(std::move(models), testConfig(), testTokenizer());
    manager.setCustomVocabulary({term("w12", 3.5f)});
    manager.decodeChunk(encoderOutput(1), nullptr, {}, 0);
    const auto tokens = manager.streamState().accumulatedTokenIds;
    // The decode stops at the per-frame symbol limit. ▁w1 and ▁w12 tie at 2.5, and the first wins;
    // after ▁w1 no piece continues "▁w12" to lift it.
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(Manager::maxSymbolsPerFrame));
    EXPECT_EQ(tokens.front(), 1);
}

TEST(MultilingualVocabularyBias, AFolderWithOnlyTheArgmaxFusedModel) {
    // With "decoder_joint" files beside it, the bias loads them; without, it is disabled.
    for (const bool withMerged : {true, false}) {
        SCOPED_TRACE(withMerged ? "decoder_joint present" : "no decoder_joint");
        Folder folder("multilingual-bias");
        folder.with({"encoder", "decoder_joint_argmax"});
        // The merged model is written as a package, so the load has to compile it.
        if (withMerged) writeMerged(folder.path / "decoder_joint.mlpackage");
        Manager manager;
        // Terms before the load take effect with it.
        manager.setCustomVocabulary({term("w14", 4.5f)});
        // Terms set before any model is loaded are kept, but no bias exists until the load builds
        // one against the tokenizer.
        EXPECT_EQ(manager.vocabularyBias(), nullptr);
        platform::logging::CaptureSink sink;
        manager.loadModels(folder.path);
        if (!withMerged) {
            EXPECT_EQ(manager.vocabularyBias(), nullptr);
            EXPECT_EQ(manager.models().decoderJoint, nullptr);
            EXPECT_TRUE(logged(sink,
                               "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                               "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                               "decoder_joint_noencproj or decoder_joint asset to enable it."));
            continue;
        }
        ASSERT_NE(manager.vocabularyBias(), nullptr);
        ASSERT_NE(manager.models().decoderJoint, nullptr);
        EXPECT_TRUE(fs::exists(folder.path / "decoder_joint.mlmodelc")) << "compiled once, beside the package";
        EXPECT_TRUE(logged(sink,
                           "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no "
                           "logits, so biased decoding uses B1"));
        EXPECT_TRUE(logged(sink,
                           "Custom vocabulary active: preferring the logits-producing step decoder over the "
                           "fused-argmax (decoder_joint_argmax) asset so emissions can be biased"));
        // The tiny encoder's first chunks give 4 then 7 (logits -(k - e)^2): the boosted candidates
        // ▁w1 and ▁w14 stay below them, so the stream decodes as before, through the executor, and
        // the emitted pieces reach the tail until the utterance ends.
        std::vector<float> audio(static_cast<std::size_t>(2 * 1280), 0.1f);
        manager.process(audio);
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{4, 7}));
        // The only entry, "▁w14", is 4 scalars, so the tail keeps "4▁w7" out of "▁w4▁w7".
        EXPECT_EQ(text(manager.vocabularyBias()->tail()), "4\u2581w7") << "the last four scalars";
        manager.finish();
        // Finishing ends the utterance and empties the tail.
        EXPECT_TRUE(manager.vocabularyBias()->tail().empty());
    }
}

TEST(MultilingualVocabularyBias, AFailingMergedModelLeavesTheBiasOff) {
    Folder folder("multilingual-bias-broken");
    folder.with({"encoder", "decoder_joint_argmax"});
    // An empty bundle folder makes the merged model's load fail, and the failure is logged as a
    // warning.
    fs::create_directories(folder.path / "decoder_joint.mlmodelc");  // a bundle without its files
    Manager manager;
    manager.setCustomVocabulary({term("w14")});
    platform::logging::CaptureSink sink;
    manager.loadModels(folder.path);
    EXPECT_EQ(manager.vocabularyBias(), nullptr);
    bool warned = false;
    for (const auto& line : messages(sink)) {
        // The message after the prefix comes from the failed load and is not fixed, so only the
        // start of the line is matched.
        warned |=
            line.starts_with("Custom vocabulary: failed to load decoder_joint from " + folder.path.string() + ": ");
    }
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace sonaric
