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

// What a tool depends on beyond its command line is in its --help: the model runtime's settings
// that model-runner honours, where synthesize downloads its models from and to, and how a signal
// ends camera-client.
TEST(ToolCommandLine, EveryHelpSaysWhatTheToolDependsOnBeyondItsCommandLine) {
    const struct {
        const char* program;
        std::vector<std::string> said;
    } cases[] = {
        {MODEL_RUNNER_TOOL,
         {"\n  SONARIC_COREML_THREADS ", "\n  SONARIC_COREML_VECTOR ", "\n  SONARIC_COREML_FUSION ",
          "\n  SONARIC_COREML_PANELS ", "\n  SONARIC_COREML_GEMM ", "\n  SONARIC_COREML_BF16 ",
          "\n  SONARIC_COREML_MEMORY_LIMIT ", "\n  SONARIC_COREML_MAX_LOOP_ITERATIONS ",
          "\n  SONARIC_COREML_LAYOUT_CACHE ", "\n  SONARIC_COREML_LAYOUT_CACHE_SIZE ", "\n  SONARIC_COREML_PROFILE "}},
        {SYNTHESIZE_TOOL,
         {"On first use the Kokoro models are downloaded from the model hub", "$XDG_CACHE_HOME/sonaric/Models",
          "~/.cache/sonaric/Models", "--models DIR", "REGISTRY_URL", "MODEL_REGISTRY_URL"}},
        {CAMERA_CLIENT_TOOL, {"\n  130  Ctrl-C (SIGINT)", "no summary line", "\n  143  SIGTERM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::string output;
        EXPECT_EQ(exitStatusOf(c.program, {"--help"}, output), 0) << output;
        for (const auto& part : c.said) EXPECT_NE(output.find(part), std::string::npos) << part << " in " << output;
    }
}

// The parser looks for a missing argument before it looks at words it did not expect; a word the
// tool does not know is named as such, not reported as the argument it stood in place of, and a
// value the tool refuses is named before an argument that is missing.
TEST(ToolCommandLine, AWordTheToolDoesNotTakeIsNamedRatherThanAMissingArgument) {
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        std::vector<std::string> said;
        std::string notSaid;
    } cases[] = {
        {HALVANE_SPEECH_TOOL, {"frobnicate"}, {"not expected: frobnicate"}, "A subcommand is required"},
        {HALVANE_SPEECH_TOOL, {"transcribe", "--bogus"}, {"not expected: --bogus"}, "FILE is required"},
        {SYNTHESIZE_TOOL, {"--bogus", "-o", "x.wav"}, {"not expected: --bogus"}, "text is required"},
        {MODEL_RUNNER_TOOL, {"--bogus"}, {"not expected: --bogus"}, "model is required"},
        {WIDGET_RENDERER_TOOL, {"snapshot.json", "--bogus"}, {"not expected: --bogus"}, "--output is required"},
        {WIDGET_RENDERER_TOOL,
         {"snapshot.json", "--presentation", "bogus"},
         {"--presentation", "bogus", "expected one of all, lock-screen"},
         "--output is required"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& argument : c.arguments) joined += " " + argument;
        SCOPED_TRACE(std::string(c.program) + joined);
        std::string output;
        EXPECT_EQ(exitStatusOf(c.program, c.arguments, output), 2) << output;
        for (const auto& part : c.said) EXPECT_NE(output.find(part), std::string::npos) << part << " in " << output;
        EXPECT_EQ(output.find(c.notSaid), std::string::npos) << output;
    }
}

// The two clients take the bus's address under either name, --address (halvane-speech's) and --bus
// (camera-client's): a person who learnt one is not told the command line is wrong in the other.
TEST(ToolCommandLine, BothClientsTakeEitherNameOfTheBusOption) {
    const std::string nowhere = "unix:path=/nonexistent/sonaric-no-bus";
    const struct {
        const char* program;
        std::vector<std::string> arguments;
    } cases[] = {
        {HALVANE_SPEECH_TOOL, {"--address", nowhere, "status"}},
        {HALVANE_SPEECH_TOOL, {"--bus", nowhere, "status"}},
        {CAMERA_CLIENT_TOOL, {"--bus", nowhere, "--seconds", "1"}},
        {CAMERA_CLIENT_TOOL, {"--address", nowhere, "--seconds", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments.front());
        std::string output;
        EXPECT_EQ(exitStatusOf(c.program, c.arguments, output), 1) << output;
        EXPECT_NE(output.find("cannot reach"), std::string::npos) << output;
        EXPECT_NE(output.find(nowhere), std::string::npos) << "the address given was used: " << output;
    }
}

}  // namespace
