/*
 * Keeps both language-code sets as function-local statics, each built on the first call and
 * returned by reference after that.
 */
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"

namespace sonaric::ChatterboxConstants {

const std::set<std::string>& supportedLanguages() {
    // std::set keeps the codes sorted, so any listing of them comes out in alphabetical order.
    static const std::set<std::string> codes{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                             "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return codes;
}

const std::set<std::string>& unsupportedLanguages() {
    static const std::set<std::string> codes{"zh", "ja", "he", "ko", "ru"};
    return codes;
}

}  // namespace sonaric::ChatterboxConstants
