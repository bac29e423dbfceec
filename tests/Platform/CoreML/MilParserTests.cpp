// The model.mil parser and printer: both literal generations, every syntactic form, exact printing,
// round trips, and malformed programs failing with a position.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ExamplePrograms.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/CoreML/Mil/MilPrinter.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

using mil::DataType;

// Reinterprets a value's raw bytes as elements of T, with the element count taken from the byte
// length, so a tensor<fp32, [4]> literal of 16 bytes gives four floats; the guard keeps memcpy
// away from an empty vector's data pointer.
template <typename T>
std::vector<T> elements(const mil::Value& value) {
    std::vector<T> out(value.bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), value.bytes.data(), value.bytes.size());
    return out;
}

// Finds the operation by the name of any of its outputs, scanning every operation of the block in
// order and returning the first match; a missing name throws, so the test fails there instead of
// reading through a dangling reference.
const mil::Operation& opNamed(const mil::Block& block, const std::string& output) {
    for (const auto& op : block.operations)
        for (const auto& out : op.outputs)
            if (out.name == output) return op;
    throw std::runtime_error("no op produces " + output);
}

// One fixture of each literal generation is checked for function header, input types, blob
// references, inline constants, debug names, source lines and program attributes.
TEST(MilParserTest, ReadsTheWorkedExamplesOfBothLiteralGenerations) {
    const auto conv = mil::parseProgram(kConvProgram);
    ASSERT_EQ(conv.functions.size(), 1u);
    const auto& main = conv.functions[0];
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.opset, "ios18");
    EXPECT_EQ(main.opsetVersion(), 18);
    EXPECT_EQ(main.inputs[0].type, mil::ValueType::makeTensor(DataType::fp32, {1, 2, 8}));
    // The weight is kept as a reference into the weight file (path and byte offset), not as inline
    // bytes.
    const auto& w = *opNamed(main.block, "w").attribute("val");
    EXPECT_EQ(w.kind, mil::Value::Kind::blob);
    EXPECT_EQ(w.blobPath, "@model_path/weights/weight.bin");
    EXPECT_EQ(w.blobOffset, 64u);
    EXPECT_EQ(elements<float>(*opNamed(main.block, "b").attribute("val")),
              (std::vector<float>{0.5f, -0.5f, 0.0f, 1.0f}));
    const auto& convOp = opNamed(main.block, "y");
    EXPECT_EQ(convOp.type, "conv");
    // Every named argument counts as one input entry, so this counts the conv's bound arguments as
    // written in the fixture.
    EXPECT_EQ(convOp.inputs.size(), 8u);
    EXPECT_EQ(convOp.debugName(), "conv_0");
    EXPECT_EQ(convOp.location.line, 12u);
    EXPECT_EQ(opNamed(main.block, "c_pad_type").attribute("val")->stringValue(), "custom");
    ASSERT_EQ(conv.attributes.size(), 1u);
    EXPECT_EQ(conv.attributes[0].second.entries[0].second.stringValue(), "fixture");

    // The older fixture carries program version 1.0 and an ios16 opset, and its literals use the
    // typed form.
    const auto old = mil::parseProgram(kLinearSoftmaxProgram);
    const auto& f = old.functions[0];
    EXPECT_EQ(old.version, "1.0");
    EXPECT_EQ(f.opsetVersion(), 16);
    EXPECT_EQ(opNamed(f.block, "to_fp16").attribute("val")->stringValue(), "fp16");
    EXPECT_EQ(opNamed(f.block, "b").attribute("val")->blobOffset, 448u);
    // A scalar still stores one element, so the shape check below is what tells it apart from a
    // one-element tensor.
    EXPECT_EQ(elements<std::int32_t>(*opNamed(f.block, "sm_axis").attribute("val")), std::vector<std::int32_t>{-1});
    EXPECT_TRUE(opNamed(f.block, "sm_axis").attribute("val")->type.tensor.isScalar());
}

TEST(MilParserTest, OldAndNewLiteralsDescribeTheSameValues) {
    auto modern = mil::parseProgram(kLinearProgram);
    // Printing with typed literals wraps every scalar as a rank-0 tensor, which the three searches
    // below look for, including the dict key and value types.
    std::string oldText = mil::printProgram(modern, mil::LiteralSyntax::typed);
    EXPECT_NE(oldText.find("name = tensor<string, []>(\"w\")"), std::string::npos);
    EXPECT_NE(oldText.find("offset = tensor<uint64, []>(64)"), std::string::npos);
    EXPECT_NE(oldText.find("dict<tensor<string, []>, tensor<string, []>>"), std::string::npos);
    // Parsing the typed text must give back a program equal to the one read from bare literals, so
    // the two spellings carry the same values.
    auto reparsed = mil::parseProgram(oldText);
    EXPECT_EQ(reparsed, modern);
}

