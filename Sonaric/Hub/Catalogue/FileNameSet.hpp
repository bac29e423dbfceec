#pragma once
// The set type of the model catalogue's required-file sets.
//
// Names are relative to a repository folder and may contain "/" for a file in a sub-folder. The set
// is ordered (by byte value) so that whoever walks it, a download or a log line, does so in the
// same order on every run; lookups accept any string-like key.

#include <functional>
#include <set>
#include <string>

namespace sonaric::ModelNames {

using FileNameSet = std::set<std::string, std::less<>>;

}  // namespace sonaric::ModelNames
