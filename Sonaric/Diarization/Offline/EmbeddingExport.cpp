#include "Sonaric/Diarization/Offline/EmbeddingExport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Diarization/Offline/SwiftNumberText.hpp"

namespace sonaric {

namespace {

template <class T>
void appendArray(std::string& out, const std::vector<T>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += number_text::jsonNumber(values[i]);
    }
    out.push_back(']');
}

// The platform's file-write error for an errno, with the POSIX error underneath.
platform::PlatformError writeError(int errnum, const std::string& path) {
    std::int64_t code = platform::CocoaErrorCode::fileWriteUnknown;
    std::string reason;
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            code = platform::CocoaErrorCode::fileNoSuchFile;
            reason = "because the folder doesn\u2019t exist.";
            break;
        case EACCES:
        case EPERM:
            code = 513;  // no permission to write
            reason = "because you don\u2019t have permission to access it.";
            break;
        case ENOSPC:
        case EDQUOT:
            code = platform::CocoaErrorCode::fileWriteOutOfSpace;
            reason = "because there isn\u2019t enough space.";
            break;
        case EROFS:
            code = 642;  // read-only volume
            reason = "because the volume is read only.";
            break;
        default:
            reason = "because an unexpected error occurred.";
            break;
    }
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return platform::PlatformError(std::string(platform::ErrorDomain::cocoa), code,
                                   "The file \u201c" + name + "\u201d couldn\u2019t be saved " + reason,
                                   std::make_exception_ptr(platform::PlatformError::posix(errnum, path)), path);
}

}  // namespace

std::string encodeEmbeddingExport(const std::vector<TimedEmbedding>& timedEmbeddings,
                                  const std::vector<std::int64_t>& assignments) {
    std::string out = "[";
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& e = timedEmbeddings[i];
        if (i > 0) out.push_back(',');
        out += "{\"chunkIndex\":" + std::to_string(e.chunkIndex);
        out += ",\"speakerIndex\":" + std::to_string(e.speakerIndex);
        out += ",\"startFrame\":" + std::to_string(e.startFrame);
        out += ",\"endFrame\":" + std::to_string(e.endFrame);
        out += ",\"startTime\":" + number_text::jsonNumber(e.startTime);
        out += ",\"endTime\":" + number_text::jsonNumber(e.endTime);
        out += ",\"embedding256\":";
        appendArray(out, e.embedding256);
        out += ",\"rho128\":";
        appendArray(out, e.rho128);
        out += ",\"cluster\":" + std::to_string(i < assignments.size() ? assignments[i] : -1);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
    const std::string document = encodeEmbeddingExport(timedEmbeddings, assignments);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw writeError(errno, path);
    std::size_t written = 0;
    int failure = 0;
    while (written < document.size()) {
        const ssize_t n = ::write(fd, document.data() + written, document.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        // A truncated export is worse than none: nobody could tell it apart from a complete one.
        ::unlink(path.c_str());
        throw writeError(failure, path);
    }
    logger.info("Exported " + std::to_string(timedEmbeddings.size()) + " embeddings to " + path);
}

}  // namespace sonaric
