/*
 * Each program is one raw string literal, held as an inline constexpr pointer so that every test
 * file including this header can name it without a second definition. A program opens with its
 * version line and a buildInfo attribute, then declares functions with an opset tag, their typed
 * inputs, statements and an output list. Tensor constants either carry their values inline or
 * point into a weight file with BLOBFILE, a path under @model_path and a byte offset. A test
 * loading such a program must therefore supply a weight file holding data of the declared type and
 * shape at each named offset. The older-syntax program wraps every scalar as tensor<T, []>, while
 * the version 1.3 programs write bare scalar types such as string and uint64.
 */
#pragma once
// Programs of the compiled-bundle format used by several test files: the worked examples of the format
// (a 1-D convolution, linear + softmax in the older syntax, a stateful accumulator, one linear layer)
// and a program exercising every syntactic form the parser accepts.

namespace coreml::test {

// The output length follows from the conv attributes: an input of length 8, padding 1 on each
// side, a kernel of 3, stride 1 and dilation 1 give (8 + 1 + 1 - 3) / 1 + 1 = 8, which matches y
// [1, 4, 8]. The fp32 weight [4, 2, 3] takes 96 bytes, so it spans bytes 64 to 160 of the weight
// file. The bias needs no file, since it is written inline in hex floats as 0.5, -0.5, 0 and 1.
inline constexpr const char* kConvProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "fixture"}})]
{
    func main<ios18>(tensor<fp32, [1, 2, 8]> x) {
            string c_pad_type = const()[name = string("c_pad_type"), val = string("custom")];
            tensor<int32, [1]> c_strides = const()[name = string("c_strides"), val = tensor<int32, [1]>([1])];
            tensor<int32, [2]> c_pad = const()[name = string("c_pad"), val = tensor<int32, [2]>([1, 1])];
            tensor<int32, [1]> c_dilations = const()[name = string("c_dilations"), val = tensor<int32, [1]>([1])];
            int32 c_groups = const()[name = string("c_groups"), val = int32(1)];
            tensor<fp32, [4, 2, 3]> w = const()[name = string("w"), val = tensor<fp32, [4, 2, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [4]> b = const()[name = string("b"), val = tensor<fp32, [4]>([0x1p-1, -0x1p-1, 0x0p+0, 0x1p+0])];
            tensor<fp32, [1, 4, 8]> y = conv(bias = b, dilations = c_dilations, groups = c_groups, pad = c_pad, pad_type = c_pad_type, strides = c_strides, weight = w, x = x)[name = string("conv_0")];
        } -> (y);
}
)";

// Weights at 64 (fp16 [10, 16]) and 448 (fp16 [10]).
inline constexpr const char* kLinearSoftmaxProgram = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "fixture"}})]
{
    func main<ios16>(tensor<fp32, [1, 16]> x) {
            tensor<string, []> to_fp16 = const()[name = tensor<string, []>("to_fp16"), val = tensor<string, []>("fp16")];
            tensor<fp16, [1, 16]> x16 = cast(dtype = to_fp16, x = x)[name = tensor<string, []>("cast_in")];
            tensor<fp16, [10, 16]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [10, 16]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, [10]> b = const()[name = tensor<string, []>("b"), val = tensor<fp16, [10]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(448)))];
            tensor<fp16, [1, 10]> logits = linear(bias = b, weight = w, x = x16)[name = tensor<string, []>("linear_0")];
            tensor<int32, []> sm_axis = const()[name = tensor<string, []>("sm_axis"), val = tensor<int32, []>(-1)];
            tensor<fp16, [1, 10]> p16 = softmax(axis = sm_axis, x = logits)[name = tensor<string, []>("softmax_0")];
            tensor<string, []> to_fp32 = const()[name = tensor<string, []>("to_fp32"), val = tensor<string, []>("fp32")];
            tensor<fp32, [1, 10]> probs = cast(dtype = to_fp32, x = p16)[name = tensor<string, []>("cast_out")];
        } -> (probs);
}
)";

