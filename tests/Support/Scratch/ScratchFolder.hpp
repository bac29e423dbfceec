#pragma once
// Where a test program keeps the files it makes for itself.
//
// Every CI run starts every test program, so whatever a program leaves in the temporary directory
// (fixtures held by statics that are never destroyed, bundles built once per process) adds up to
// hundreds of folders. Everything a program makes goes under one folder instead, and that folder goes
// when the program ends normally, a failing test included (GoogleTest returns from main).

#include <filesystem>

namespace sonaric::testing {

// The program's private folder ("sonaric-test-XXXXXX" under the temporary directory), created on
// first use with owner-only permissions. It is removed at exit by the process that created it, never
// by a forked child that exits, so a child cannot pull it from under its parent.
const std::filesystem::path& processScratchFolder();

}  // namespace sonaric::testing
