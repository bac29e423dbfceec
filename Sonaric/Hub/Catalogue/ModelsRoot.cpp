/*
 * Computes the default models root as the application-support directory plus Sonaric/Models. When
 * that lookup throws a platform error, it uses the temporary directory instead.
 */
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/Error.hpp"

namespace sonaric {

std::filesystem::path defaultModelsRootDirectory() {
    std::filesystem::path base;
    try {
        base = platform::Directories::applicationSupportDirectory();
    } catch (const platform::Error&) {
        base = platform::Directories::temporaryDirectory();
    }
    return base / "Sonaric" / "Models";
}

}  // namespace sonaric