TEST(MilParserTest, PrintsExactlyTheCompilerLayout) {
    // The printer must reproduce each fixture byte for byte, each in the literal syntax it was
    // written in.
    EXPECT_EQ(mil::printProgram(mil::parseProgram(kLinearProgram), mil::LiteralSyntax::bare), kLinearProgram);
    EXPECT_EQ(mil::printProgram(mil::parseProgram(kConvProgram), mil::LiteralSyntax::bare), kConvProgram);
    EXPECT_EQ(mil::printProgram(mil::parseProgram(kLinearSoftmaxProgram), mil::LiteralSyntax::typed),
              kLinearSoftmaxProgram);
}

TEST(MilParserTest, AcceptsEverySyntacticForm) {
    const auto program = mil::parseProgram(kSyntaxProgram);
    ASSERT_EQ(program.functions.size(), 2u);
    const auto& main = program.functions[0];
    // A '?' dimension is stored as kUnknownDimension, not as zero.
    EXPECT_EQ(main.inputs[0].type.tensor.shape, (std::vector<std::int64_t>{1, mil::kUnknownDimension}));
    // A state input wraps a tensor type, which tensorType() unwraps for the comparison below.
    ASSERT_TRUE(main.inputs[1].type.isState());
    EXPECT_EQ(*main.inputs[1].type.tensorType(), (mil::TensorType{DataType::fp16, {2, 2}}));
    ASSERT_EQ(main.attributes.size(), 1u);
    EXPECT_EQ(main.attributes[0].second.kind, mil::Value::Kind::tuple);

    const auto m = elements<float>(*opNamed(main.block, "m").attribute("val"));
    ASSERT_EQ(m.size(), 4u);  // nested brackets are flattened
    EXPECT_EQ(m[0], 3.0f);
    EXPECT_EQ(m[1], -1.5f);
    // The third element must read as infinity and the fourth must carry a negative sign bit.
    EXPECT_TRUE(std::isinf(m[2]));
    EXPECT_TRUE(std::signbit(m[3]));
    EXPECT_EQ(elements<std::int32_t>(*opNamed(main.block, "one").attribute("val")), std::vector<std::int32_t>{7});
    EXPECT_EQ(opNamed(main.block, "flag").debugName(), "flag");  // no name attribute

    const auto& concat = opNamed(main.block, "c");
    // The values argument is a tuple of two bindings, while axis is bound to a literal held in the
    // binding rather than to a name.
    EXPECT_TRUE(concat.input("values")->tuple);
    EXPECT_EQ(concat.input("values")->bindings.size(), 2u);
    EXPECT_TRUE(concat.input("axis")->bindings[0].value.has_value());
    const auto* shapes = concat.attribute("shapes");
    ASSERT_NE(shapes, nullptr);
    EXPECT_EQ(shapes->kind, mil::Value::Kind::list);
    // A list attribute of '?' length keeps that unknown length in its type even though two
    // elements were read.
    EXPECT_EQ(shapes->type.listLength, mil::kUnknownDimension);
    ASSERT_EQ(shapes->elements.size(), 2u);
    EXPECT_EQ(elements<std::int32_t>(shapes->elements[1]), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(opNamed(main.block, "s0").outputs.size(), 2u);
    EXPECT_EQ(opNamed(main.block, "t0").outputs.size(), 2u);

    // write_state produces no value, so the parser must accept an operation with an empty output
    // list.
    bool sawWrite = false;
    for (const auto& op : main.block.operations)
        if (op.type == "write_state") {
            sawWrite = true;
            EXPECT_TRUE(op.outputs.empty());
        }
    EXPECT_TRUE(sawWrite);

    // The loop is found through its output; its first block is the condition, yielding go, and its
    // second is the body, taking i as its input.
    const auto& loop = opNamed(main.block, "loop_out");
    ASSERT_EQ(loop.blocks.size(), 2u);
    EXPECT_EQ(loop.blocks[0].name, "loop_cond");
    EXPECT_EQ(loop.blocks[0].outputs, std::vector<std::string>{"go"});
    EXPECT_EQ(loop.blocks[1].inputs[0].name, "i");
    EXPECT_EQ(main.block.outputs, (std::vector<std::string>{"s0", "t1", "loop_out"}));

    EXPECT_EQ(program.functions[1].opsetVersion(), 18);
    // Escaped quotes in a string attribute are stored unescaped.
    EXPECT_EQ(program.attributes[0].second.entries[1].second.stringValue(), "two \"quoted\"");
}

TEST(MilParserTest, PrintingAndParsingAgainGivesTheSameProgram) {
    // Each fixture is printed in both literal syntaxes and parsed again; on failure the printed
    // text is streamed out to show where the round trip broke.
    for (const char* text :
         {kConvProgram, kLinearSoftmaxProgram, kAccumulatorProgram, kLinearProgram, kSyntaxProgram}) {
        const auto program = mil::parseProgram(text);
        for (auto syntax : {mil::LiteralSyntax::bare, mil::LiteralSyntax::typed}) {
            const std::string printed = mil::printProgram(program, syntax);
            EXPECT_EQ(mil::parseProgram(printed), program) << printed;
        }
    }
}

// Hex floats, signed exponents, inf and nan, edge fp16 and int64 values and sub-byte integers,
// each checked against its exact stored bits.
TEST(MilParserTest, ReadsNumbersExactly) {
    const auto program = mil::parseProgram(R"(program(1.3) { func main<ios18>(tensor<fp32, [1]> x) {
        tensor<fp32, [6]> f = const()[val = tensor<fp32, [6]>([0x1.5p-17, 1e-05, -3.5E+2, 0.125, -inf, nan])];
        tensor<fp16, [3]> h = const()[val = tensor<fp16, [3]>([0x1.ffcp+15, 0x1p-24, 0.1])];
        tensor<int64, [2]> l = const()[val = tensor<int64, [2]>([-9223372036854775808, 9223372036854775807])];
        tensor<uint4, [3]> u = const()[val = tensor<uint4, [3]>([3, 1, 15])];
        tensor<int4, [2]> s = const()[val = tensor<int4, [2]>([-1, 2])];
        tensor<uint8, [1]> one = const()[val = tensor<uint8, [1]>(255)];
    } -> (x); })");
    const auto& block = program.functions[0].block;
    const auto f = elements<float>(*opNamed(block, "f").attribute("val"));
    // 0x1.5 is 1 + 5/16 = 1.3125, so the first literal is 1.3125 scaled by 2 to the -17.
    EXPECT_EQ(f[0], std::ldexp(1.3125f, -17));
    EXPECT_EQ(f[1], 1e-05f);
    EXPECT_EQ(f[2], -350.0f);
    EXPECT_EQ(f[3], 0.125f);
    EXPECT_TRUE(std::isinf(f[4]) && f[4] < 0);
    EXPECT_TRUE(std::isnan(f[5]));
    const auto h = elements<std::uint16_t>(*opNamed(block, "h").attribute("val"));
    // 0x1.ffcp+15 is 65504, the largest finite half (0x7BFF), and 0x1p-24 is the smallest
    // subnormal half (0x0001); 0.1 has no exact half, so its bits are compared with floatToHalf's
    // rounding.
    EXPECT_EQ(h, (std::vector<std::uint16_t>{0x7BFF, 0x0001, floatToHalf(0.1f)}));
    // The minimum int64 must be read as one negative literal, since its magnitude alone does not
    // fit in int64.
    EXPECT_EQ(elements<std::int64_t>(*opNamed(block, "l").attribute("val")),
              (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()}));
    // Four-bit values are packed two per byte, low nibble first: 3 and 1 give 0x13, and the lone
    // 15 gives 0x0F with a zero high nibble.
    EXPECT_EQ(opNamed(block, "u").attribute("val")->bytes, (std::vector<std::uint8_t>{0x13, 0x0F}));
    // -1 as a four-bit two's complement value is 0xF in the low nibble, and 2 goes in the high
    // nibble, giving 0x2F.
    EXPECT_EQ(opNamed(block, "s").attribute("val")->bytes, (std::vector<std::uint8_t>{0x2F}));
    // A bare scalar literal without brackets fills a one-element tensor.
    EXPECT_EQ(opNamed(block, "one").attribute("val")->bytes, (std::vector<std::uint8_t>{255}));
}

