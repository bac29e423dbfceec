#pragma once
// The launcher that starts a program bound by file permissions as every other user is: for root, the
// capabilities that let it pass them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) are dropped from the
// program's bounding set, so that a case of "no permission" holds where the tests run as root (CI)
// too. Empty for any other user, whom the permissions bind already.
//
//   std::vector<std::string> command = testsupport::boundByFilePermissions();
//   command.push_back(TOOL); ... start command[0] with the rest as its arguments

#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> boundByFilePermissions() {
    if (::geteuid() != 0) return {};
    // setpriv is util-linux's, which every Debian system has.
    return {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
}

}  // namespace testsupport
