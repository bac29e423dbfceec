// lstm, gru and rnn against numpy references (reference/recurrent.json), and their errors.

#include "ReferenceCases.hpp"

namespace coreml::test {
namespace {

// The cases come from recurrent.json; if that file cannot be opened, the suite gets no cases and
// only its IsPresent test fails.
CORE_ML_REFERENCE_SUITE(RecurrentReference, "recurrent.json");

// The weights give hidden size 1: wih [4, 2] holds the 4·H gate rows for input size 2. The default
// x [2, 1, 2] is sequence 2, batch 1, input 2. `extra` is pasted after "x = x", so it must begin
// with ", ". An empty `h` leaves out both the h0 input and initial_h.
std::string lstmProgram(const std::string& wih, const std::string& whh, const std::string& extra,
                        const std::string& x = "tensor<fp32, [2, 1, 2]>", const std::string& h = "") {
    const std::string inputs = x + " x" + (h.empty() ? "" : ", " + h + " h0");
    return "program(1.3)\n{\n    func main<ios18>(" + inputs + ") {\n            " + wih + "\n            " + whh +
           "\n            (tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c) = lstm(" +
           (h.empty() ? "" : "initial_h = h0, ") + "weight_hh = whh, weight_ih = wih, x = x" + extra +
           ")[name = string(\"y\")];\n        } -> (y, h, c);\n}\n";
}

// Each case breaks one part of an otherwise valid lstm, and the load must fail with an error
// containing the given text.
TEST(RecurrentErrors, InvalidLayersFailTheLoad) {
    const std::string wih = "tensor<fp32, [4, 2]> wih = const()[val = tensor<fp32, [4, 2]>([1, 2, 3, 4, 5, 6, 7, 8])];";
    const std::string whh = "tensor<fp32, [4, 1]> whh = const()[val = tensor<fp32, [4, 1]>([1, 2, 3, 4])];";
    // Three gate rows cannot be 4·H for any whole H.
    const std::string badWhh = "tensor<fp32, [3, 1]> whh = const()[val = tensor<fp32, [3, 1]>([1, 2, 3])];";
    // The two columns do not match the hidden size of 1 that the single-column shape implies.
    const std::string wideWhh =
        "tensor<fp32, [4, 2]> whh = const()[val = tensor<fp32, [4, 2]>([1, 2, 3, 4, 5, 6, 7, 8])];";
    struct Case {
        const char* name;
        std::string program;
        const char* message;
    } cases[] = {
        {"gate rows", lstmProgram(wih, badWhh, ""), "4·H"},
        {"recurrent width", lstmProgram(wih, wideWhh, ""), "do not fit"},
        {"activation", lstmProgram(wih, whh, ", recurrent_activation = string(\"swish\")"),
         "unknown activation 'swish'"},
        {"direction", lstmProgram(wih, whh, ", direction = string(\"sideways\")"), "unknown direction"},
        {"bidirectional", lstmProgram(wih, whh, ", direction = string(\"bidirectional\")"), "weight_ih_back"},
        {"input size", lstmProgram(wih, whh, "", "tensor<fp32, [2, 1, 3]>"), "input size"},
        {"sequence rank", lstmProgram(wih, whh, "", "tensor<fp32, [2, 2]>"), "[sequence, batch, input]"},
        {"initial state", lstmProgram(wih, whh, "", "tensor<fp32, [2, 1, 2]>", "tensor<fp32, [2, 1]>"), "initial_h"},
        {"clip", lstmProgram(wih, whh, ", clip = fp32(-0x1p+0)"), "clip must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads into its own TempDir.
        TempDir dir;
        // expectModelError hands back the error the load threw, so the test can search its
        // message.
        const auto error = expectModelError([&] { loadProgram(dir, c.program); });
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace coreml::test
