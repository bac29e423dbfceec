/*
 * Implements the platform string operations on UTF-8 with ICU, taking ASCII shortcuts wherever
 * ASCII alone settles the answer. Scalar work decodes with utf8::decode, so ill-formed bytes read
 * as U+FFFD. Before text reaches ICU for normalisation or case mapping, ValidText repairs it.
 * Every operation on characters (counting, boundaries, prefix, split, containsNumber) goes through
 * forEachBoundary, which drives a per-thread clone of one root-locale character break iterator.
 * ICU failures and over-long texts surface as PlatformError in the cocoa domain.
 */
#include "Platform/Foundation/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace platform::Unicode {

namespace {

// Every ICU error becomes the same fileReadUnknown code; the message names the failing stage and
// ICU's name for the status.
[[noreturn]] void icuFailure(const char* what, UErrorCode status) {
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadUnknown,
                        std::string("Unicode processing failed (") + what + "): " + u_errorName(status));
}

// The input as valid UTF-8: ICU's UTF-8 functions pass ill-formed bytes through, but we promise
// U+FFFD for them.
class ValidText {
public:
    // When the text is valid, view_ refers to the caller's bytes and nothing is copied. Otherwise
    // repaired_ owns a repaired copy and view_ points into it, so a view is usable only while both
    // the caller's text and this object live.
    explicit ValidText(std::string_view text) : view_(text) {
        if (!isValidUTF8(text)) {
            repaired_ = repairingUTF8(text);
            view_ = repaired_;
        }
    }
    std::string_view view() const { return view_; }
    // The int32_t cast is why callers run checkLength before building a ValidText.
    icu::StringPiece piece() const { return icu::StringPiece(view_.data(), static_cast<int32_t>(view_.size())); }

private:
    std::string_view view_;
    std::string repaired_;
};

// ICU works with int32_t lengths; longer texts are a caller error we report rather than truncate.
void checkLength(std::string_view text) {
    // ICU lengths are int32_t, so at most INT32_MAX bytes are accepted; anything longer throws
    // fileReadTooLarge instead of being cut.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadTooLarge,
                            "The text is too long for Unicode processing (more than 2 GiB).");
}

// A null package selects ICU's built-in data. "nfc" or "nfkc" combined with COMPOSE or DECOMPOSE
// gives NFC, NFD, NFKC or NFKD. ICU owns the instance, so it is never deleted here.
const icu::Normalizer2& normalizer(UNormalization2Mode mode, bool compatibility) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance =
        icu::Normalizer2::getInstance(nullptr, compatibility ? "nfkc" : "nfc", mode, status);
    if (U_FAILURE(status) || instance == nullptr) icuFailure("normalizer", status);
    return *instance;
}

std::string normalize(std::string_view text, UNormalization2Mode mode, bool compatibility) {
    // This return comes before checkLength, so ASCII text of any length skips ICU entirely.
    if (utf8::isASCII(text)) return std::string(text);  // ASCII is invariant under every form
    checkLength(text);
    ValidText valid(text);
    const icu::Normalizer2& n = normalizer(mode, compatibility);
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    out.reserve(valid.view().size());
    icu::StringByteSink<std::string> sink(&out);
    // normalizeUTF8 appends to out through the sink; 0 options and no edit recording.
    n.normalizeUTF8(0, valid.piece(), sink, nullptr, status);
    if (U_FAILURE(status)) icuFailure("normalisation", status);
    return out;
}

// One character-break iterator per thread: ICU break iterators are not thread-safe, and building
// one from the rules is far dearer than cloning.
icu::BreakIterator& characterIterator() {
    // Built once, with thread-safe static initialisation, and never freed. Each thread clones it
    // the first time it calls in.
    static const icu::BreakIterator* prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::BreakIterator* iterator = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
        if (U_FAILURE(status) || iterator == nullptr) icuFailure("character iterator", status);
        return iterator;
    }();
    thread_local std::unique_ptr<icu::BreakIterator> iterator(prototype->clone());
    return *iterator;
}

