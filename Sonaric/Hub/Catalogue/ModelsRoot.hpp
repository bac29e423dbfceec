#pragma once
// The per-user folder under which downloaded model repositories live unless a caller names another
// models directory.

#include <filesystem>

namespace sonaric {

// <Application Support>/Sonaric/Models, or <temporary directory>/Sonaric/Models when the user has no
// usable application-support directory (no usable home). Only computed: nothing is created.
std::filesystem::path defaultModelsRootDirectory();

}  // namespace sonaric