// There are no constants and no BLOBFILE here, so this program needs no weight file. Each call
// reads acc, writes acc + x back into it, and then reads the state again. The output is therefore
// (acc + x) squared, which shows that a read after write_state in the same call sees the new
// value. The state left behind is acc + x, so repeated predictions on one state keep accumulating
// x.
inline constexpr const char* kAccumulatorProgram = R"(program(1.3)
[buildInfo = dict<string, string>({})]
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> acc) {
            tensor<fp16, [1, 4]> prev = read_state(input = acc)[name = string("read_acc")];
            tensor<fp16, [1, 4]> next = add(x = prev, y = x)[name = string("add_0")];
            write_state(data = next, input = acc)[name = string("acc_write_state")];
            tensor<fp16, [1, 4]> cur = read_state(input = acc)[name = string("acc_read_back")];
            tensor<fp16, [1, 4]> y = mul(x = cur, y = cur)[name = string("square_0")];
        } -> (y);
}
)";

// One linear layer, fp16, exactly as the compiler prints it (weight at 64: fp16 [3, 4]).
inline constexpr const char* kLinearProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "fixture"}})]
{
    func main<ios18>(tensor<fp16, [1, 4]> x) {
            tensor<fp16, [3, 4]> w = const()[name = string("w"), val = tensor<fp16, [3, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp16, [3]> b = const()[name = string("b"), val = tensor<fp16, [3]>([0x0p+0, 0x1p+0, -0x1p+0])];
            tensor<fp16, [1, 3]> y = linear(bias = b, weight = w, x = x)[name = string("linear_0")];
        } -> (y);
}
)";

// Every syntactic form: mixed literal generations, hex and decimal floats, inf, nested lists, a tuple
// argument, a dictionary, unknown dimensions, a state, several outputs, a zero-output statement, a
// nested block, comments, function attributes and a second function.
inline constexpr const char* kSyntaxProgram = R"(program(1.3)
[buildInfo = dict<string, string>({{"a", "1"}, {"b", "two \"quoted\""}})]
{
    // the first function
    func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [2, 2]>> cache) [FlexibleShapeInformation = tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [2]>>>(("DefaultShapes"), ({{"x", [1, 1]}}))] {
            tensor<fp32, [2, 2]> m = const()[name = string("m"), val = tensor<fp32, [2, 2]>([[0x1.8p+1, -1.5E+0], [inf, -0x0p+0]])];
            tensor<int32, [1]> one = const()[name = tensor<string, []>("one"), val = tensor<int32, [1]>(7)];
            bool flag = const()[val = bool(true)];
            /* a block comment
               over two lines */
            tensor<fp32, [1, ?]> c = concat(axis = int32(-1), interleave = flag, values = (x, x))[name = string("c"), shapes = list<tensor<int32, [2]>, ?>([1, 2], [3, 4])];
            (tensor<fp32, [1, ?]> s0, tensor<fp32, [1, ?]> s1) = split(axis = int32(1), num_splits = int32(2), x = c)[name = string("s")];
            tensor<fp32, [1, ?]> t0, tensor<fp32, [1, ?]> t1 = split(axis = int32(1), num_splits = int32(2), x = c);
            write_state(data = m, input = cache)[name = string("w")];
            tensor<int32, [1]> loop_out = while_loop(loop_vars = (one))[name = string("loop")]
                loop_cond(tensor<int32, [1]> i) {
                    tensor<bool, [1]> go = less(x = i, y = one)[name = string("go")];
                } -> (go)
                loop_body(tensor<int32, [1]> i) {
                    tensor<int32, [1]> j = add(x = i, y = one)[name = string("j")];
                } -> (j);
        } -> (s0, t1, loop_out);
    func second<CoreML8>(tensor<int8, [3]> q) {
            tensor<int8, [3]> r = identity(x = q)[name = string("r")];
        } -> (r);
}
)";

}  // namespace coreml::test
