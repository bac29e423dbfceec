// A process that converts a recording into a disk-backed source and then holds it until it is
// killed, as a service does while it transcribes: `sample-file-holder AUDIO make|start`. It prints
// "sample file <path>" once the source's file is made.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "Sonaric/Core/Audio/AudioSourceFactory.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sample-file-holder AUDIO make|start\n");
        return 2;
    }
    try {
        const std::string mode = argv[2];
        const sonaric::AudioSourceFactory factory;
        std::optional<sonaric::DiskBackedAudioSampleSource> source;
        if (mode == "start") {
            source.emplace(factory.startDiskBackedSource(argv[1], 16000));
            (void)source->sampleCount();  // waits for the conversion's end
        } else {
            source.emplace(factory.makeDiskBackedSource(argv[1], 16000).source);
        }
        std::printf("sample file %s\n", source->fileURL().c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sample-file-holder: %s\n", error.what());
        return 1;
    }
}
