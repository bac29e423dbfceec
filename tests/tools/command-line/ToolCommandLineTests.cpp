// Every tool answers a command line it cannot take with one status, 2, whatever the parser's
// complaint, and its --help says so: the parser's own codes (105 to 109) read as other statuses of
// the tools (camera-client's 10 plus a failure code).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Support/ChildProgram/ChildProgram.hpp"

namespace {

struct Tool {
    const char* program;
    // An option the tool does not have, with arguments that are otherwise whole.
    std::vector<std::string> unknownOption;
    // A required argument left out, or an option without its value.
    std::vector<std::string> missingArgument;
    // A value the parser refuses (not a number, out of range).
    std::vector<std::string> wrongValue;
};

const Tool tools[] = {
    {HALVANE_SPEECH_TOOL,
     {"--address", "unix:path=/nonexistent", "--bogus", "status"},
     {"transcribe"},
     {"status", "--address"}},
    {SYNTHESIZE_TOOL, {"-o", "x.wav", "--bogus", "hello"}, {"-o", "x.wav"}, {"-o", "x.wav", "--speed", "9", "hello"}},
    {MODEL_RUNNER_TOOL, {"Model.mlmodelc", "--bogus"}, {}, {"Model.mlmodelc", "--runs", "many"}},
    {WIDGET_RENDERER_TOOL,
     {"snapshot.json", "-o", "x.png", "--bogus"},
     {"snapshot.json"},
     {"snapshot.json", "-o", "x.png", "--scale", "big"}},
    {CAMERA_CLIENT_TOOL, {"--bogus"}, {"--bus"}, {"--seconds", "0"}},
};

int exitStatusOf(const char* program, const std::vector<std::string>& arguments, std::string& output) {
    testsupport::ChildProgram child(program, arguments);
    const int status = child.exitStatus();
    output = child.output();
    return status;
}

TEST(ToolCommandLine, AWrongCommandLineEndsEveryToolWithTwo) {
    for (const auto& tool : tools) {
        for (const auto* arguments : {&tool.unknownOption, &tool.missingArgument, &tool.wrongValue}) {
            std::string joined;
            for (const auto& argument : *arguments) joined += " " + argument;
            SCOPED_TRACE(std::string(tool.program) + joined);
            std::string output;
            EXPECT_EQ(exitStatusOf(tool.program, *arguments, output), 2) << output;
            EXPECT_FALSE(output.empty()) << "the tool says what is wrong";
        }
    }
}

TEST(ToolCommandLine, EveryHelpEndsWellAndListsTheStatusOfAWrongCommandLine) {
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.program);
        std::string output;
        EXPECT_EQ(exitStatusOf(tool.program, {"--help"}, output), 0) << output;
        const auto list = output.find("Exit status:");
        ASSERT_NE(list, std::string::npos) << output;
        EXPECT_NE(output.find("\n  0 ", list), std::string::npos) << output;
        EXPECT_NE(output.find("\n  1 ", list), std::string::npos) << output;
        EXPECT_NE(output.find("\n  2    the command line is wrong", list), std::string::npos) << output;
    }
}

}  // namespace