TEST(MilParserTest, UnreadableFunctionAttributesAreKeptAsText) {
    const auto program = mil::parseProgram(R"(program(1.3) { func main<ios18>(tensor<fp32, [1]> x)
        [FlexibleShapeInformation = tuple<tensor<string, []>>(("a", "b", {weird})), other = something] {
    } -> (x); })");
    // The first attribute fails to parse as a tuple and is kept as a string scalar; the second, a
    // bare word, is kept as its text.
    const auto& attributes = program.functions[0].attributes;
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_TRUE(attributes[0].second.isStringScalar());
    EXPECT_EQ(attributes[1].second.stringValue(), "something");
}

TEST(MilParserTest, MalformedProgramsFailWithTheirPosition) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The expected text only needs to occur somewhere in the error description. For the fp99 case,
    // "program(1.3) { func main<ios18>(tensor<" is 39 characters, so the bad type starts at column
    // 40.
    const Case cases[] = {
        {"", "model.mil:1:1: expected 'program'"},
        {"program(1.3) {", "expected '}' at the end of the program"},
        {"program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { } -> (x) }", "expected ';'"},
        {"program(1.3) { func main<ios18>(tensor<fp99, [1]> x) { } -> (x); }", "1:40: expected an element type"},
        {"program(1.3) {\n func main<ios18>(tensor<fp32, [2]> x) {\n"
         "  tensor<fp32, [2]> c = const()[val = tensor<fp32, [2]>([1])];\n } -> (x); }",
         "model.mil:3:58: the literal has 1 values but its type 2"},
        {"program(1.3) { func main(tensor<int8, [1]> x) { tensor<int8, [1]> c = const()[val = tensor<int8, "
         "[1]>([300])]; } -> (x); }",
         "integer out of range"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> c = const()[val = tensor<fp32, "
         "[1]>([0x1p])]; } -> (x); }",
         "invalid number"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> c = const()[val = string(\"abc)]; } -> "
         "(x); }",
         "unterminated string literal"},
        {"program(1.3) /* never closed", "unterminated comment"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> c = const()[val = tensor<fp32, "
         "[1]>(BLOBFILE(path = string(\"p\"), size = uint64(1)))]; } -> (x); }",
         "unknown BLOBFILE argument 'size'"},
        {"program(1.3) { func main(tensor<fp32, [?]> x) { tensor<fp32, [?]> c = const()[val = tensor<fp32, [?]>([1])]; "
         "} -> (x); }",
         "a literal tensor needs a static shape"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { } -> (x); } trailing", "unexpected text after the program"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { y = add(x = x, y = x); } -> (y); }", "expected a type"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) \x01 }", "unexpected character '\\x01'"},
    };
    for (const auto& c : cases) {
        // The lambda must end in a model error, and the error's description is searched for the
        // expected piece.
        const auto error = expectModelError([&] { mil::parseProgram(c.text); });
        EXPECT_NE(error.errorDescription().find(c.expected), std::string::npos)
            << "for: " << c.text << "\n got: " << error.errorDescription();
    }
    // A literal opening 5000 nested brackets must be refused with a "nesting too deep" error
    // rather than being read.
    std::string deep =
        "program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>(";
    for (int i = 0; i < 5000; ++i) deep += '[';
    const auto error = expectModelError([&] { mil::parseProgram(deep); });
    EXPECT_NE(error.errorDescription().find("nesting too deep"), std::string::npos);
}

// Lines and columns count every line break before a place, whatever holds it (a comment, a string, a
// CRLF pair), and the end of the text has a place of its own.
TEST(MilParserTest, PositionsCountEveryLineBreakBeforeThem) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"program(1.3) /* one\ntwo */ {\n  func main<ios18>(tensor<fp99, [1]> x) { } -> (x); }",
         "model.mil:3:27: expected an element type"},
        {"program(1.3) {\r\n func main<ios18>(tensor<fp99, [1]> x) { } -> (x); }",
         "model.mil:2:26: expected an element type"},
        {"program(1.3) {\n func main<ios18>(tensor<fp32, [1]> x) {\n  tensor<fp32, [1]> s = const()[val = "
         "string(\"a\nb\")];\n  tensor<fp99, [1]> y = identity(x = x);\n } -> (x); }",
         "model.mil:5:10: expected an element type"},
        {"program(1.3) {\n\n", "model.mil:3:1: expected '}' at the end of the program, found end of file"},
        {"program(1.3)\n  /* never closed", "model.mil:2:3: unterminated comment"},
        {"program(1.3) {\n // \"\n func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> c = const()[val = "
         "string(\"abc)]; } -> (x); }",
         "model.mil:3:78: unterminated string literal"},
        {"program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { } -> (x); }\n\n  }",
         "model.mil:3:3: unexpected text after the program"},
    };
    for (const auto& c : cases) {
        const auto error = expectModelError([&] { mil::parseProgram(c.text); });
        EXPECT_NE(error.errorDescription().find(c.expected), std::string::npos)
            << "for: " << c.text << "\n got: " << error.errorDescription();
    }
}

