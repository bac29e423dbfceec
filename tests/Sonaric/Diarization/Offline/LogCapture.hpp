#pragma once
// What the components under test logged, by category.

#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"

namespace testsupport {

class LogCapture {
public:
    // Messages of one category, in order, optionally only those of one record type.
    std::vector<std::string> messages(const std::string& category) const;
    std::vector<std::string> messages(const std::string& category, platform::logging::LogType type) const;
    void clear() { sink_.clear(); }

private:
    platform::logging::CaptureSink sink_;
};

}  // namespace testsupport
