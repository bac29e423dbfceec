#pragma once
// The repositories the speech service installs, as a local hub serves them: the recogniser's tiny
// release and the tiny offline-diarizer bundle set, each at the catalogue's pinned revision.

#include <filesystem>

#include "tests/Support/FakeHub/FakeHub.hpp"

namespace halvane::speech::testing {

struct ServiceRepositories {
    fakehub::HubRepository recognizer;
    fakehub::HubRepository diarizer;

    // Written once through `staging`.
    explicit ServiceRepositories(const std::filesystem::path& staging);

    void publish(fakehub::FakeHub& hub) const;
};

}  // namespace halvane::speech::testing
