#pragma once
// What the libFuzzer targets share: a scratch folder of regular files that each input overwrites
// (for parsers that only read files), the cutting of one input into the parts of a multi-file format,
// the line between a clean refusal and a finding, and quiet framework logs. Header-only, and included
// by one file per target: each target is one program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric::fuzzing {

// A private folder under $TMPDIR (else /tmp) for the process's input files, made on first use and
// removed when the fuzzer exits (by the process that made it, not by a forked child).
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        pid_t owner = ::getpid();
        std::filesystem::path path;
        Folder() {
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/sonaric-fuzz-XXXXXX";
            if (!::mkdtemp(pattern.data())) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
        }
        ~Folder() {
            if (::getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// `name` in the scratch folder, holding exactly `bytes`.
inline std::filesystem::path writeInputFile(const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path = scratchFolder() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) std::abort();
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
    return path;
}

inline std::filesystem::path writeInputFile(const std::string& name, std::string_view text) {
    return writeInputFile(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The input cut at each `separator` into exactly `count` parts (missing parts empty, the last part
// taking the rest), so the fuzzer can vary every file of a format that has several.
inline std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator, std::size_t count) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const std::size_t at = input.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

// Runs one input's work. Every error of ours derives from platform::Error: such an error is a clear
// refusal and a correct answer to a bad input; anything else ends the run as a finding.
template <typename Work>
void refusingCleanly(Work&& work) {
    try {
        work();
    } catch (const platform::Error&) {
    }
}

// For targets that read several formats: the input's first byte picks one of `formatCount` formats
// (modulo), the rest is the file, and `read(format, file)` runs under refusingCleanly.
template <typename Format, typename Read>
void readByFirstByte(std::span<const std::uint8_t> input, Format formatCount, Read&& read) {
    if (input.empty()) return;
    const auto format = static_cast<Format>(input[0] % static_cast<std::uint8_t>(formatCount));
    refusingCleanly([&] { read(format, input.subspan(1)); });
}

}  // namespace sonaric::fuzzing

// libFuzzer calls this once before the first input: the framework's warnings about bad files (one
// or more per input, thousands a second) stay out of the journal and the terminal; faults still show.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    sonaric::AppLogger::setMinimumLevel(sonaric::AppLogger::Level::fault);
    return 0;
}
