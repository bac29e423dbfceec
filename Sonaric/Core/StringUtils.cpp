#include "Sonaric/Core/StringUtils.hpp"

#include <string>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::StringUtils {

namespace {

// Each character in its canonical decomposition, so that plain string equality is canonical
// equivalence and the table compares strings instead of asking ICU m x n times.
std::vector<std::string> canonicalCharacters(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view character : platform::Unicode::characters(text))
        out.push_back(platform::Unicode::nfd(character));
    return out;
}

}  // namespace

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(canonicalCharacters(a), canonicalCharacters(b));
}

}  // namespace sonaric::StringUtils
