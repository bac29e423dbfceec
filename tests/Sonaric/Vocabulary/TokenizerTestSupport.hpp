/*
 * Gives each test an empty folder of its own under the system temporary directory, named from the
 * process id and the test's name and removed both before and after the test. writeFile creates any
 * missing parent folders and replaces an existing file, and writeTokenizer puts the given JSON at
 * tokenizer.json in that folder.
 */
#pragma once
// A private folder per test and a "tokenizer.json" written into it.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace vocabtest {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / ("sonaric-vocabulary-test-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same process id and test name, so every
        // test starts with an empty folder.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    static void writeFile(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void writeTokenizer(const std::string& json) const { writeFile(directory / "tokenizer.json", json); }

    fs::path directory;
};

}  // namespace vocabtest
