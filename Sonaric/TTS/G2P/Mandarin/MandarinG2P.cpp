/*
 * Turns Chinese text into bopomofo phonemes in three passes over local state. phonemize normalizes
 * numbers, folds punctuation and splits the result into characters that are views into one string.
 * SegmentBuilder walks those characters left to right and emits segments in text order:
 * punctuation, ASCII literals, custom-lexicon tokens, dictionary phrases, and runs of unmatched
 * characters split into words by the HMM or one per character. It also records the single
 * characters that have several readings. When a g2pW model is present, those target segments may
 * be replaced with its bopomofo. Renderer then gathers each stretch of syllable segments, marks
 * erhua, merges, applies sandhi and encodes it.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace sonaric {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Chars = std::vector<std::string_view>;

// One logger, created on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// One piece of the reading, in text order.
struct Segment {
    // pinyin and syllables segments join the renderer's current stretch of syllables. Every other
    // kind closes the stretch and is written out as its text.
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind = Kind::literal;
    // pinyin: the readings (pointing into the dictionary) and the word as a range of characters.
    const std::string* readings = nullptr;
    // One reading per character for a phrase. For a single character this is 1, so only its first
    // reading is used unless g2pW replaces the segment.
    std::size_t readingCount = 0;
    std::size_t wordBegin = 0, wordEnd = 0;
    // syllables: custom-lexicon pinyin tokens.
    std::vector<Syllable> syllables;
    // punctuation, literal, bopomofoOverride.
    std::string text;

    static Segment pinyin(const std::string* readings, std::size_t count, std::size_t begin, std::size_t end) {
        Segment s;
        s.kind = Kind::pinyin;
        s.readings = readings;
        s.readingCount = count;
        s.wordBegin = begin;
        s.wordEnd = end;
        return s;
    }
    static Segment textual(Kind kind, std::string text) {
        Segment s;
        s.kind = kind;
        s.text = std::move(text);
        return s;
    }
};

// segmentIdx is the segment to replace, and charPos is the character index passed to the model.
struct PolyphoneTarget {
    std::size_t segmentIdx = 0;
    std::int64_t charPos = 0;
};

// The text spanned by characters [begin, end): they are views into one string, back to back.
std::string_view span(const Chars& chars, std::size_t begin, std::size_t end) {
    if (begin >= end) return {};
    // The length runs from the first view's start to the last view's end, which holds only because
    // all views are back to back in one string. For "重" and "庆", three bytes each, the span over
    // [0, 2) is 6 bytes.
    return std::string_view(chars[begin].data(), static_cast<std::size_t>(chars[end - 1].data() +
                                                                          chars[end - 1].size() - chars[begin].data()));
}

class SegmentBuilder {
public:
    // Holds references only, so the characters, the dictionary and the lexicon must outlive the
    // builder.
    SegmentBuilder(const Chars& chars, const MandarinPinyinDict& dict, const MandarinJiebaHmm* hmm,
                   const MandarinCustomLexicon& lexicon)
        : chars_(chars), dict_(dict), hmm_(hmm), lexicon_(lexicon) {}

    void build() {
        segments.reserve(chars_.size());
        // At least 2, so pairs are still tried when the dictionary reports shorter phrases.
        const std::size_t maxLen = static_cast<std::size_t>(std::max<std::int64_t>(2, dict_.maxPhraseCharCount()));
        std::size_t i = 0;
        while (i < chars_.size()) {
            const std::string_view c = chars_[i];
            // Punctuation is tried first; it closes any open run and literal and becomes a segment
            // of its own.
            if (MandarinBopomofoMap::isAllowedPunctuation(c)) {
                flushHanziRun();
                flushLiteral();
                segments.push_back(Segment::textual(Segment::Kind::punctuation, std::string(c)));
                ++i;
                continue;
            }
            // ASCII characters, or characters with no scalar (treated as 0), collect into one
            // literal. Only the hanzi run is closed here, so consecutive ASCII characters stay
            // together.
            if (platform::Unicode::firstScalar(c).value_or(0) < 0x80) {
                flushHanziRun();
                pendingLiteral_.append(c);
                ++i;
                continue;
            }
            // The custom lexicon is tried before the phrase dictionary, so user entries override
            // it. match->length counts characters.
            if (auto match = lexicon_.longestMatch(chars_, i)) {
                flushHanziRun();
                flushLiteral();
                appendLexiconTokens(*match->tokens);
                i += match->length;
                continue;
            }
            const std::size_t remaining = chars_.size() - i;
            bool matched = false;
            if (remaining >= 2) {
                // The longest phrase wins; a match may run over characters of any kind.
                for (std::size_t length = std::min(remaining, maxLen); length >= 2; --length) {
                    const auto* readings = dict_.phraseReadings(span(chars_, i, i + length));
                    if (!readings) continue;
                    flushHanziRun();
                    flushLiteral();
                    segments.push_back(Segment::pinyin(readings->data(), readings->size(), i, i + length));
                    i += length;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            // An unmatched character extends the hanzi run, or starts a new one at i when the run
            // is empty (start equals end). Every other branch flushes the run, so a run is always
            // contiguous. A pending literal is left open here and flushed ahead of the run.
            if (runEnd_ == runStart_) runStart_ = runEnd_ = i;
            runEnd_ = i + 1;
            ++i;
        }
        flushHanziRun();
        flushLiteral();
    }

    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;

private:
    // Moves the pending text into a literal segment and empties the buffer for the next one.
    void flushLiteral() {
        if (pendingLiteral_.empty()) return;
        segments.push_back(Segment::textual(Segment::Kind::literal, std::move(pendingLiteral_)));
        pendingLiteral_.clear();
    }

    void flushHanziRun() {
        if (runEnd_ == runStart_) return;
        // The literal text came before the run in the text, so it is emitted first.
        flushLiteral();
        if (hmm_) {
            std::size_t at = runStart_;
            // Maps each HMM word back to characters by counting bytes. For the run 今天好 with words
            // "今天" and "好", the first word's 6 bytes take characters 0 and 1.
            for (const auto& word : hmm_->segment(span(chars_, runStart_, runEnd_))) {
                // Words split between characters: take characters until the word's bytes are used.
                const std::size_t begin = at;
                std::size_t bytes = 0;
                while (at < runEnd_ && bytes < word.size()) bytes += chars_[at++].size();
                appendWord(begin, at);
            }
            // Characters the HMM words did not cover become one final word.
            if (at < runEnd_) appendWord(at, runEnd_);
        } else {
            for (std::size_t k = runStart_; k < runEnd_; ++k) appendWord(k, k + 1);
        }
        // Equal start and end mark the run as empty again.
        runStart_ = runEnd_ = 0;
    }

    void appendWord(std::size_t begin, std::size_t end) {
        // A word of several characters is tried as one phrase; otherwise each character is read on
        // its own.
        if (end - begin > 1) {
            if (const auto* readings = dict_.phraseReadings(span(chars_, begin, end))) {
                segments.push_back(Segment::pinyin(readings->data(), readings->size(), begin, end));
                return;
            }
        }
        for (std::size_t k = begin; k < end; ++k) {
            // The single-character table is keyed by the character's first scalar, or by 0 when it
            // has none.
            const auto* readings = dict_.singleReadings(platform::Unicode::firstScalar(chars_[k]).value_or(0));
            if (readings && !readings->empty()) {
                // A character with several readings becomes a target. segments.size() taken before
                // the push is the index of the segment pushed next.
                if (readings->size() > 1) targets.push_back({segments.size(), static_cast<std::int64_t>(k)});
                segments.push_back(Segment::pinyin(readings->data(), 1, k, k + 1));
            } else {
                // A character with no reading is copied through as a literal, which ends the
                // current stretch of syllables.
                segments.push_back(Segment::textual(Segment::Kind::literal, std::string(chars_[k])));
            }
        }
    }

    // Runs of syllable tokens become one syllables segment, and runs of bopomofo text are joined
    // into one literal, in token order. For example, [chong2, @X, qing4] gives syllables [chong2],
    // the literal X, then syllables [qing4]. Because the bopomofo goes out as a literal, it splits
    // the stretch that sandhi sees.
    void appendLexiconTokens(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> pending;
        std::string bopomofo;
        for (const auto& token : tokens) {
            if (token.kind() == MandarinCustomLexicon::Token::Case::syllable) {
                if (!bopomofo.empty()) {
                    segments.push_back(Segment::textual(Segment::Kind::literal, std::move(bopomofo)));
                    bopomofo.clear();
                }
                pending.push_back(token.syllableValue());
            } else {
                if (!pending.empty()) {
                    Segment s;
                    s.kind = Segment::Kind::syllables;
                    s.syllables = std::move(pending);
                    segments.push_back(std::move(s));
                    pending.clear();
                }
                bopomofo += token.bopomofoText();
            }
        }
        if (!pending.empty()) {
            Segment s;
            s.kind = Segment::Kind::syllables;
            s.syllables = std::move(pending);
            segments.push_back(std::move(s));
        }
        if (!bopomofo.empty()) segments.push_back(Segment::textual(Segment::Kind::literal, std::move(bopomofo)));
    }

    const Chars& chars_;
    const MandarinPinyinDict& dict_;
    const MandarinJiebaHmm* hmm_;
    const MandarinCustomLexicon& lexicon_;
    std::string pendingLiteral_;
    std::size_t runStart_ = 0, runEnd_ = 0;
};

class Renderer {
public:
    explicit Renderer(const Chars& chars) : chars_(chars) {}

    std::string render(const std::vector<Segment>& segments) {
        out_.reserve(chars_.size() * 8);
        for (const auto& segment : segments) {
            switch (segment.kind) {
                case Segment::Kind::pinyin: {
                    // first is the index of this segment's first syllable; a segment with no
                    // readings leaves last null.
                    const std::size_t first = pendingSyllables_.size();
                    for (std::size_t r = 0; r < segment.readingCount; ++r)
                        pendingSyllables_.push_back(MandarinPinyinNormalizer::normalize(segment.readings[r]));
                    const std::size_t wordLength = segment.wordEnd - segment.wordBegin;
                    Syllable* last = pendingSyllables_.size() > first ? &pendingSyllables_.back() : nullptr;
                    // The erhua check needs one reading per character, so that the last syllable
                    // belongs to the word's last character. The preceding characters come from the
                    // same stretch only.
                    if (last && wordLength == segment.readingCount && last->base == "er") {
                        const Chars word(chars_.begin() + static_cast<std::ptrdiff_t>(segment.wordBegin),
                                         chars_.begin() + static_cast<std::ptrdiff_t>(segment.wordEnd));
                        if (MandarinErhua::isSuffix(word, pendingChars_)) last->isErhuaSuffix = true;
                    }
                    // Collects the stretch's characters as context for later words; the views
                    // point into chars_.
                    pendingChars_.insert(pendingChars_.end(),
                                         chars_.begin() + static_cast<std::ptrdiff_t>(segment.wordBegin),
                                         chars_.begin() + static_cast<std::ptrdiff_t>(segment.wordEnd));
                    break;
                }
                case Segment::Kind::syllables:
                    pendingSyllables_.insert(pendingSyllables_.end(), segment.syllables.begin(),
                                             segment.syllables.end());
                    // Custom syllables have no characters and keep their stored flags. The
                    // character context restarts, so a later lone 儿 is judged with no preceding
                    // characters.
                    pendingChars_.clear();
                    break;
                // Punctuation, literal and bopomofoOverride segments close the stretch and are
                // written out as they are, so a g2pW reading takes no part in sandhi with its
                // neighbours.
                default:
                    flushSyllables();
                    out_ += segment.text;
                    break;
            }
        }
        flushSyllables();
        return std::move(out_);
    }

private:
    // Erhua and sandhi act on the whole stretch between two non-syllable segments.
    void flushSyllables() {
        if (!pendingSyllables_.empty()) {
            // Erhua merging runs before sandhi, so sandhi sees the merged syllables.
            MandarinErhua::merge(pendingSyllables_);
            MandarinToneSandhi::apply(pendingSyllables_);
            for (const auto& syllable : pendingSyllables_) {
                // A syllable that cannot be encoded is dropped with a warning instead of failing
                // the whole call.
                if (auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua))
                    out_ += *encoded;
                else
                    logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                     std::to_string(syllable.tone) + "'");
            }
            pendingSyllables_.clear();
        }
        // Cleared even when no syllables are pending, so that context never crosses a non-syllable
        // segment.
        pendingChars_.clear();
    }

    const Chars& chars_;
    std::string out_;
    std::vector<Syllable> pendingSyllables_;
    Chars pendingChars_;
};

}  // namespace

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict,
                         std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)),
      customLexicon_(MandarinCustomLexicon::empty()) {
    // Only the dictionary is required; the segmenter and the model may be null.
    if (!dict_) throw std::invalid_argument("Mandarin G2P needs a dictionary");
}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : MandarinG2P(std::make_shared<const MandarinPinyinDict>(std::move(dict)),
                  jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr,
                  std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : MandarinG2P(std::make_shared<const MandarinPinyinDict>(std::move(dict)), nullptr, nullptr) {
    // The delegated constructor set the empty lexicon; this replaces it.
    customLexicon_ = std::move(customLexicon);
}

std::string MandarinG2P::foldPunctuation(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previousWasWhitespace = false;
    for (const std::string_view c : platform::Unicode::characters(text)) {
        const bool whitespace = platform::Unicode::isWhitespace(c);
        if (whitespace) {
            // Whitespace at the start is dropped, and each later run becomes one space.
            if (!out.empty() && !previousWasWhitespace) out += ' ';
        } else if (c == "\uFF0C" || c == "\u3001") {
            // The full-width comma and the ideographic comma both become ','.
            out += ',';
        } else if (c == "\u3002") {
            out += '.';
        } else if (c == "\uFF01") {
            out += '!';
        } else if (c == "\uFF1F") {
            out += '?';
        } else if (c == "\uFF1B") {
            out += ';';
        } else if (c == "\uFF1A") {
            out += ':';
        } else if (c == "\uFF08") {
            out += '(';
        } else if (c == "\uFF09") {
            out += ')';
        } else if (c == "\uFF0F") {
            out += '/';
        } else if (c == "\u300C" || c == "\u300E") {
            out += "\u201C";
        } else if (c == "\u300D" || c == "\u300F") {
            out += "\u201D";
        } else {
            out += c;
        }
        previousWasWhitespace = whitespace;
    }
    // Removes the trailing space the loop can leave, and returns out unchanged when nothing was
    // trimmed, which avoids a copy.
    const std::string_view kept = platform::trimming(out, platform::CharacterSet::whitespacesAndNewlines());
    if (kept.size() == out.size()) return out;
    return std::string(kept);
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const char32_t s : platform::Unicode::scalars(text)) {
        // True at the first ideograph, so an empty text or one without ideographs gives false.
        if ((s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0xF900 && s <= 0xFAFF) ||
            (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007)
            return true;
    }
    return false;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // Numbers become Chinese numerals first. The empty check comes after folding, so text that is
    // only whitespace fails here.
    const std::string normalized = MandarinNumberNormalizer::normalize(text);
    const std::string folded = foldPunctuation(normalized);
    if (folded.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    // The characters are views into folded, which must outlive the builder and the renderer; both
    // are locals of this call.
    const Chars chars = platform::Unicode::characters(folded);

    SegmentBuilder builder(chars, *dict_, jiebaHmm_.get(), customLexicon_);
    builder.build();
    auto& segments = builder.segments;
    const auto& targets = builder.targets;

    // The model is consulted only when it is present and some character has several readings.
    if (g2pw_ && !targets.empty()) {
        std::vector<std::int64_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets) positions.push_back(target.charPos);
        try {
            const auto labels = g2pw_->disambiguate(chars, positions);
            for (const auto& target : targets) {
                const auto found = labels.find(target.charPos);
                // Targets the model did not label keep their first dictionary reading.
                if (found == labels.end()) continue;
                // The target's pinyin segment is replaced with the label's tone-digit form, which
                // the renderer writes as it is.
                segments[target.segmentIdx] = Segment::textual(Segment::Kind::bopomofoOverride,
                                                               MandarinPolyphoneCatalog::toneDigitForm(found->second));
            }
        } catch (...) {
            const auto error = std::current_exception();
            // A cancelled caller wants the call to end, not a dictionary reading.
            if (platform::isCancellation(error)) throw;
            logger().warning("g2pW disambiguation failed (" + platform::localizedDescription(error) +
                             ") \u2014 falling back to dict pick");
        }
    }

    std::string out = Renderer(chars).render(segments);
    // Fails when every segment rendered to nothing, for example when all syllables were dropped.
    if (out.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    std::string(text) + "'");
    return out;
}

}  // namespace sonaric
