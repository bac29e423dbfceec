#pragma once
// The per-user folder where the synthesisers and the grapheme-to-phoneme models keep their
// downloads: "sonaric" in the user's cache folder ($XDG_CACHE_HOME, else <home>/.cache), so that
// the user's cache variable moves it like every other cache and the default setting keeps the
// historical "<home>/.cache/sonaric".

#include <filesystem>
#include <functional>

namespace sonaric {

namespace TtsCacheDirectory {

// The folder, without touching the disk. When XDG_CACHE_HOME names another place than
// <home>/.cache and nothing is there yet, an existing "<home>/.cache/sonaric" from before that holds
// a "Models" folder stays in use, so that setting the variable never hides models a user already
// downloaded (moving the folder into the new place makes the variable count). One holding only
// other caches does not. Throws the home-directory error of
// platform::Directories when the folder depends on an unusable HOME.
std::filesystem::path location();

// location(), created with its missing parents when nothing is there. Anything already at the path
// counts as present (no check that it is a folder). Throws the home-directory error for a missing or
// unusable HOME, and the file system's error when the folder cannot be made (what was made before
// the failure stays). Concurrent callers all succeed.
std::filesystem::path ensure();

// Runs `work` (a preparation that may create the default folders and download into them). When it
// throws and the synthesis models folder (location() / "Models") did not exist before, the folders
// it left empty from the highest of that folder's missing parents down are removed again, so a
// failed first download leaves no empty folder made for nothing, whether or not the cache folder
// was there; anything holding a file stays. The error passes on unchanged.
void withoutEmptyFoldersOnFailure(const std::function<void()>& work);

}  // namespace TtsCacheDirectory

// The models root shared by the synthesis families: ensure() / "Models", created likewise when
// missing. Each family keeps its repositories in a folder of its own below it.
std::filesystem::path defaultTtsModelsDirectory();

}  // namespace sonaric
