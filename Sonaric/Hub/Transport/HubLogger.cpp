/*
 * Hands out one process-wide logger, built on the first call.
 */
#include "Sonaric/Hub/Transport/HubLogger.hpp"

namespace sonaric {

const AppLogger& hubLogger() {
    static const AppLogger logger("DownloadUtils");
    return logger;
}

}  // namespace sonaric
