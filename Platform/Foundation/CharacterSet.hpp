#pragma once
// A set of Unicode scalars, with the platform's predefined sets, and the operations that work
// through one: trimming, splitting and membership tests. All of them work on scalars (code points),
// never on characters: a set holds scalars, and "e\u0301" is two scalars, a letter and a mark.
//
// The predefined sets follow the platform's definitions by Unicode general category (Unicode data
// of the ICU in use):
//   whitespaces              Zs and U+0009 (tab); no line breaks
//   whitespacesAndNewlines   Z* (Zs, Zl, Zp), U+0009...U+000D and U+0085 (whitespaces and newlines)
//   newlines                 U+000A...U+000D, U+0085, U+2028, U+2029
//   punctuationCharacters    P*
//   symbols                  S*
//   letters                  L* and M*
//   decimalDigits            Nd
//   alphanumerics            L*, M* and N*
//   controlCharacters        Cc and Cf
//   lowercaseLetters         Ll
//   uppercaseLetters         Lu and Lt
//   nonBaseCharacters        M*
//   mathSymbols              Sm
//   currencySymbols          Sc
// Sets are immutable and safe to share between threads; copies are cheap.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class CharacterSet {
public:
    static const CharacterSet& whitespaces();
    static const CharacterSet& whitespacesAndNewlines();
    static const CharacterSet& newlines();
    static const CharacterSet& punctuationCharacters();
    static const CharacterSet& symbols();
    static const CharacterSet& letters();
    static const CharacterSet& decimalDigits();
    static const CharacterSet& alphanumerics();
    static const CharacterSet& controlCharacters();
    static const CharacterSet& lowercaseLetters();
    static const CharacterSet& uppercaseLetters();
    static const CharacterSet& nonBaseCharacters();
    static const CharacterSet& mathSymbols();
    static const CharacterSet& currencySymbols();

    // CharacterSet(charactersIn:): every scalar of `scalars` (UTF-8).
    static CharacterSet characters(std::string_view scalars);
    // The scalars first...last, both included.
    static CharacterSet range(char32_t first, char32_t last);

    CharacterSet united(const CharacterSet& other) const;
    CharacterSet subtracting(const CharacterSet& other) const;
    CharacterSet intersection(const CharacterSet& other) const;
    CharacterSet inverted() const;

    bool contains(char32_t scalar) const noexcept;

    class Impl;
    explicit CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

// trimmingCharacters(in:): `text` without the scalars of `set` at both ends.
std::string_view trimming(std::string_view text, const CharacterSet& set);
// components(separatedBy: CharacterSet): pieces between single scalars of `set`, empty pieces kept.
std::vector<std::string_view> components(std::string_view text, const CharacterSet& separators);
// True when some scalar of `text` is in `set` (rangeOfCharacter(from:) != nil).
bool containsScalar(std::string_view text, const CharacterSet& set);
// True when every scalar of `text` is in `set` (true for the empty text).
bool allScalars(std::string_view text, const CharacterSet& set);

}  // namespace platform