// Programs of hundreds of thousands of tokens (their tokens span several 2 MB blocks, and a dense
// literal outgrows the room first set aside for them) read as small ones do: every operation where
// it stands, every value in place.
TEST(MilParserTest, LargeProgramsKeepEveryOperationsPlaceAndValue) {
    constexpr int kOperations = 40000;
    constexpr int kValues = 300000;
    std::string text = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1]> x0) {\n";
    std::string values;
    // Every index divisible by 7 except index 0 holds 2, and all others hold 1; since 299999 is 7
    // × 42857, the last value is 2.
    for (int i = 0; i < kValues; ++i) values += i == 0 ? "1" : (i % 7 == 0 ? ",2" : ",1");
    text += "    tensor<int32, [" + std::to_string(kValues) + "]> dense = const()[val = tensor<int32, [" +
            std::to_string(kValues) + "]>([" + values + "])];\n";
    for (int i = 1; i <= kOperations; ++i)
        text += std::string(static_cast<std::size_t>(2 + i % 5), ' ') + "tensor<fp32, [1]> x" + std::to_string(i) +
                " = add(x = x" + std::to_string(i - 1) + ", y = x0);\n";
    text += "  } -> (x" + std::to_string(kOperations) + ");\n}\n";

    const auto program = mil::parseProgram(text);
    const auto& operations = program.functions.at(0).block.operations;
    ASSERT_EQ(operations.size(), static_cast<std::size_t>(kOperations + 1));
    const auto dense = elements<std::int32_t>(*operations[0].attribute("val"));
    ASSERT_EQ(dense.size(), static_cast<std::size_t>(kValues));
    EXPECT_EQ(dense.front(), 1);
    EXPECT_EQ(dense[7], 2);
    EXPECT_EQ(dense.back(), (kValues - 1) % 7 == 0 ? 2 : 1);
    // An operation's place is that of its name.
    EXPECT_EQ(operations[0].location.line, 4u);
    EXPECT_EQ(operations[0].location.column, 37u);
    for (int i = 1; i <= kOperations; ++i) {
        const auto& op = operations[static_cast<std::size_t>(i)];
        const std::string before = "tensor<fp32, [1]> x" + std::to_string(i) + " = ";
        ASSERT_EQ(op.location.line, static_cast<std::uint32_t>(4 + i)) << "operation " << i;
        ASSERT_EQ(op.location.column, static_cast<std::uint32_t>(2 + i % 5 + before.size() + 1)) << "operation " << i;
    }
    EXPECT_EQ(operations.back().outputs.at(0).name, "x" + std::to_string(kOperations));
}

