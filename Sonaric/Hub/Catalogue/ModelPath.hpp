#pragma once
// Turning model names into paths without leaving the models directory.
//
// Names reach the file system from many places: the catalogue's folder names, a caller's variant
// text (which several repositories use as a file name), file names listed by the hub, sub-paths.
// Any of them may be wrong or hostile, and a name such as "../../.ssh/x" or "/etc/x" must never
// become a path outside the directory it is meant for. Every place that turns a name into a path
// under a base directory goes through `ModelPath::join`, which refuses such names with a
// `ModelPathError` before anything touches the disk.
//
// A safe name is relative and made of "/"-separated components, none of them empty, "." or "..",
// and holds no NUL character. So "encoder/encoder_int8.mlmodelc" and "ls-eend/ami" are accepted;
// "", "/abs", "a//b", "a/", "./a", "a/../b" and "a\0b" are refused. Other characters, a backslash
// included, are ordinary on Linux and pass through unchanged.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ModelPathError : public ErrorEnumeration<ModelPathError> {
public:
    enum class Case {
        emptyName,         // the name is empty
        absoluteName,      // the name begins with "/"
        containsNul,       // the name holds a NUL character, which would cut the path short
        emptyComponent,    // "//" inside, or a trailing "/"
        currentComponent,  // a "." component, which names the parent instead of something inside it
        parentComponent,   // a ".." component, which would climb out of the base
        emptyBase,         // no base directory to join under
    };

    ModelPathError(Case errorCase, std::string name);

    Case errorCase() const noexcept { return case_; }
    // The refused name, as given.
    const std::string& name() const noexcept { return name_; }

    // "parentComponent(\"../x\")".
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {name_}; }

private:
    Case case_;
    std::string name_;
};

namespace ModelPath {

// Throws ModelPathError when `name` is not a safe relative name (see above).
void validate(std::string_view name);

// True when `validate` would accept `name`.
bool isSafe(std::string_view name) noexcept;

// `base` / `name` for a safe name. The result lies strictly inside `base` (checked again on the
// joined path, lexically). Throws ModelPathError for an unsafe name or an empty base; the disk is
// not touched and symbolic links are not resolved.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name);

}  // namespace ModelPath

}  // namespace sonaric
