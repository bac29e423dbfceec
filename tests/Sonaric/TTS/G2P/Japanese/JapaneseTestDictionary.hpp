#pragma once
// A tiny MeCab-format dictionary compiled on the spot with mecab-dict-index from a few CSV rows and
// small character, unknown-word and matrix definitions, shared by the Japanese tests.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace sonaric::testing {

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Compiles a dictionary into `directory`/dic from `directory`/src with mecab-dict-index: the given
// word rows and matrix over fixed character and unknown-word definitions. Categories: 0 DEFAULT,
// 1 SPACE, 2 KANJI, 3 SYMBOL, 4 NUMERIC, 5 ALPHA, 6 HIRAGANA, 7 KATAKANA. KATAKANA groups without
// invoking; ALPHA groups and invokes; HIRAGANA groups with length 2.
inline std::filesystem::path compileDictionary(const std::filesystem::path& directory, const std::string& rows,
                                               const std::string& matrix) {
    const auto src = directory / "src";
    std::filesystem::create_directories(src);
    writeText(src / "dicrc", "cost-factor = 800\nbos-feature = BOS/EOS,*,*\nconfig-charset = UTF-8\n");
    writeText(src / "char.def",
              "DEFAULT 0 1 0\nSPACE 0 1 0\nKANJI 0 0 2\nSYMBOL 1 1 0\nNUMERIC 1 1 0\nALPHA 1 1 0\n"
              "HIRAGANA 0 1 2\nKATAKANA 0 1 0\n0x0020 SPACE\n0x0030..0x0039 NUMERIC\n0x0041..0x005A ALPHA\n"
              "0x0061..0x007A ALPHA\n0x3041..0x309F HIRAGANA\n0x30A1..0x30FF KATAKANA\n"
              "0x4E00..0x9FFF KANJI\n0x3001..0x3002 SYMBOL\n0x300C..0x300D SYMBOL\n");
    writeText(src / "unk.def",
              "DEFAULT,0,0,1000,記号,*,*\nSPACE,0,0,100,空白,*,*\nKANJI,1,1,3000,名詞,*,*\n"
              "SYMBOL,0,0,500,記号,*,*\nNUMERIC,1,1,800,名詞,*,*\nALPHA,1,1,900,名詞,*,*\n"
              "HIRAGANA,2,2,2000,名詞,*,*\nKATAKANA,1,1,1500,名詞,*,*\n");
    writeText(src / "matrix.def", matrix);
    writeText(src / "lex.csv", rows);
    const auto out = directory / "dic";
    std::filesystem::create_directories(out);
    const std::string program = "/usr/lib/mecab/mecab-dict-index";
    const std::string from = src.string(), to = out.string();
    const char* const argv[] = {program.c_str(), "-d", from.c_str(), "-o", to.c_str(), "-f", "UTF-8", "-t", "UTF-8",
                                nullptr};
    const pid_t pid = testsupport::startProcess([&] {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        if (nowhere < 0 || ::dup2(nowhere, STDOUT_FILENO) < 0 || ::dup2(nowhere, STDERR_FILENO) < 0) ::_exit(127);
        ::execv(argv[0], const_cast<char* const*>(argv));
    });
    int status = -1;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("mecab-dict-index failed");
    return out;
}

inline const std::filesystem::path& tinyDictionary() {
    static TemporaryDirectory directory;
    static const std::filesystem::path path =
        compileDictionary(directory.path(),
                          "日本,1,1,100,名詞,ニッポン,にほん\n日本語,1,1,150,名詞,ニホンゴ,にほんご\n"
                          "です,2,2,50,助動詞,デス,です\n語,1,1,400,名詞,*,ご\nカ,1,1,100,名詞,カ,か\n"
                          "ab,1,1,5000,名詞,エービー,えーびー\n甲,0,0,10,A,*,B,C\n乙,0,0,10,A\n"
                          "本当,1,1,100,名詞,ホントウ,ほんとう\n本当,1,1,100,名詞,ホント,ほんと\n"
                          "学校,1,1,100,名詞,ガッコウ,がっこう\n本,1,1,100,名詞,ホン,ほん\n"
                          "あっ,2,2,10,感動詞,アッ,あっ\n",
                          "3 3\n0 0 0\n0 1 10\n0 2 20\n1 0 5\n1 1 -10\n1 2 30\n2 0 0\n2 1 15\n2 2 -5\n");
    return path;
}

// A copy of the tiny dictionary that a test may alter.
inline void copyTinyDictionary(const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"})
        std::filesystem::copy_file(tinyDictionary() / name, to / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

}  // namespace sonaric::testing
