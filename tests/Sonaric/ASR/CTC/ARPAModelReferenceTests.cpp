// The compact maps of the ARPA model against plain std::map references: generated ARPA files (repeated
// keys, CRLF, runs of spaces and tabs, missing and malformed back-offs, malformed lines, higher orders,
// sections out of order, lines across chunk boundaries) loaded both ways must hold the same entries and
// give the same scores, and field-by-field edits must keep the maps equal to std::map models.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"

namespace arpa_reference_tests {

using sonaric::ARPALanguageModel;
using Entry = ARPALanguageModel::Entry;

// The loading rules written as plainly as possible, over the whole text at once.
struct ReferenceModel {
    // Holds every unigram and bigram the text defines; a later line for the same key replaces the
    // earlier one through operator[] assignment, so the last line of a key wins.
    std::map<std::string, Entry> unigrams;
    std::map<std::string, std::map<std::string, Entry>> bigrams;

    // Accepts a field only when strtof consumes all of it: "-0.5" and "+2" pass, while "1.5x"
    // stops at the x, "" is refused, and a leading blank is refused before strtof could skip it.
    static bool number(const std::string& field, float& value) {
        if (field.empty() || std::isspace(static_cast<unsigned char>(field[0]))) return false;
        char* end = nullptr;
        value = std::strtof(field.c_str(), &end);
        return end == field.c_str() + field.size();
    }

    // Reads the text one line feed at a time; a final line without a line feed is still read
    // because the search falls back to the end of the text.
    static ReferenceModel parse(const std::string& text) {
        ReferenceModel model;
        std::string section;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            // Trimming the blanks at both ends also removes the carriage return of a CRLF line, so
            // both line endings read the same.
            const auto first = line.find_first_not_of(" \t\r\n\v\f");
            line =
                first == std::string::npos ? "" : line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
            // "\end\" stops reading, so a section header after it, such as the generator's late
            // "\1-grams:", adds nothing.
            if (line.empty() || line.rfind("\\data\\", 0) == 0) continue;
            if (line == "\\end\\") break;
            // Any other backslash line becomes the current section; a "\3-grams:" section matches
            // neither branch below, so its lines are skipped.
            if (line[0] == '\\') {
                section = line;
                continue;
            }
            // This check comes after the backslash check and also drops the generator's "ngram 9="
            // lines found inside a section.
            if (line.rfind("ngram ", 0) == 0) continue;
            std::vector<std::string> fields;
            std::string field;
            // Splits on spaces and tabs only, so runs of them yield no empty fields; the appended
            // space flushes the last field.
            for (const char c : line + " ") {
                if (c == ' ' || c == '\t') {
                    if (!field.empty()) fields.push_back(field);
                    field.clear();
                } else {
                    field += c;
                }
            }
            // fields has at least one entry here, because the trimmed line is non-empty and does
            // not start with a blank; a first field that is not a number skips the whole line.
            float logProb = 0;
            if (!number(fields[0], logProb)) continue;
            const float ln10 = ARPALanguageModel::log10ToNat;
            // A back-off field that is absent or not a number gives 0 instead of skipping the
            // line, so "-1 a nope" still stores a with back-off 0.
            auto backoff = [&](std::size_t index) {
                float value = 0;
                return fields.size() > index && number(fields[index], value) ? value * ln10 : 0.0f;
            };
            // Lines with too few words for their section are dropped, and any fields past the
            // back-off are ignored.
            if (section == "\\1-grams:" && fields.size() >= 2)
                model.unigrams[fields[1]] = {logProb * ln10, backoff(2)};
            else if (section == "\\2-grams:" && fields.size() >= 3)
                model.bigrams[fields[1]][fields[2]] = {logProb * ln10, backoff(3)};
        }
        return model;
    }

    // A bigram hit returns its log-prob alone; otherwise the previous word's unigram back-off, or
    // 0 when it has no unigram, is added to the word's unigram log-prob or to unkLogProb. With
    // "the" at back-off -0.5 and "dog" unknown, the result is -0.5 + unkLogProb.
    float score(const std::string& word, const std::optional<std::string>& prev) const {
        float backoff = 0;
        if (prev) {
            if (const auto row = bigrams.find(*prev); row != bigrams.end())
                if (const auto hit = row->second.find(word); hit != row->second.end()) return hit->second.logProb;
            if (const auto u = unigrams.find(*prev); u != unigrams.end()) backoff = u->second.backoff;
        }
        const auto u = unigrams.find(word);
        return backoff + (u != unigrams.end() ? u->second.logProb : ARPALanguageModel::unkLogProb);
    }
};

