#pragma once
// Publishing real compiled bundles in a fake hub repository: the bundle is written by the CoreML
// stand-in's BundleWriter into a staging folder and every file of it is added to the repository.

#include <filesystem>
#include <string>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace fakehub {

// Writes `writer`'s bundle to a fresh folder below `staging` and adds its files to `repository` as
// "<path>/<relative file path>" (`path` is the bundle's place in the repository, e.g.
// "ANE/KokoroAlbert.mlmodelc"). Returns the staged bundle, which the test may also load directly.
std::filesystem::path publishBundle(HubRepository& repository, const std::string& path,
                                    const coreml::BundleWriter& writer, const std::filesystem::path& staging);

}  // namespace fakehub
