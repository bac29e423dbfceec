#pragma once
// Base of the framework's error enumerations (ASRError, DownloadError, ...). Each enumeration is
// a subclass with a `Case` enum, its payload as members and its fixed English description.

#include "Platform/Foundation/Error.hpp"

namespace sonaric {

class Error : public platform::Error {
public:
    using platform::Error::Error;
};

}  // namespace sonaric