// Every entry of one model in the other, and the same counts both ways.
void expectSameEntries(const ARPALanguageModel& lm, const ReferenceModel& ref, const std::string& context) {
    // Sizes are checked first so that the per-key loops below, which walk only the reference, also
    // catch extra keys in the model.
    ASSERT_EQ(lm.unigrams.size(), ref.unigrams.size()) << context;
    for (const auto& [word, entry] : ref.unigrams) {
        ASSERT_TRUE(lm.unigrams.contains(word)) << context << word;
        EXPECT_EQ(lm.unigrams.at(word), entry) << context << word;
    }
    std::size_t pairs = 0;
    ASSERT_EQ(lm.bigrams.size(), ref.bigrams.size()) << context;
    for (const auto& [prev, row] : ref.bigrams) {
        ASSERT_TRUE(lm.bigrams.contains(prev)) << context << prev;
        const auto stored = lm.bigrams.at(prev);
        ASSERT_EQ(stored.size(), row.size()) << context << prev;
        for (const auto& [word, entry] : row) {
            ASSERT_NE(stored.find(word), nullptr) << context << prev << ' ' << word;
            EXPECT_EQ(stored.at(word), entry) << context << prev << ' ' << word;
        }
        pairs += row.size();
    }
    // The pair count has to equal the summed sizes of the reference rows, so an entry stored in no
    // row, or in two rows, shows up here.
    EXPECT_EQ(lm.bigrams.entryCount(), pairs) << context;
    // Iteration visits exactly the stored entries, each once.
    std::size_t visited = 0;
    for (const auto& [prev, row] : lm.bigrams)
        for (const auto& [word, entry] : row) {
            // at throws for any pair that the reference lacks, and the test framework reports that
            // throw as a failure.
            ASSERT_EQ(ref.bigrams.at(std::string(prev)).at(std::string(word)), entry) << context;
            ++visited;
        }
    EXPECT_EQ(visited, pairs) << context;
    std::size_t unigramVisits = 0;
    for (const auto& [word, entry] : lm.unigrams) {
        EXPECT_EQ(ref.unigrams.at(std::string(word)), entry) << context;
        ++unigramVisits;
    }
    EXPECT_EQ(unigramVisits, ref.unigrams.size()) << context;
}

class ArpaFileGenerator {
public:
    // Each word ends in its own index, so the vocabulary never holds two equal words whatever
    // stems are drawn.
    explicit ArpaFileGenerator(unsigned seed) : rng_(seed) {
        const int words = pick(3, 40);
        // Short words are told apart by their index slot alone, longer ones (from 8 bytes) by their text.
        static const char* const stems[] = {"w", "w\xc3\xa9", "word-", "a-much-longer-word-"};
        for (int i = 0; i < words; ++i) vocabulary_.push_back(stems[pick(0, 3)] + std::to_string(i));
    }

    const std::vector<std::string>& vocabulary() const { return vocabulary_; }

