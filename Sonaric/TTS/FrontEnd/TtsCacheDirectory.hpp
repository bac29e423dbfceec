#pragma once
// The per-user folder where the synthesisers and the grapheme-to-phoneme models keep their
// downloads: ".cache/sonaric" under the home folder. It is a fixed place, not the XDG cache folder,
// so that every synthesis family and every version of the framework finds the same files.

#include <filesystem>

namespace sonaric {

namespace TtsCacheDirectory {

// <home>/.cache/sonaric, created with its missing parents when nothing is there. Anything already at
// the path counts as present (no check that it is a folder). Throws the home-directory error of
// platform::Directories for a missing or unusable HOME, and the file system's error when the folder
// cannot be made (what was made before the failure stays). Concurrent callers all succeed.
std::filesystem::path ensure();

}  // namespace TtsCacheDirectory

// The models root shared by the synthesis families: ensure() / "Models", created likewise when
// missing. Each family keeps its repositories in a folder of its own below it.
std::filesystem::path defaultTtsModelsDirectory();

}  // namespace sonaric
