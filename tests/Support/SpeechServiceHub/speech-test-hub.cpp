// Serves the speech service's tiny test releases as a local model hub, so that a person can try the
// service's install, transcription and dictation without the public hub:
//
//   speech-test-hub [--port N] [--staging DIR]
//
// It prints the hub's address on the first line of standard output and serves until SIGINT or
// SIGTERM. The models are tiny and untrained: transcripts are not words, but every road of the
// service (download with progress, loading, diarization, dictation) runs on them.

#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/FakeHub/HubProgram.hpp"
#include "tests/Support/SpeechServiceHub/ServiceRepositories.hpp"

int main(int argc, char** argv) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    return fakehub::runHubProgram({"speech-test-hub", "the speech service's test models", " for the service",
                                   [](fakehub::FakeHub& hub, const std::filesystem::path& staging) {
                                       halvane::speech::testing::ServiceRepositories(staging).publish(hub);
                                   }},
                                  argc, argv);
}
