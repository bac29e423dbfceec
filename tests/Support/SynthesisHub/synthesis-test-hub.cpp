// Serves a tiny Kokoro English release as a local model hub, so that a person can try synthesis
// (the `synthesize` tool, or KokoroAneManager in a program of their own) without the public hub:
//
//   synthesis-test-hub [--port N] [--staging DIR]
//
// It prints the hub's address on the first line of standard output and serves until SIGINT or
// SIGTERM. The models are tiny and untrained: the lexicon knows a few words (hello, world, this, is,
// a, test, of, speech, synthesis, sonaric) and the WAV is not speech, but every step runs.

#include "Sonaric/Core/AppLogger.hpp"
#include "tests/Support/FakeHub/HubProgram.hpp"
#include "tests/Support/SynthesisHub/KokoroRelease.hpp"

int main(int argc, char** argv) {
    sonaric::AppLogger::setMirrorsToConsole(false);
    return fakehub::runHubProgram({"synthesis-test-hub", "a tiny Kokoro English release", " for the synthesiser",
                                   [](fakehub::FakeHub& hub, const std::filesystem::path& staging) {
                                       hub.addRepository(synthesishub::kokoroEnglishRepository(staging));
                                   }},
                                  argc, argv);
}
