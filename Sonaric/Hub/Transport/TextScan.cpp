/*
 * Converts between UTF-8 bytes and Unicode scalars, trims white space at the ends of scalar text,
 * and cuts text after a number of user-perceived characters. decodeUTF8 fills a u32string that
 * trimWhitespaceAndNewlines and firstCharacters then work on, and encodeUTF8 turns scalars back
 * into bytes. firstCharacters rebuilds the text as UTF-16 for ICU's character break iterator and
 * maps the boundary it finds back to a scalar index.
 */
#include "Sonaric/Hub/Transport/TextScan.hpp"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <vector>

namespace sonaric::detail {

namespace {
// The set is tab through carriage return, space, U+0085, no-break space, the U+2000 to U+200A
// spaces, the line and paragraph separators and the few other listed spaces.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

// On a false return `out` keeps the scalars decoded before the bad sequence. Lead bytes C0, C1 and
// F5 to FF get length 0 and so always fail.
bool decodeUTF8(std::string_view bytes, bool lossy, std::u32string& out) {
    out.clear();
    std::size_t i = 0;
    const auto n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        char32_t cp = 0;
        std::size_t len = 0;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            len = 4;
        }
        // A sequence cut off by the end of the input fails here before any byte past `n` is read.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char c = byte(i + k);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        // In lossy mode one bad sequence gives one U+FFFD; for example, a trailing E2 82 fails the
        // length check, E2 is skipped and 82 is swallowed as a continuation byte.
        if (!ok) {
            if (!lossy) return false;
            out.push_back(0xFFFD);
            ++i;  // resynchronise on the next byte
            while (i < n && (byte(i) & 0xC0) == 0x80) ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return true;
}

// Chooses the length by scalar range; for example, U+20AC is below 0x10000 and becomes E2 82 AC.
std::string encodeUTF8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The result views the caller's storage, so that storage must outlive it.
std::u32string_view trimWhitespaceAndNewlines(std::u32string_view text) {
    while (!text.empty() && isWhitespaceOrNewline(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespaceOrNewline(text.back())) text.remove_suffix(1);
    return text;
}

std::string firstCharacters(std::u32string_view text, std::size_t count) {
    // Grapheme boundaries come from ICU, which works on UTF-16.
    std::vector<UChar> utf16;
    std::vector<std::size_t> scalarAt;  // UTF-16 index -> scalar index
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // For example, U+1F600 minus 0x10000 is 0xF600, giving D83D then DE00; both units map to
        // the same scalar index.
        if (c >= 0x10000) {
            scalarAt.push_back(i);
            scalarAt.push_back(i);
            c -= 0x10000;
            utf16.push_back(static_cast<UChar>(0xD800 + (c >> 10)));
            utf16.push_back(static_cast<UChar>(0xDC00 + (c & 0x3FF)));
        } else {
            scalarAt.push_back(i);
            utf16.push_back(static_cast<UChar>(c));
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", utf16.data(), static_cast<int32_t>(utf16.size()), &status);
    if (U_FAILURE(status) || it == nullptr) {
        // Without ICU's data, fall back to scalars: never more text than asked for.
        return encodeUTF8(text.substr(0, std::min(count, text.size())));
    }
    // Starts at the end, so text with fewer clusters than `count` is kept whole.
    std::size_t boundary = utf16.size();
    int32_t position = ubrk_first(it);
    // Each ubrk_next step moves past one grapheme cluster, so after `count` steps the boundary
    // ends the count-th cluster.
    for (std::size_t n = 0; n < count; ++n) {
        position = ubrk_next(it);
        if (position == UBRK_DONE) break;
        boundary = static_cast<std::size_t>(position);
    }
    // With `count` 0 the loop never runs and this makes the result empty.
    if (position != UBRK_DONE && count == 0) boundary = 0;
    ubrk_close(it);
    // For example, "e", U+0301, "x" with `count` 1 gives boundary 2, scalarAt[2] is 2, and the
    // result is "é".
    std::size_t scalars = boundary >= utf16.size() ? text.size() : scalarAt[boundary];
    return encodeUTF8(text.substr(0, scalars));
}

}  // namespace sonaric::detail