// Calls visit(offset) at the start of each character, in order, while it returns true.
template <class Visit>
void forEachBoundary(std::string_view text, Visit&& visit) {
    // The empty text has no characters, so visit is never called.
    if (text.empty()) return;
    if (utf8::isASCII(text)) {
        // Every ASCII scalar is a character of its own, except that "\r\n" is one character.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!visit(i)) return;
            // For "a\r\nb" this visits 0, 1 and 3: the skip past '\n' keeps the CRLF pair one
            // character.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
        return;
    }
    checkLength(text);
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    // The UText wraps the caller's bytes without copying, so they must stay alive until the
    // iterator is detached below.
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) icuFailure("text", status);
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(&utext, status);
    if (U_FAILURE(status)) {
        utext_close(&utext);
        icuFailure("character iterator", status);
    }
    for (int32_t start = iterator.first(); start != icu::BreakIterator::DONE; start = iterator.next()) {
        // The last boundary equals text.size() and starts no character. For "é" (two bytes) the
        // boundaries are 0 and 2, and only 0 is visited.
        if (static_cast<std::size_t>(start) >= text.size()) break;
        if (!visit(static_cast<std::size_t>(start))) break;
    }
    // Detach the iterator from our text before the text goes away.
    UText empty = UTEXT_INITIALIZER;
    // The thread's cached iterator would otherwise keep pointing at text the caller may free once
    // this returns.
    utext_openUTF8(&empty, "", 0, &status);
    iterator.setText(&empty, status);
    utext_close(&empty);
    utext_close(&utext);
}

// Uppercasing maps the whole text in one run. Lowercasing cuts the text at each capital sigma and
// writes σ itself, so ICU never applies its final-sigma rule: "ΟΔΟΣ" gives "οδοσ", not "οδος".
std::string mapCase(std::string_view text, bool upper) {
    checkLength(text);
    ValidText valid(text);
    std::string out;
    out.reserve(valid.view().size());
    auto mapRun = [&](std::string_view run) {
        if (run.empty()) return;
        if (utf8::isASCII(run)) {
            for (char c : run) {
                // 32 is the distance between 'a' and 'A'. ASCII runs are mapped byte by byte,
                // without ICU.
                if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                out.push_back(c);
            }
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out);
        const icu::StringPiece piece(run.data(), static_cast<int32_t>(run.size()));
        // The empty locale name selects the root locale; 0 options and no edit recording.
        if (upper)
            icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
        else
            icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
        if (U_FAILURE(status)) icuFailure("case mapping", status);
    };
    if (upper) {
        // In the root locale no uppercase mapping depends on context.
        mapRun(valid.view());
        return out;
    }
    // The only contextual lowercase mapping of the root locale is the final sigma; the platform maps
    // each scalar on its own, so every capital sigma becomes a plain small sigma.
    static constexpr std::string_view capitalSigma = "\u03A3";
    std::string_view rest = valid.view();
    for (;;) {
        // Each pass lowercases the text before the next sigma, appends σ for the sigma, then
        // continues after its two bytes.
        const std::size_t at = rest.find(capitalSigma);
        if (at == std::string_view::npos) {
            mapRun(rest);
            break;
        }
        mapRun(rest.substr(0, at));
        out += "\u03C3";
        rest.remove_prefix(at + capitalSigma.size());
    }
    return out;
}

}  // namespace

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    // decode always advances i by at least one byte, so the loop ends. The byte count reserved
    // above bounds the number of scalars.
    for (std::size_t i = 0; i < text.size();) out.push_back(utf8::decode(text, i));
    return out;
}

void appendUTF8(std::string& out, char32_t scalar) {
    // Surrogates and values above U+10FFFF are swapped for U+FFFD before encoding, so the output
    // is always well-formed.
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = utf8::replacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        // U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        // U+1F600 gives F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUTF8(out, c);
    return out;
}

// decode returns U+FFFD both for a real U+FFFD and for an ill-formed subpart, so every U+FFFD
// found is checked against its bytes.
bool isValidUTF8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = utf8::decode(text, i);
        // A genuine U+FFFD is three bytes; a replacement for an ill-formed subpart is not.
        if (c == utf8::replacementCharacter && (i - start != 3 || text.compare(start, 3, "\uFFFD") != 0)) return false;
    }
    return true;
}

std::string repairingUTF8(std::string_view text) {
    // Valid text is copied unchanged, skipping the re-encoding loop.
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    // Each ill-formed byte can grow into a three-byte U+FFFD, so the +8 is only a guess.
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) appendUTF8(out, utf8::decode(text, i));
    return out;
}

std::size_t utf16Count(std::string_view text) noexcept {
    std::size_t count = 0;
    // Scalars from U+10000 up need a surrogate pair: "a😀" counts 3. An ill-formed subpart counts
    // one unit, as its U+FFFD would.
    for (std::size_t i = 0; i < text.size();) count += utf8::decode(text, i) >= 0x10000 ? 2 : 1;
    return count;
}