    // One seeded generator always writes the same file, so a failure reported as "seed N" can be
    // replayed.
    std::string text() {
        std::string out;
        if (chance(0.8)) {
            out += "\\data\\" + eol();
            // The declared counts are random and unrelated to the lines written, because they must
            // not affect what is loaded.
            if (chance(0.7)) out += "ngram 1=" + std::to_string(pick(0, 60)) + eol();
            if (chance(0.7)) out += "ngram 2=" + std::to_string(pick(0, 300)) + eol();
            out += eol();
        }
        const int sections = pick(1, 5);
        for (int s = 0; s < sections; ++s) {
            // About one section in seven is of order 3, which both sides must skip; sections may
            // repeat and come in any order.
            const int order = chance(0.15) ? 3 : pick(1, 2);
            out += "\\" + std::to_string(order) + "-grams:" + eol();
            // Now and then a section long enough to cross the 64 KiB chunks.
            const int lines = chance(0.1) ? pick(3000, 6000) : pick(0, 80);
            std::string previous = word();
            for (int i = 0; i < lines; ++i) {
                // The previous word changes on only about 30% of lines, so bigram rows get several
                // entries instead of one each.
                if (chance(0.3)) previous = word();  // mostly runs of one previous word
                out += ngramLine(order, previous);
            }
        }
        if (chance(0.7)) {
            out += "\\end\\" + eol();
            // Lines after "\end\", including a fresh unigram section, must not reach either model.
            if (chance(0.5)) out += "-1 after end" + eol() + "\\1-grams:\n-2 late\n";
        }
        // Trims only a final line feed, never other text, so the last line still ends at the end
        // of the file.
        if (chance(0.3) && !out.empty() && out.back() == '\n') out.pop_back();  // no final line feed
        return out;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::string eol() { return chance(0.3) ? "\r\n" : "\n"; }
    std::string gap() {
        static const char* const gaps[] = {" ", "\t", "  ", " \t", "\t\t "};
        return gaps[pick(0, 4)];
    }
    std::string word() {
        // About 5% of draws are "unseen0".."unseen9"; these keys are checked by expectSameEntries,
        // though the score loop never asks for them by name.
        return chance(0.05) ? "unseen" + std::to_string(pick(0, 9)) : vocabulary_[pick(0, int(vocabulary_.size()) - 1)];
    }
    std::string number() {
        // %04d pads the fraction, so drawing 3 and 42 with the first form gives "-3.0042"; the
        // other forms add a plus sign or an exponent.
        static const char* const forms[] = {"-%d.%04d", "+%d.%04d", "-%d.%04de-1", "%d.%04d", "-%d.%04dE+0"};
        char text[48];
        std::snprintf(text, sizeof text, forms[pick(0, 4)], pick(0, 7), pick(0, 9999));
        return text;
    }
    std::string ngramLine(int order, const std::string& previous) {
        std::string line = chance(0.1) ? gap() : "";
        // Each malformed form, drawn about 1 time in 31, makes the first field fail number(), so
        // both sides skip that line.
        const int malformed = pick(0, 30);
        if (malformed == 0)
            line += "1,5";
        else if (malformed == 1)
            line += "x" + number();
        else if (malformed == 2)
            line += number() + "q";
        else
            line += number();
        // For order 2 the first word is the current run's previous word, and in the rare too-few
        // case 0 or 1 words are written.
        const int words = chance(0.05) ? pick(0, order - 1) : order;  // now and then too few
        for (int w = 0; w < words; ++w) line += gap() + (w == 0 && order > 1 ? previous : word());
        if (chance(0.5)) line += gap() + (chance(0.1) ? "nope" : number());
        // Replaces the whole line, leading gap included, with a count line placed inside a
        // section.
        if (chance(0.02)) line = "ngram 9=" + std::to_string(pick(0, 9));
        if (chance(0.1)) line += gap();
        // An occasional extra line ending adds a blank line, which both sides skip.
        return line + eol() + (chance(0.03) ? eol() : "");
    }

    std::mt19937 rng_;
    std::vector<std::string> vocabulary_;
};

class ArpaReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel runs of this binary from writing the same
        // file.
        path = std::filesystem::temp_directory_path() / ("arpa-reference-" + std::to_string(::getpid()) + ".arpa");
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::filesystem::path path;
    platform::logging::CaptureSink log;  // the malformed lines' warnings
};

TEST_F(ArpaReferenceTest, GeneratedFilesLoadAsTheReferenceReadsThem) {
    // Writing in binary mode keeps CRLF endings as generated, so the loader sees the same bytes
    // the reference parses.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        ArpaFileGenerator generator(seed);
        const std::string text = generator.text();
        std::ofstream(path, std::ios::binary) << text;
        const auto lm = ARPALanguageModel::load(path);
        const auto ref = ReferenceModel::parse(text);
        const std::string context = "seed " + std::to_string(seed) + ": ";
        expectSameEntries(lm, ref, context);

        // With no previous word there is no back-off, and "unseen-prev" has neither a row nor a
        // unigram, so its back-off is 0; each vocabulary word covers hits and back-off alike.
        std::vector<std::optional<std::string>> prevs{std::nullopt, "unseen-prev"};
        for (const auto& w : generator.vocabulary()) prevs.emplace_back(w);
        for (const auto& prev : prevs)
            for (const auto& word : generator.vocabulary())
                ASSERT_EQ(lm.score(word, prev), ref.score(word, prev)) << context << word;
        for (const auto& prev : prevs) ASSERT_EQ(lm.score("unseen-word", prev), ref.score("unseen-word", prev));
    }
}

