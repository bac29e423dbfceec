#pragma once
// The default models directory of a repository. It lives with the catalogue, whose repository folder
// names and models root it joins; the model families reach it under the name they share with their
// model configuration helpers.
#include <filesystem>
#include <optional>
#include <string>

#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric::MLModelConfigurationUtils {

// <models root>/Sonaric/Models, followed by the repository's folder name when one is given (a folder
// name with "/" gives nested folders). Only computed: nothing on disk is created or read. The models
// root is the user's application-support directory, or the temporary directory for a user without
// a usable home (defaultModelsRootDirectory()).
inline std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt) {
    std::filesystem::path directory = defaultModelsRootDirectory();
    if (repo) directory /= std::string(folderName(*repo));
    return directory;
}

}  // namespace sonaric::MLModelConfigurationUtils
