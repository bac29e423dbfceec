/*
 * Checks model file names and joins them under a base directory so the result stays inside it. The
 * helper `problem` finds the first rule a name breaks, and `validate`, `isSafe` and `join` all
 * build on it. `join` also checks the joined path again, lexically. A ModelPathError keeps the
 * case and the refused name. Its message is fixed at construction by `describe`, while
 * `describing` gives a short case-name form. Both show the name through `quotedName`, so control
 * characters appear escaped.
 */
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"

#include <array>
#include <cstdio>
#include <optional>

namespace sonaric {

namespace {

// The name for a message: printable ASCII and UTF-8 as they are, control characters escaped.
std::string quotedName(std::string_view name) {
    std::string text = "\"";
    for (char c : name) {
        // The unsigned view keeps bytes of 0x80 and above from reading as negative, so UTF-8 bytes
        // are not taken for control characters and pass through whole.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    text += '"';
    return text;
}

std::string describe(ModelPathError::Case errorCase, std::string_view name) {
    // The empty-name and empty-base cases use their own wording and ignore this prefix.
    std::string subject = "Unsafe model file name " + quotedName(name) + ": ";
    switch (errorCase) {
        case ModelPathError::Case::emptyName:
            return "Unsafe model file name: the name is empty.";
        case ModelPathError::Case::absoluteName:
            return subject + "an absolute path would leave the models directory.";
        case ModelPathError::Case::containsNul:
            return subject + "it contains a NUL character.";
        case ModelPathError::Case::emptyComponent:
            return subject + "it contains an empty path component.";
        case ModelPathError::Case::currentComponent:
            return subject + "a \".\" component does not name anything inside the models directory.";
        case ModelPathError::Case::parentComponent:
            return subject + "a \"..\" component would leave the models directory.";
        case ModelPathError::Case::emptyBase:
            return "Cannot place model file name " + quotedName(name) + ": the models directory is empty.";
    }
    // Reached only when `errorCase` holds a value outside the enumerators.
    return subject;
}

// The order of the checks decides which case is reported: "/a/../b" gives absoluteName and
// "a\0/.." gives containsNul.
std::optional<ModelPathError::Case> problem(std::string_view name) noexcept {
    if (name.empty()) return ModelPathError::Case::emptyName;
    if (name.find('\0') != std::string_view::npos) return ModelPathError::Case::containsNul;
    // `front` is safe here because an empty name has already returned.
    if (name.front() == '/') return ModelPathError::Case::absoluteName;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        // A trailing "/" leaves an empty last piece: for "a/", start becomes 2, `find` gives npos
        // and `substr(2)` is "", which is reported as emptyComponent, as is the middle of "a//b".
        std::string_view component = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (component.empty()) return ModelPathError::Case::emptyComponent;
        if (component == ".") return ModelPathError::Case::currentComponent;
        if (component == "..") return ModelPathError::Case::parentComponent;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

}  // namespace

ModelPathError::ModelPathError(Case errorCase, std::string name)
    : ErrorEnumeration(describe(errorCase, name)), case_(errorCase), name_(std::move(name)) {}

std::string ModelPathError::describing() const {
    // The order must follow the Case enumerators, because a case's value picks its name; the
    // assertion checks only the count.
    static constexpr std::array names{"emptyName",        "absoluteName",    "containsNul", "emptyComponent",
                                      "currentComponent", "parentComponent", "emptyBase"};
    static_assert(names.size() == static_cast<std::size_t>(Case::emptyBase) + 1);
    return describeCase(nameOfCase(names, case_), {quotedName(name_)});
}

namespace ModelPath {

void validate(std::string_view name) {
    if (auto found = problem(name)) throw ModelPathError(*found, std::string(name));
}

bool isSafe(std::string_view name) noexcept {
    return !problem(name).has_value();
}

std::filesystem::path join(const std::filesystem::path& base, std::string_view name) {
    // The name is checked before the base, so an unsafe name is reported even when the base is
    // also empty.
    validate(name);
    if (base.empty()) throw ModelPathError(ModelPathError::Case::emptyBase, std::string(name));
    std::filesystem::path joined = base / std::filesystem::path(std::string(name));
    // A safe name cannot climb out; this guards the rule itself against a future edit. The joined
    // path must keep every component of the base and add at least one.
    std::filesystem::path normalBase = base.lexically_normal();
    std::filesystem::path normalJoined = joined.lexically_normal();
    // A base of "." or "./" normalises to "."; clearing it makes the prefix loop compare nothing.
    if (normalBase == ".") normalBase.clear();  // the current directory: every relative path is inside
    auto b = normalBase.begin();
    auto j = normalJoined.begin();
    // A base with a trailing "/", such as "models/", normalises to elements "models" and "", so
    // the loop stops at the empty element rather than comparing it.
    for (; b != normalBase.end() && !b->empty(); ++b, ++j) {
        // Any base component that is missing or different in the joined path counts as climbing
        // out.
        if (j == normalJoined.end() || *b != *j)
            throw ModelPathError(ModelPathError::Case::parentComponent, std::string(name));
    }
    // The joined path needs at least one further non-empty component, or it would name the base
    // itself.
    if (j == normalJoined.end() || j->empty())
        throw ModelPathError(ModelPathError::Case::currentComponent, std::string(name));
    return joined;
}

}  // namespace ModelPath

}  // namespace sonaric
