#pragma once
// Text keys of the Mandarin tables. Keys come from downloaded files and from users, so they are kept
// in NFC and looked up in NFC: canonically equivalent spellings are one key.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::MandarinText {

// Lets a map keyed by std::string be searched with a std::string_view without a copy.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The NFC form of `text`; the quick check keeps text that is NFC already (almost all) from being
// rebuilt.
inline std::string nfcKey(std::string_view text) {
    return platform::Unicode::isNFC(text) ? std::string(text) : platform::Unicode::nfc(text);
}

// Finds `text` in a map with NFC keys, copying the text only when it is not NFC itself.
template <class Map>
auto findNFC(const Map& map, std::string_view text) {
    if (platform::Unicode::isNFC(text)) return map.find(text);
    return map.find(std::string_view(platform::Unicode::nfc(text)));
}

}  // namespace sonaric::MandarinText