// The parser sizes a function's operation list and each argument list before reading them: the sizes
// hold for long lists (past the bound on what is set aside), and text that only looks like a long list
// is refused at its first fault.
TEST(MilParserTest, ListsSizedAheadHoldWhatTheTextHolds) {
    // With b in front, the operation has 201 arguments, more than any small preset capacity would
    // hold.
    constexpr int kArguments = 200;
    std::string arguments;
    for (int i = 0; i < kArguments; ++i) arguments += ", a" + std::to_string(i) + " = x";
    const std::string text = "program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = custom(b = x" +
                             arguments + ")[name = string(\"y\")]; tensor<fp32, [1]> z = identity(x = y); } -> (z); }";
    const auto program = mil::parseProgram(text);
    const auto& operations = program.functions.at(0).block.operations;
    ASSERT_EQ(operations.size(), 2u);
    const auto& inputs = operations[0].inputs;
    ASSERT_EQ(inputs.size(), static_cast<std::size_t>(kArguments + 1));
    EXPECT_EQ(inputs.front().first, "b");
    EXPECT_EQ(inputs.back().first, "a" + std::to_string(kArguments - 1));
    EXPECT_EQ(inputs.back().second.bindings.at(0).name, "x");
    EXPECT_EQ(operations[1].type, "identity");

    struct Case {
        std::string text;
        const char* expected;
    };
    // Each bad list must fail at its first character: for the 200000 semicolons, "program(1.3) {
    // func main(tensor<fp32, [1]> x) {" is 47 characters, so the first ';' is at column 48.
    const Case cases[] = {
        {"program(1.3) { func main(tensor<fp32, [1]> x) {" + std::string(200000, ';') + "} -> (x); }",
         "1:48: expected a type"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = f(" + std::string(200000, ',') +
             "); } -> (x); }",
         "1:73: expected an argument name"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = f(a = x, b = (x, x; } -> (x); }",
         "1:89: expected ',' or ')' in a tuple argument"},
        {"program(1.3) { func main(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = f(a = x)]; } -> (x); }",
         "1:79: expected ';' after the operation"},
    };
    for (const auto& c : cases) {
        const auto error = expectModelError([&] { mil::parseProgram(c.text); });
        EXPECT_NE(error.errorDescription().find(c.expected), std::string::npos)
            << "for: " << c.text.substr(0, 120) << "\n got: " << error.errorDescription();
    }
}

// A binding's literal is held apart from it, with a value's semantics: copies are deep, and bindings
// compare by what they hold.
TEST(MilParserTest, BindingsCopyAndCompareTheirLiterals) {
    mil::Binding literal;
    literal.value = mil::Value::makeScalar(DataType::int32, 3);
    mil::Binding copy = literal;
    ASSERT_TRUE(copy.value.has_value());
    // The copy's literal lives at another address, so the copy is deep.
    EXPECT_NE(&*copy.value, &*literal.value);
    EXPECT_EQ(copy, literal);
    // Changing the copy's first byte makes the bindings differ and leaves the original's value at
    // 3.
    copy.value->bytes[0] = 4;
    EXPECT_NE(copy, literal);
    EXPECT_EQ(elements<std::int32_t>(*literal.value), (std::vector<std::int32_t>{3}));

    mil::Binding reference;
    reference.name = "x";
    // A binding that names a variable holds no literal, and it differs from one that does.
    EXPECT_FALSE(reference.value);
    EXPECT_NE(reference, literal);
    mil::Binding other = reference;
    EXPECT_EQ(other, reference);
    other = literal;  // assigning over an empty one
    EXPECT_EQ(other, literal);
    other = reference;  // and back
    EXPECT_FALSE(other.value);
    // The moved-to binding keeps the literal as changed to 4 above.
    mil::Binding moved = std::move(copy);
    EXPECT_TRUE(moved.value);
    EXPECT_EQ(elements<std::int32_t>(*moved.value), (std::vector<std::int32_t>{4}));
    mil::Binding self = literal;
    const mil::Binding& alias = self;
    // Self-assignment through a reference must leave the literal intact and equal to the original.
    self = alias;
    EXPECT_EQ(self, literal);
}

// Random damage to real programs: the parser either reads them or refuses them with a model error.
TEST(MilParserTest, DamagedProgramsNeverCrashTheParser) {
    // A fixed seed makes each run apply the same damage, so a failure can be repeated.
    std::mt19937 random(20240611);
    const std::vector<std::string> seeds = {kConvProgram, kLinearSoftmaxProgram, kAccumulatorProgram, kSyntaxProgram};
    // The alphabet holds the grammar's punctuation and fragments of its keywords and numbers, so
    // the damage lands on constructs the parser must judge rather than on plain letters.
    const std::string alphabet = "()[]{}<>,=;?\"-.0123456789xpe\\/*tensorfp16BLOBFILE ";
    for (int iteration = 0; iteration < 3000; ++iteration) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // The emptiness check keeps the modulo below from dividing by a zero size after erasures.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            // Each edit either replaces one character, erases up to eight (std::string::erase
            // stops at the end), or inserts one.
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    text.insert(at, 1, alphabet[random() % alphabet.size()]);
                    break;
            }
        }
        // Only PlatformError is caught, so any other exception escapes and fails the test.
        try {
            mil::parseProgram(text);
        } catch (const platform::PlatformError&) {
        }
    }
}

}  // namespace
}  // namespace coreml::test