NumericType numericType(char32_t scalar) noexcept {
    // In ASCII only '0' to '9' have a numeric type, so ICU is asked only about non-ASCII scalars.
    if (scalar < 0x80) return scalar >= '0' && scalar <= '9' ? NumericType::decimal : NumericType::none;
    switch (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL:
            return NumericType::decimal;
        case U_NT_DIGIT:
            return NumericType::digit;
        case U_NT_NUMERIC:
            return NumericType::numeric;
        default:
            return NumericType::none;
    }
}

std::optional<int> decimalDigitValue(char32_t scalar) noexcept {
    if (scalar < 0x80)
        return scalar >= '0' && scalar <= '9' ? std::optional<int>(static_cast<int>(scalar - '0')) : std::nullopt;
    if (numericType(scalar) != NumericType::decimal) return std::nullopt;
    const int32_t value = u_charDigitValue(static_cast<UChar32>(scalar));
    // Rejects any value outside 0 to 9 that ICU reports for a scalar typed decimal.
    if (value < 0 || value > 9) return std::nullopt;
    return value;
}

bool isNumeric(char32_t scalar) noexcept {
    return numericType(scalar) != NumericType::none;
}

bool isAlphabetic(char32_t scalar) noexcept {
    // OR-ing 0x20 folds capitals onto lower case: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40)
    // becomes '`' (0x60), which falls outside the range.
    if (scalar < 0x80) return (scalar | 0x20) >= 'a' && (scalar | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0;
}

bool isWhiteSpace(char32_t scalar) noexcept {
    // In ASCII these are space, tab, LF, VT, FF and CR.
    if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

bool isDiacritic(char32_t scalar) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_DIACRITIC) != 0;
}

bool isEmoji(char32_t scalar) noexcept {
    if (scalar < 0x80) return (scalar >= '0' && scalar <= '9') || scalar == '#' || scalar == '*';
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI) != 0;
}

bool isEmojiPresentation(char32_t scalar) noexcept {
    // ASCII is answered false without asking ICU.
    if (scalar < 0x80) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI_PRESENTATION) != 0;
}

std::optional<char32_t> firstScalar(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    // Only the first scalar is decoded; an ill-formed first byte yields U+FFFD.
    return utf8::decode(text, i);
}

bool isLetter(std::string_view character) noexcept {
    const auto scalar = firstScalar(character);
    return scalar && isAlphabetic(*scalar);
}

bool isNumber(std::string_view character) noexcept {
    const auto scalar = firstScalar(character);
    return scalar && isNumeric(*scalar);
}

bool isWhitespace(std::string_view character) noexcept {
    const auto scalar = firstScalar(character);
    return scalar && isWhiteSpace(*scalar);
}

