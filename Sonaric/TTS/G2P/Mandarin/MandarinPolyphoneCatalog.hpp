#pragma once
// The table behind the g2pW polyphone model, read from "POLYPHONIC_CHARS.txt": the readings each
// polyphonic character may take, as ids of labels (bopomofo syllables with a tone mark). A label's id
// is its index in the sorted label list, which is the model's class order: logit i scores label i.
//
//     # comment
//     行	ㄒㄧㄥˊ
//     行	ㄏㄤˊ

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinText.hpp"

namespace sonaric {

class MandarinPolyphoneCatalog {
public:
    // "POLYPHONIC_CHARS.txt parse error: <message>"
    class LoadError : public ErrorEnumeration<LoadError> {
    public:
        enum class Case { malformed };
        static LoadError malformed(std::string message);
        Case errorCase() const noexcept { return Case::malformed; }
        const std::string& message() const noexcept { return message_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&> payload() const noexcept { return {message_}; }

    private:
        explicit LoadError(std::string message);
        std::string message_;
    };

    using CharMap =
        std::unordered_map<std::string, std::vector<std::int64_t>, MandarinText::StringHash, std::equal_to<>>;
    using IndexMap = std::unordered_map<std::string, std::int64_t, MandarinText::StringHash, std::equal_to<>>;

    MandarinPolyphoneCatalog() = default;
    // Parses the file's text; the first malformed line throws LoadError and nothing is kept.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8 (read and decoding failures, PlatformError, pass on) and parses it.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    // Characters (grapheme clusters, NFC) in order of first appearance.
    const std::vector<std::string>& chars() const noexcept { return chars_; }
    // Distinct labels (NFC) in ascending code-point order, i.e. the byte order of their UTF-8.
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const CharMap& candidatesByChar() const noexcept { return candidatesByChar_; }
    const IndexMap& charIndex() const noexcept { return charIndex_; }

    // The character's label ids in the order of the file's lines, each once; null when it has no
    // line. Compared under canonical equivalence.
    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    // The label's text; nullopt for an id outside the label list.
    std::optional<std::string> bopomofo(std::int64_t label) const;
    // The same in tone-digit form.
    std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;

    // "ㄓㄨㄥˋ" -> "ㄓㄨㄥ4", "ㄇㄚ" -> "ㄇㄚ1", "ㄉㄜ˙" -> "ㄉㄜ5": only a trailing tone mark counts;
    // a text without one is first tone. The empty text stays empty.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    CharMap candidatesByChar_;
    IndexMap charIndex_;
};

}  // namespace sonaric