// Random insertions, overwrites, empty rows, copies and growth well past the first table sizes.
TEST(ArpaMapsTest, FieldByFieldEditsMatchStdMaps) {
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    ARPALanguageModel lm;
    ReferenceModel ref;
    std::optional<ARPALanguageModel> snapshot;
    ReferenceModel snapshotRef;
    // 3000 words and 200 previous words over 20000 steps force the maps to grow well past their
    // first sizes, and each step's distinct entry makes any overwrite visible.
    for (int step = 0; step < 20000; ++step) {
        const std::string word = "v" + std::to_string(pick(3000));
        const std::string prev = "p" + std::to_string(pick(200));
        const Entry entry{static_cast<float>(step), static_cast<float>(-step)};
        switch (pick(5)) {
            case 0:
                // The expected return value is computed before the reference is updated: true only
                // when the word was new.
                EXPECT_EQ(lm.unigrams.insert_or_assign(word, entry), !ref.unigrams.contains(word));
                ref.unigrams[word] = entry;
                break;
            case 1:
                // operator[] creates a default entry for a new word before only its back-off is
                // set, so both sides must default logProb alike.
                lm.unigrams[word].backoff = entry.backoff;
                ref.unigrams[word].backoff = entry.backoff;
                break;
            case 2:
                // The short-circuit keeps ref.bigrams[prev] from running for a previous word the
                // reference lacks, so working out the expectation adds no row.
                EXPECT_EQ(lm.bigrams.insert_or_assign(prev, word, entry),
                          !ref.bigrams.contains(prev) || !ref.bigrams[prev].contains(word));
                ref.bigrams[prev][word] = entry;
                break;
            case 3:
                lm.bigrams[prev][word].logProb = entry.logProb;
                ref.bigrams[prev][word].logProb = entry.logProb;
                break;
            default:
                (void)lm.bigrams[prev];  // an empty row still counts as a previous word
                (void)ref.bigrams[prev];
                break;
        }
        // The copy taken at step 5000 is checked after 15000 more edits to the source, showing the
        // two share nothing that changes.
        if (step == 5000) {
            snapshot = lm;
            snapshotRef = ref;
        }
    }
    expectSameEntries(lm, ref, "edited: ");
    expectSameEntries(*snapshot, snapshotRef, "copy: ");
    for (int i = 0; i < 2000; ++i) {
        // Draws go up to v3099 and p209, which were never inserted, and one prev in four is
        // absent, so unknown and no-back-off paths are scored too.
        const std::string word = "v" + std::to_string(pick(3100));
        const std::optional<std::string> prev =
            pick(4) == 0 ? std::nullopt : std::optional<std::string>("p" + std::to_string(pick(210)));
        ASSERT_EQ(lm.score(word, prev), ref.score(word, prev)) << word;
    }
    lm.bigrams.clear();
    lm.unigrams.clear();
    EXPECT_TRUE(lm.bigrams.empty());
    EXPECT_EQ(lm.bigrams.entryCount(), 0u);
    // With both maps cleared there is no bigram hit and no back-off, so only unkLogProb remains.
    EXPECT_EQ(lm.score("v1", std::string("p1")), ARPALanguageModel::unkLogProb);
}

TEST(ArpaMapsTest, RowsAndWordsIterateInInsertionOrderAndMissingKeysThrow) {
    ARPALanguageModel lm;
    // Initializer lists keep the first of duplicate keys, unlike operator[] assignment, which
    // keeps the last.
    lm.unigrams = {{"c", {-1, 0}}, {"a", {-2, 0}}, {"c", {-9, 0}}, {"b", {-3, 0}}};  // the first "c" stays
    std::vector<std::string> order;
    for (const auto& [word, entry] : lm.unigrams) order.emplace_back(word);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(lm.unigrams.at("c").logProb, -1.0f);

    lm.bigrams = {{"x", {{"b", {-1, 0}}, {"a", {-2, 0}}}}, {"y", {}}};
    lm.bigrams["x"]["c"] = {-3, 0};
    // An overwrite keeps the key where it was first inserted, so iteration order stays b, a, c.
    lm.bigrams["x"]["b"] = {-4, 0};  // overwritten in place
    order.clear();
    for (const auto& [word, entry] : lm.bigrams.at("x")) order.emplace_back(word);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(lm.bigrams.at("x").at("b").logProb, -4.0f);
    // The empty row for "y" still counts toward the number of previous words.
    EXPECT_EQ(lm.bigrams.size(), 2u);
    EXPECT_TRUE(lm.bigrams.at("y").empty());
    EXPECT_EQ(lm.bigrams.count("a"), 0u);  // a word that only follows has no row
    EXPECT_THROW((void)lm.bigrams.at("a"), std::out_of_range);
    EXPECT_THROW((void)lm.bigrams.at("x").at("zz"), std::out_of_range);
    EXPECT_THROW((void)lm.unigrams.at("zz"), std::out_of_range);
    // find signals a missing key with nullptr, whereas at throws std::out_of_range.
    EXPECT_EQ(lm.unigrams.find("zz"), nullptr);
}

}  // namespace arpa_reference_tests
