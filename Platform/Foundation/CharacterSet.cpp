#include "Platform/Foundation/CharacterSet.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace platform {

// A frozen ICU set: frozen sets are immutable, safe for concurrent reads and fast to query.
class CharacterSet::Impl {
public:
    explicit Impl(icu::UnicodeSet set) : set_(std::move(set)) { set_.freeze(); }
    const icu::UnicodeSet& set() const { return set_; }

private:
    icu::UnicodeSet set_;
};

namespace {

CharacterSet fromPattern(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(pattern), status);
    if (U_FAILURE(status))
        throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::formatting,
                            std::string("Character set pattern failed: ") + u_errorName(status));
    return CharacterSet(std::make_shared<const CharacterSet::Impl>(std::move(set)));
}

// A plain copy of a frozen set is frozen too and ignores changes; a thawed clone can be changed.
icu::UnicodeSet copyOf(const std::shared_ptr<const CharacterSet::Impl>& impl) {
    std::unique_ptr<icu::UnicodeSet> thawed(impl->set().cloneAsThawed());
    return icu::UnicodeSet(*thawed);
}

}  // namespace

#define SONARIC_PREDEFINED_SET(name, pattern)                 \
    const CharacterSet& CharacterSet::name() {                \
        static const CharacterSet set = fromPattern(pattern); \
        return set;                                           \
    }

SONARIC_PREDEFINED_SET(whitespaces, u"[\\p{Zs}\\u0009]")
SONARIC_PREDEFINED_SET(whitespacesAndNewlines, u"[\\p{Z}\\u0009-\\u000D\\u0085]")
SONARIC_PREDEFINED_SET(newlines, u"[\\u000A-\\u000D\\u0085\\u2028\\u2029]")
SONARIC_PREDEFINED_SET(punctuationCharacters, u"[\\p{P}]")
SONARIC_PREDEFINED_SET(symbols, u"[\\p{S}]")
SONARIC_PREDEFINED_SET(letters, u"[\\p{L}\\p{M}]")
SONARIC_PREDEFINED_SET(decimalDigits, u"[\\p{Nd}]")
SONARIC_PREDEFINED_SET(alphanumerics, u"[\\p{L}\\p{M}\\p{N}]")
SONARIC_PREDEFINED_SET(controlCharacters, u"[\\p{Cc}\\p{Cf}]")
SONARIC_PREDEFINED_SET(lowercaseLetters, u"[\\p{Ll}]")
SONARIC_PREDEFINED_SET(uppercaseLetters, u"[\\p{Lu}\\p{Lt}]")
SONARIC_PREDEFINED_SET(nonBaseCharacters, u"[\\p{M}]")
SONARIC_PREDEFINED_SET(mathSymbols, u"[\\p{Sm}]")
SONARIC_PREDEFINED_SET(currencySymbols, u"[\\p{Sc}]")

#undef SONARIC_PREDEFINED_SET

CharacterSet CharacterSet::characters(std::string_view scalars) {
    icu::UnicodeSet set;
    for (std::size_t i = 0; i < scalars.size();) set.add(static_cast<UChar32>(utf8::decode(scalars, i)));
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

CharacterSet CharacterSet::range(char32_t first, char32_t last) {
    icu::UnicodeSet set;
    if (first <= last && first <= 0x10FFFF)
        set.add(static_cast<UChar32>(first), static_cast<UChar32>(last > 0x10FFFF ? 0x10FFFF : last));
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

CharacterSet CharacterSet::united(const CharacterSet& other) const {
    icu::UnicodeSet set = copyOf(impl_);
    set.addAll(other.impl_->set());
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

CharacterSet CharacterSet::subtracting(const CharacterSet& other) const {
    icu::UnicodeSet set = copyOf(impl_);
    set.removeAll(other.impl_->set());
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

CharacterSet CharacterSet::intersection(const CharacterSet& other) const {
    icu::UnicodeSet set = copyOf(impl_);
    set.retainAll(other.impl_->set());
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

CharacterSet CharacterSet::inverted() const {
    icu::UnicodeSet set = copyOf(impl_);
    set.complement();
    return CharacterSet(std::make_shared<const Impl>(std::move(set)));
}

bool CharacterSet::contains(char32_t scalar) const noexcept {
    return scalar <= 0x10FFFF && impl_->set().contains(static_cast<UChar32>(scalar));
}

std::string_view trimming(std::string_view text, const CharacterSet& set) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (!set.contains(utf8::decode(text, i))) {
            begin = start;
            break;
        }
        begin = i;
    }
    if (begin == text.size()) return text.substr(text.size());
    // Scan forward once more to find where the trailing run of members starts: decoding backwards
    // through ill-formed bytes would not split them the same way. The scan starts after the last
    // ASCII byte that is no member: the decoder never takes an ASCII byte into a longer sequence, so
    // a forward scan lands on it whatever came before, and it ends any run before it. Only the end
    // of a long text is then decoded (the whole text was, for every trimmed transcription).
    std::size_t from = begin;
    for (std::size_t i = text.size(); i > begin; --i) {
        const auto byte = static_cast<unsigned char>(text[i - 1]);
        if (byte < 0x80 && !set.contains(byte)) {
            from = i;
            break;
        }
    }
    std::size_t trailingStart = text.size();
    for (std::size_t i = from; i < text.size();) {
        const std::size_t start = i;
        const bool member = set.contains(utf8::decode(text, i));
        if (!member)
            trailingStart = text.size();
        else if (trailingStart == text.size())
            trailingStart = start;
    }
    end = trailingStart;
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> components(std::string_view text, const CharacterSet& separators) {
    std::vector<std::string_view> out;
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (separators.contains(utf8::decode(text, i))) {
            out.push_back(text.substr(pieceStart, start - pieceStart));
            pieceStart = i;
        }
    }
    out.push_back(text.substr(pieceStart));
    return out;
}

bool containsScalar(std::string_view text, const CharacterSet& set) {
    for (std::size_t i = 0; i < text.size();)
        if (set.contains(utf8::decode(text, i))) return true;
    return false;
}

bool allScalars(std::string_view text, const CharacterSet& set) {
    for (std::size_t i = 0; i < text.size();)
        if (!set.contains(utf8::decode(text, i))) return false;
    return true;
}

}  // namespace platform