bool containsNumber(std::string_view text) {
    // In ASCII every digit is a character of its own, so any digit byte is a number.
    if (utf8::isASCII(text)) return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Only a numeric scalar can start a numeric character, and most texts have none at all.
    bool anyNumeric = false;
    // This cheap scan stops at the first numeric scalar; a text with none never reaches the break
    // iterator.
    for (std::size_t i = 0; i < text.size() && !anyNumeric;) anyNumeric = isNumeric(utf8::decode(text, i));
    if (!anyNumeric) return false;
    bool found = false;
    // Only scalars at character starts count, so a numeric scalar inside a character does not. The
    // walk stops at the first match.
    forEachBoundary(text, [&](std::size_t at) {
        std::size_t i = at;
        found = isNumeric(utf8::decode(text, i));
        return !found;
    });
    return found;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::vector<std::size_t> bounds = characterBoundaries(text);
    // bounds always ends with text.size(), so n characters give n+1 entries; the empty text gives
    // [0] and no views.
    out.reserve(bounds.empty() ? 0 : bounds.size() - 1);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        out.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    return out;
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds;
    bounds.reserve(text.size() + 1);
    forEachBoundary(text, [&](std::size_t at) {
        bounds.push_back(at);
        return true;
    });
    // This end entry lets each character be sliced as bounds[k] up to bounds[k+1].
    bounds.push_back(text.size());
    return bounds;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view prefix(std::string_view text, std::size_t count) {
    // The end of the prefix is the start of character number `count`, if the text has one.
    std::size_t seen = 0;
    std::size_t end = text.size();
    // For "abc" with count 2, offsets 0 and 1 are passed over, and the visit at 2 sets end = 2 and
    // stops the walk, giving "ab". A count of 0 ends at the first boundary, 0. When the text has
    // no more characters, end stays at text.size().
    forEachBoundary(text, [&](std::size_t at) {
        if (seen++ < count) return true;
        end = at;
        return false;
    });
    return text.substr(0, end);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII texts are already in NFC, so two ASCII texts that differ as bytes are not equivalent.
    if (utf8::isASCII(a) && utf8::isASCII(b)) return false;
    // Valid texts already in NFC are their own NFC forms, so unequal bytes mean unequal texts.
    // Ill-formed texts must go through nfc, which repairs them.
    if (isValidUTF8(a) && isValidUTF8(b) && isNFC(a) && isNFC(b)) return false;
    return nfc(a) == nfc(b);
}

std::string lowercased(std::string_view text) {
    return mapCase(text, false);
}
std::string uppercased(std::string_view text) {
    return mapCase(text, true);
}

std::string nfc(std::string_view text) {
    return normalize(text, UNORM2_COMPOSE, false);
}
std::string nfd(std::string_view text) {
    return normalize(text, UNORM2_DECOMPOSE, false);
}
std::string nfkc(std::string_view text) {
    return normalize(text, UNORM2_COMPOSE, true);
}
std::string nfkd(std::string_view text) {
    return normalize(text, UNORM2_DECOMPOSE, true);
}

namespace {
// Always uses the canonical ("nfc") data, since only NFC and NFD are checked. Ill-formed input is
// judged after repair.
bool isNormalized(std::string_view text, UNormalization2Mode mode) {
    if (utf8::isASCII(text)) return true;
    checkLength(text);
    ValidText valid(text);
    UErrorCode status = U_ZERO_ERROR;
    const bool result = normalizer(mode, false).isNormalizedUTF8(valid.piece(), status);
    if (U_FAILURE(status)) icuFailure("normalisation check", status);
    return result;
}
}  // namespace

bool isNFC(std::string_view text) {
    return isNormalized(text, UNORM2_COMPOSE);
}
bool isNFD(std::string_view text) {
    return isNormalized(text, UNORM2_DECOMPOSE);
}

std::string foldingDiacritics(std::string_view text) {
    if (utf8::isASCII(text)) return std::string(text);
    // Decomposition splits accented letters into base and marks: "ë" becomes "e" followed by
    // U+0308.
    const std::string decomposed = nfd(text);
    std::string stripped;
    stripped.reserve(decomposed.size());
    for (std::size_t i = 0; i < decomposed.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::decode(decomposed, i);
        const int8_t category = u_charType(static_cast<UChar32>(c));
        // Only nonspacing (Mn) and enclosing (Me) marks are dropped; spacing marks (Mc) stay. i
        // has already moved past the mark.
        if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK) continue;
        stripped.append(decomposed, start, i - start);
    }
    // Recomposes whatever marks remain with their bases.
    return nfc(stripped);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator, bool omittingEmptySubsequences,
                                    int maxSplits) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        // The empty text yields one empty piece when empty pieces are kept, otherwise none.
        if (!omittingEmptySubsequences) out.push_back(text);
        return out;
    }
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    std::size_t pieceStart = 0;
    int splits = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        // After maxSplits splits the rest, later separators included, becomes the last piece:
        // "a,b,c" with maxSplits 1 gives "a" and "b,c".
        if (maxSplits >= 0 && splits >= maxSplits) break;
        const std::string_view character = text.substr(bounds[k], bounds[k + 1] - bounds[k]);
        // Whole characters are compared, so a separator followed by a combining mark forms a
        // different character and does not match.
        if (!canonicallyEqual(character, separator)) continue;
        const std::string_view piece = text.substr(pieceStart, bounds[k] - pieceStart);
        // pieceStart moves past the separator even when the empty piece is dropped; dropped pieces
        // do not count toward maxSplits.
        pieceStart = bounds[k + 1];
        if (piece.empty() && omittingEmptySubsequences) continue;
        out.push_back(piece);
        ++splits;
    }
    const std::string_view last = text.substr(pieceStart);
    // "a,,b" gives "a", "b" when omitting and "a", "", "b" when keeping. "a," keeps a trailing "".
    if (!last.empty() || !omittingEmptySubsequences) out.push_back(last);
    return out;
}

std::vector<std::string_view> components(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    // Even the empty text gives one piece, "".
    if (separator.empty()) {
        out.push_back(text);
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        // A plain byte search, blind to character boundaries: "a--b" split on "-" gives "a", "",
        // "b".
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(start, at - start));
        // The search resumes after the whole separator, so matches never overlap: "aaa" split on
        // "aa" gives "" and "a".
        start = at + separator.size();
    }
    out.push_back(text.substr(start));
    return out;
}

}  // namespace platform::Unicode
