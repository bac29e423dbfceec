/*
 * Translates the main function of a Core ML bundle's MIL program into an ONNX model file plus a
 * companion external-data file. `Exporter::run` parses model.mil and hands each operation to
 * `translate`, which records every output's static shape in `types_` and keeps const values in
 * `constants_`. A constant becomes an ONNX initializer only when an operation first uses it;
 * initializers of 1024 bytes or more go into `DataFile` at aligned offsets. The finished graph is
 * wrapped in an opset 17 model. The data file is renamed into place before the model is written,
 * so a model never appears beside data it does not match.
 */
#include "bench/Platform/CoreML/OnnxExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Bundle/ProtoWire.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/CoreML/Mil/Program.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace coreml::bench {

namespace {

namespace fs = std::filesystem;
using bundle::ProtoWriter;

// ONNX's element types and attribute kinds (onnx.proto).
constexpr std::int64_t kFloat = 1, kInt64 = 7;
constexpr std::int64_t kAttributeFloat = 1, kAttributeInt = 2, kAttributeInts = 7;
// Below this size an initializer stays inside the model file, as the usual exporters keep it.
constexpr std::size_t kInlineBytes = 1024;
// Large tensors start on a page so that a runtime may map them in place.
constexpr std::uint64_t kLargeAlignment = 4096, kSmallAlignment = 64, kLargeBytes = 64 * 1024;

// Every error leaves as a `std::runtime_error` with this prefix; unwinding runs `DataFile`'s
// destructor, which removes an uncommitted staging file.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error("ONNX export: " + message);
}

// `lstat` does not follow links, so a symlink or directory at `path` is refused; a path that does
// not exist makes `lstat` fail and passes, so a new file may be created.
void refuseNonRegular(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        fail(path.string() + " exists and is not a regular file; not replaced");
}

// The external-data file, written under a temporary name in its own folder and renamed into place
// by `commit`; removed if never committed.
class DataFile {
public:
    // The target is checked before anything is created, so an unsuitable target fails the export
    // before any translation work is done.
    explicit DataFile(fs::path path) : path_(std::move(path)) {
        refuseNonRegular(path_);
        std::string pattern = platform::FileIO::temporaryPattern(path_).string();
        // `mkstemp` rewrites the pattern in place with the unique name it chose, which is why
        // `staging_` is taken from `pattern` only afterwards.
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) fail("cannot create a file beside " + path_.string() + ": " + std::strerror(errno));
        staging_ = pattern;
        ::fchmod(fd_, 0644);
    }
    // Without a `commit`, this closes the descriptor and unlinks the staging file, so a failed
    // export leaves no partial data file behind.
    ~DataFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!staging_.empty()) ::unlink(staging_.c_str());
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Appends `size` bytes at the next multiple of `alignment` and returns their offset.
    std::uint64_t append(const void* data, std::size_t size, std::uint64_t alignment) {
        // Rounds the current length up to the alignment: with `offset_` 1000 and alignment 64,
        // start = 1063 / 64 * 64 = 1024, so 24 zero bytes pad before the data. The padding is at
        // most alignment − 1, which the 4096-byte `zeros` buffer covers for both alignments used
        // here.
        const std::uint64_t start = (offset_ + alignment - 1) / alignment * alignment;
        static const char zeros[kLargeAlignment] = {};
        write(zeros, static_cast<std::size_t>(start - offset_));
        write(data, size);
        return start;
    }
    std::string name() const { return path_.filename().string(); }
    // `fd_` is set to −1 on both paths so the destructor never closes it twice; on failure
    // `staging_` is still set, so the destructor also unlinks the staging file.
    void commit() {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            fail("cannot write " + path_.string() + ": " + std::strerror(errno));
        }
        fd_ = -1;
        // The target is checked again just before the rename, since it may have been replaced
        // after the constructor checked it.
        refuseNonRegular(path_);
        if (::rename(staging_.c_str(), path_.c_str()) != 0)
            fail("cannot rename into " + path_.string() + ": " + std::strerror(errno));
        // Clearing the staging name stops the destructor from unlinking the file that now lives at
        // `path_`.
        staging_.clear();
    }

private:
    // Loops because `::write` may write fewer bytes than asked. EINTR is retried, and a zero-byte
    // write is treated as failure so the loop cannot spin. `offset_` tracks the file length that
    // `append` aligns against.
    void write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("cannot write " + path_.string() + ": " + std::strerror(errno));
            bytes += n;
            size -= static_cast<std::size_t>(n);
            offset_ += static_cast<std::uint64_t>(n);
        }
    }

    fs::path path_;
    std::string staging_;
    int fd_ = -1;
    std::uint64_t offset_ = 0;
};

// Builds an attribute holding only its name and kind; each helper below adds the value field that
// matches the kind it passes.
ProtoWriter attribute(std::string_view name, std::int64_t type) {
    ProtoWriter a;
    a.string(1, name);
    a.int64(20, type);
    return a;
}
ProtoWriter intAttribute(std::string_view name, std::int64_t value) {
    ProtoWriter a = attribute(name, kAttributeInt);
    a.int64(3, value);
    return a;
}
ProtoWriter intsAttribute(std::string_view name, const std::vector<std::int64_t>& values) {
    ProtoWriter a = attribute(name, kAttributeInts);
    a.packedVarints(8, values);
    return a;
}
ProtoWriter floatAttribute(std::string_view name, float value) {
    ProtoWriter a = attribute(name, kAttributeFloat);
    std::uint32_t bits;
    // The float's raw bits are copied with `memcpy` and written as a fixed 32-bit field, avoiding
    // a type-punning cast.
    std::memcpy(&bits, &value, 4);
    a.fixed32(2, bits);
    return a;
}

// Declares a graph input or output with one fixed value per dimension. The element type is always
// float, whatever the MIL type.
ProtoWriter valueInfo(const std::string& name, const std::vector<std::int64_t>& shape) {
    ProtoWriter dims, tensor, type, info;
    for (auto d : shape) {
        ProtoWriter dim;
        dim.int64(1, d);
        dims.message(1, dim);
    }
    tensor.int64(1, kFloat);
    tensor.message(2, dims);
    type.message(1, tensor);
    info.string(1, name);
    info.message(2, type);
    return info;
}

// `value` points into the `Program` parsed inside `run`, so a `Constant` is only read while `run`
// is executing.
struct Constant {
    mil::TensorType type;
    const mil::Value* value = nullptr;
};

class Exporter {
public:
    // `data_` is named after the model with ".data" appended. Its constructor already creates the
    // staging file, so an unwritable folder fails here.
    Exporter(const fs::path& bundlePath, const fs::path& model, const OnnxExportOptions& options)
        : bundle_(bundlePath), model_(model), options_(options), data_(fs::path(model.string() + ".data")) {}

    void run() {
        // model.mil of an encoder is some megabytes; a bound far above keeps a stray file out.
        const std::string text = platform::FileIO::readRegularFile(bundle_ / "model.mil", std::size_t{1} << 30);
        const mil::Program program = mil::parseProgram(text);
        const mil::Function* main = program.function("main");
        if (!main) fail("the bundle has no main function");
        // Only a graph with exactly one input and one output is exported.
        if (main->inputs.size() != 1 || main->block.outputs.size() != 1) fail("one input and one output expected");
        const auto& input = main->inputs[0];
        // The input and output get the names from the options before translation, so the operation
        // producing the output writes straight into the chosen name; every other MIL name is kept.
        names_[input.name] = options_.inputName;
        types_[input.name] = *input.type.tensorType();
        names_[main->block.outputs[0]] = options_.outputName;
        // Operations are translated in program order. `types_` and `constants_` fill as they go,
        // so later operations can look up the shapes and values of earlier outputs.
        for (const auto& op : main->block.operations) translate(op);

        // `at` throws if no translated operation produced the declared output.
        const mil::TensorType& out = types_.at(main->block.outputs[0]);
        graph_.string(2, "encoder");
        graph_.message(11, valueInfo(options_.inputName, types_.at(input.name).shape));
        graph_.message(12, valueInfo(options_.outputName, out.shape));
        ProtoWriter opset, model;
        // An empty domain selects the default ONNX operator set.
        opset.string(1, "");
        opset.int64(2, 17);
        model.int64(1, 8);  // IR version of opset 17
        model.string(2, "sonaric-bench");
        model.message(8, opset);
        model.message(7, graph_);
        // An old model beside the new data would read its weights at the wrong offsets: it goes first,
        // so that a failure from here on leaves no model rather than a wrong one.
        refuseNonRegular(model_);
        std::filesystem::remove(model_);
        // The data file is committed before the model is written, so the model written below only
        // refers to a data file already in place.
        data_.commit();
        const auto& bytes = model.data();
        platform::FileIO::writeFile(model_,
                                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    // ---- values

    std::string onnxName(const std::string& name) const {
        auto it = names_.find(name);
        return it == names_.end() ? name : it->second;
    }

    // Reads a constant as floats from either its inline bytes or a weight blob. Only fp32 and fp16
    // are accepted, and the byte count is checked before reading. For example, a [2, 3] fp16
    // constant needs 12 bytes and fails with fewer. Half values are widened through `halfToFloat`.
    std::vector<float> floats(const Constant& c) {
        const mil::Value& v = *c.value;
        const auto count = static_cast<std::size_t>(c.type.elementCount());
        const std::uint8_t* bytes = v.bytes.data();
        std::size_t available = v.bytes.size();
        if (v.kind == mil::Value::Kind::blob) {
            auto blob = weights(v.blobPath).blob(v.blobOffset, c.type.dataType, count);
            bytes = blob.data;
            available = static_cast<std::size_t>(blob.sizeInBytes);
        } else if (v.kind != mil::Value::Kind::tensor) {
            fail("a constant that is not a tensor");
        }
        std::vector<float> out(count);
        if (c.type.dataType == mil::DataType::fp32 && available >= count * 4) {
            std::memcpy(out.data(), bytes, count * 4);
        } else if (c.type.dataType == mil::DataType::fp16 && available >= count * 2) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t h;
                std::memcpy(&h, bytes + i * 2, 2);
                out[i] = halfToFloat(h);
            }
        } else {
            fail("a constant of type " + std::string(mil::dataTypeName(c.type.dataType)) + " is not translated");
        }
        return out;
    }

    // Only paths under "@model_path/" are accepted. The weight file is opened on the first call
    // and kept in `weights_`; later calls return that same file.
    const bundle::WeightFile& weights(const std::string& blobPath) {
        constexpr std::string_view prefix = "@model_path/";
        if (blobPath.rfind(prefix, 0) != 0) fail("weight path " + blobPath + " is outside the bundle");
        if (!weights_) weights_ = bundle::WeightFile::open(bundle_ / blobPath.substr(prefix.size()));
        return *weights_;
    }

    // Writes the dims, element type and name, then the data. Under 1024 bytes the raw bytes are
    // embedded. Larger data is appended to the data file and referenced by location, offset and
    // length. For example, 300 floats (1200 bytes) go external at 64-byte alignment, while 20000
    // floats (80000 bytes, at least 64 KiB) start on a 4096-byte boundary.
    void initializer(const std::string& name, const std::vector<std::int64_t>& dims, std::int64_t type,
                     const void* data, std::size_t size) {
        ProtoWriter t;
        for (auto d : dims) t.int64(1, d);
        t.int64(2, type);
        t.string(8, name);
        if (size < kInlineBytes) {
            t.bytes(9, std::span(static_cast<const std::uint8_t*>(data), size));
        } else {
            const std::uint64_t offset =
                data_.append(data, size, size >= kLargeBytes ? kLargeAlignment : kSmallAlignment);
            auto entry = [&](std::string_view key, const std::string& value) {
                ProtoWriter e;
                e.string(1, key);
                e.string(2, value);
                t.message(13, e);
            };
            // Only the file name is recorded; ONNX resolves it against the model's folder, so the
            // model and its data must stay side by side.
            entry("location", data_.name());
            entry("offset", std::to_string(offset));
            entry("length", std::to_string(size));
            t.int64(14, 1);  // external
        }
        graph_.message(5, t);
    }
    // Returns the name so a call can sit directly in a node's input list.
    std::string floatInitializer(const std::string& name, const std::vector<std::int64_t>& dims,
                                 const std::vector<float>& values) {
        initializer(name, dims, kFloat, values.data(), values.size() * 4);
        return name;
    }
    std::string int64Initializer(const std::string& name, const std::vector<std::int64_t>& values) {
        // Always a rank-1 tensor; an empty vector gives a [0] tensor stored inline.
        initializer(name, {static_cast<std::int64_t>(values.size())}, kInt64, values.data(), values.size() * 8);
        return name;
    }

    // The ONNX tensor holding argument `key` of `op`: a variable, or a constant made an initializer on
    // its first use.
    std::string tensor(const mil::Operation& op, std::string_view key) {
        const mil::Argument* a = op.input(key);
        if (!a || a->bindings.size() != 1)
            fail(op.type + " '" + op.debugName() + "' has no single " + std::string(key));
        const mil::Binding& b = a->bindings[0];
        if (b.value) fail(op.type + " '" + op.debugName() + "': an inline " + std::string(key) + " is not translated");
        return variable(b.name);
    }
    // A constant is emitted as an initializer under its MIL name the first time it is referenced;
    // `materialised_` keeps a constant used by several operations from being written twice.
    // Non-constants resolve through `onnxName`.
    std::string variable(const std::string& name) {
        auto c = constants_.find(name);
        if (c == constants_.end() || materialised_.count(name)) return onnxName(name);
        materialised_.insert(name);
        auto dims = c->second.type.shape;
        return floatInitializer(name, dims, floats(c->second));
    }
    // Returns the constant without emitting it, so the caller decides its form; `linear` emits
    // only a transposed copy.
    const Constant& constant(const mil::Operation& op, std::string_view key) {
        const mil::Argument* a = op.input(key);
        if (!a || a->bindings.size() != 1 || a->bindings[0].value)
            fail(op.type + " '" + op.debugName() + "': " + std::string(key) + " must be a constant");
        auto c = constants_.find(a->bindings[0].name);
        if (c == constants_.end())
            fail(op.type + " '" + op.debugName() + "': " + std::string(key) + " must be a constant");
        return c->second;
    }
    bool has(const mil::Operation& op, std::string_view key) const { return op.input(key) != nullptr; }

    // An inline literal argument as numbers.
    std::vector<double> literal(const mil::Operation& op, std::string_view key) {
        const mil::Argument* a = op.input(key);
        if (!a || a->bindings.size() != 1 || !a->bindings[0].value)
            fail(op.type + " '" + op.debugName() + "': " + std::string(key) + " must be a literal");
        const mil::Value& v = *a->bindings[0].value;
        const mil::TensorType* t = v.type.tensorType();
        if (v.kind != mil::Value::Kind::tensor || !t) fail(op.type + ": " + std::string(key) + " must be a tensor");
        const auto count = static_cast<std::size_t>(t->elementCount());
        std::vector<double> out(count);
        const std::size_t width = mil::bitWidth(t->dataType) / 8;
        if (width == 0 || v.bytes.size() < count * width) fail(op.type + ": " + std::string(key) + " is malformed");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = v.bytes.data() + i * width;
            switch (t->dataType) {
                case mil::DataType::int32: {
                    std::int32_t x;
                    std::memcpy(&x, p, 4);
                    out[i] = x;
                    break;
                }
                case mil::DataType::boolean:
                    out[i] = *p != 0;
                    break;
                case mil::DataType::fp32: {
                    float x;
                    std::memcpy(&x, p, 4);
                    out[i] = x;
                    break;
                }
                default:
                    fail(op.type + ": " + std::string(key) + " of type " + std::string(mil::dataTypeName(t->dataType)));
            }
        }
        return out;
    }
    std::vector<std::int64_t> ints(const mil::Operation& op, std::string_view key) {
        std::vector<std::int64_t> out;
        // The truncating cast is exact for int32 and boolean sources, since a double holds every
        // int32 value exactly.
        for (double d : literal(op, key)) out.push_back(static_cast<std::int64_t>(d));
        return out;
    }
    std::int64_t integer(const mil::Operation& op, std::string_view key) {
        auto v = ints(op, key);
        if (v.size() != 1) fail(op.type + ": " + std::string(key) + " must be a scalar");
        return v[0];
    }
    // An absent argument counts as false.
    bool flag(const mil::Operation& op, std::string_view key) { return has(op, key) && integer(op, key) != 0; }

    // ---- nodes

    void node(std::string_view type, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
              const std::vector<ProtoWriter>& attributes = {}) {
        ProtoWriter n;
        for (const auto& i : inputs) n.string(1, i);
        for (const auto& o : outputs) n.string(2, o);
        n.string(3, outputs[0] + "_" + std::string(type));
        n.string(4, type);
        for (const auto& a : attributes) n.message(5, a);
        graph_.message(1, n);
    }
    // Derived names are built from an operation's output name; for example, "h" with "sigmoid"
    // gives "h_sigmoid".
    std::string fresh(const std::string& base, std::string_view suffix) { return base + "_" + std::string(suffix); }

    // Returns the identity permutation with its last two entries swapped: rank 4 gives [0, 1, 3,
    // 2]. Rank 1 stays [0].
    std::vector<std::int64_t> lastTwoSwapped(std::size_t rank) {
        std::vector<std::int64_t> perm;
        for (std::size_t i = 0; i < rank; ++i) perm.push_back(static_cast<std::int64_t>(i));
        if (rank >= 2) std::swap(perm[rank - 1], perm[rank - 2]);
        return perm;
    }

    // Every output's static shape is recorded first, consts included, so shapes are known when
    // later operations refer to these names.
    void translate(const mil::Operation& op) {
        for (const auto& o : op.outputs) {
            const mil::TensorType* t = o.type.tensorType();
            if (!t || !t->hasStaticShape()) fail(op.type + " '" + op.debugName() + "' has no static shape");
            types_[o.name] = *t;
        }
        if (op.type == "const") {
            const mil::Value* v = op.attribute("val");
            if (!v) fail("const '" + op.debugName() + "' has no value");
            // A const produces no node; it is emitted only once something uses it.
            constants_[op.outputs[0].name] = Constant{types_[op.outputs[0].name], v};
            return;
        }
        // Names the first output; only `split` uses more than one.
        const std::string out = onnxName(op.outputs[0].name);
        const std::string& t = op.type;
        if (t == "relu" || t == "sigmoid") {
            node(t == "relu" ? "Relu" : "Sigmoid", {tensor(op, "x")}, {out});
        } else if (t == "silu") {
            // SiLU becomes x · sigmoid(x) as two nodes, with the intermediate named after the
            // output.
            const std::string x = tensor(op, "x"), gate = fresh(out, "sigmoid");
            node("Sigmoid", {x}, {gate});
            node("Mul", {x, gate}, {out});
        } else if (t == "add" || t == "mul") {
            node(t == "add" ? "Add" : "Mul", {tensor(op, "x"), tensor(op, "y")}, {out});
        } else if (t == "transpose") {
            node("Transpose", {tensor(op, "x")}, {out}, {intsAttribute("perm", ints(op, "perm"))});
        } else if (t == "reshape") {
            // In this opset, Reshape takes its target shape, and Unsqueeze its axes, as int64
            // tensor inputs rather than attributes, so the literals become small initializers.
            node("Reshape", {tensor(op, "x"), int64Initializer(fresh(out, "shape"), ints(op, "shape"))}, {out});
        } else if (t == "expand_dims") {
            node("Unsqueeze", {tensor(op, "x"), int64Initializer(fresh(out, "axes"), ints(op, "axes"))}, {out});
        } else if (t == "linear") {
            linear(op, out);
        } else if (t == "conv") {
            convolution(op, out);
        } else if (t == "layer_norm") {
            // Only normalisation over the last axis is exported, written as axis −1. When no
            // epsilon is given, 1e-5 is used.
            const auto axes = ints(op, "axes");
            const auto rank = static_cast<std::int64_t>(types_.at(op.outputs[0].name).shape.size());
            if (axes.size() != 1 || (axes[0] != -1 && axes[0] != rank - 1))
                fail("layer_norm '" + op.debugName() + "' over other axes than the last");
            if (!has(op, "gamma") || !has(op, "beta"))
                fail("layer_norm '" + op.debugName() + "' without gamma and beta");
            node(
                "LayerNormalization", {tensor(op, "x"), tensor(op, "gamma"), tensor(op, "beta")}, {out},
                {intAttribute("axis", -1),
                 floatAttribute("epsilon", static_cast<float>(has(op, "epsilon") ? literal(op, "epsilon")[0] : 1e-5))});
        } else if (t == "matmul") {
            matmul(op, out);
        } else if (t == "concat") {
            if (flag(op, "interleave")) fail("concat '" + op.debugName() + "' interleaved");
            // `values` carries several bindings, so each is resolved with `variable` rather than
            // `tensor`, which demands a single binding.
            const mil::Argument* values = op.input("values");
            if (!values) fail("concat without values");
            std::vector<std::string> inputs;
            for (const auto& b : values->bindings) {
                if (b.value) fail("concat '" + op.debugName() + "' of an inline value");
                inputs.push_back(variable(b.name));
            }
            node("Concat", inputs, {out}, {intAttribute("axis", integer(op, "axis"))});
        } else if (t == "slice_by_index") {
            slice(op, out);
        } else if (t == "split") {
            split(op);
        } else if (t == "scaled_dot_product_attention") {
            attention(op, out);
        } else {
            fail("operation " + t + " ('" + op.debugName() + "') is not translated");
        }
    }

    // x·Wᵀ + b, the weight stored transposed as PyTorch's export folds it.
    void linear(const mil::Operation& op, const std::string& out) {
        const Constant& w = constant(op, "weight");
        if (w.type.shape.size() != 2) fail("linear '" + op.debugName() + "' with a weight of rank other than 2");
        const std::int64_t rows = w.type.shape[0], columns = w.type.shape[1];
        std::string transposed = op.input("weight")->bindings[0].name + "_t";
        if (!materialised_.count(transposed)) {
            const std::vector<float> values = floats(w);
            std::vector<float> t(values.size());
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < columns; ++c)
                    t[static_cast<std::size_t>(c * rows + r)] = values[static_cast<std::size_t>(r * columns + c)];
            floatInitializer(transposed, {columns, rows}, t);
            materialised_.insert(transposed);
        }
        if (!has(op, "bias")) {
            node("MatMul", {tensor(op, "x"), transposed}, {out});
            return;
        }
        const std::string product = fresh(out, "matmul");
        node("MatMul", {tensor(op, "x"), transposed}, {product});
        // The bias is added after the product and relies on Add's broadcasting over leading axes.
        node("Add", {tensor(op, "bias"), product}, {out});
    }

    // The kernel shape is the weight's dimensions after the first two, so `spatial` counts its
    // spatial axes. Without a pad type, "valid" (no padding) is used; "custom" and "valid" are the
    // only pad types exported.
    void convolution(const mil::Operation& op, const std::string& out) {
        const Constant& w = constant(op, "weight");
        const std::size_t spatial = w.type.shape.size() - 2;
        std::vector<std::int64_t> pads(2 * spatial, 0);
        const std::string padType = op.input("pad_type") && op.input("pad_type")->bindings[0].value
                                        ? op.input("pad_type")->bindings[0].value->stringValue()
                                        : "valid";
        if (padType == "custom") {
            // begin and end of each spatial axis in turn; ONNX lists all the begins, then the ends.
            const auto pad = ints(op, "pad");
            if (pad.size() != 2 * spatial) fail("conv '" + op.debugName() + "': pad of the wrong length");
            for (std::size_t i = 0; i < spatial; ++i) {
                // Reorders the begin/end pairs: with two spatial axes, MIL pad [1, 2, 3, 4]
                // becomes ONNX pads [1, 3, 2, 4].
                pads[i] = pad[2 * i];
                pads[spatial + i] = pad[2 * i + 1];
            }
        } else if (padType != "valid") {
            fail("conv '" + op.debugName() + "' with pad_type " + padType);
        }
        const std::vector<std::int64_t> kernel(w.type.shape.begin() + 2, w.type.shape.end());
        // Absent dilations and strides default to 1 on every spatial axis, and absent groups
        // default to 1.
        std::vector<ProtoWriter> attributes{
            intsAttribute("dilations",
                          has(op, "dilations") ? ints(op, "dilations") : std::vector<std::int64_t>(spatial, 1)),
            intAttribute("group", has(op, "groups") ? integer(op, "groups") : 1), intsAttribute("kernel_shape", kernel),
            intsAttribute("pads", pads),
            intsAttribute("strides", has(op, "strides") ? ints(op, "strides") : std::vector<std::int64_t>(spatial, 1))};
        std::vector<std::string> inputs{tensor(op, "x"), tensor(op, "weight")};
        if (has(op, "bias")) inputs.push_back(tensor(op, "bias"));
        node("Conv", inputs, {out}, attributes);
    }

    // Transpose flags become explicit Transpose nodes over the last two axes, using each operand's
    // rank from `types_`.
    void matmul(const mil::Operation& op, const std::string& out) {
        std::string x = tensor(op, "x"), y = tensor(op, "y");
        auto rank = [&](std::string_view key) { return types_.at(op.input(key)->bindings[0].name).shape.size(); };
        if (flag(op, "transpose_x")) {
            node("Transpose", {x}, {fresh(out, "xt")}, {intsAttribute("perm", lastTwoSwapped(rank("x")))});
            x = fresh(out, "xt");
        }
        if (flag(op, "transpose_y")) {
            node("Transpose", {y}, {fresh(out, "yt")}, {intsAttribute("perm", lastTwoSwapped(rank("y")))});
            y = fresh(out, "yt");
        }
        node("MatMul", {x, y}, {out});
    }

    // Strides and masks are refused, and begin and end must give one value per axis. For example,
    // shape [1, 8, 64] with begin [0, 2, 0] and end [1, 6, 64] yields axes [1], starts [2], ends
    // [6]. If no axis is cut, the three initializers are empty.
    void slice(const mil::Operation& op, const std::string& out) {
        for (const char* unsupported : {"stride", "begin_mask", "end_mask", "squeeze_mask"})
            if (has(op, unsupported)) fail("slice_by_index '" + op.debugName() + "' with " + unsupported);
        const auto begin = ints(op, "begin"), end = ints(op, "end");
        const auto& shape = types_.at(op.input("x")->bindings[0].name).shape;
        if (begin.size() != shape.size() || end.size() != shape.size())
            fail("slice_by_index '" + op.debugName() + "': begin and end must cover every axis");
        // Only the axes actually cut, as an exporter writes them.
        std::vector<std::int64_t> starts, ends, axes;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (begin[i] != 0 || end[i] != shape[i]) {
                starts.push_back(begin[i]);
                ends.push_back(end[i]);
                axes.push_back(static_cast<std::int64_t>(i));
            }
        node("Slice",
             {tensor(op, "x"), int64Initializer(fresh(out, "starts"), starts),
              int64Initializer(fresh(out, "ends"), ends), int64Initializer(fresh(out, "axes"), axes)},
             {out});
    }

    // Each piece's size is read from that output's static shape along the axis. For example, shape
    // [1, 10, 4] with axis −2 normalises to 1, and outputs [1, 4, 4] and [1, 6, 4] give sizes [4,
    // 6]. The normalised axis is used only for indexing; the attribute keeps the value as given.
    void split(const mil::Operation& op) {
        const std::int64_t axis = integer(op, "axis");
        const auto& shape = types_.at(op.input("x")->bindings[0].name).shape;
        const auto rank = static_cast<std::int64_t>(shape.size());
        const std::int64_t a = axis < 0 ? axis + rank : axis;
        if (a < 0 || a >= rank) fail("split '" + op.debugName() + "': axis out of range");
        std::vector<std::int64_t> sizes;
        std::vector<std::string> outputs;
        for (const auto& o : op.outputs) {
            sizes.push_back(types_.at(o.name).shape[static_cast<std::size_t>(a)]);
            outputs.push_back(onnxName(o.name));
        }
        node("Split", {tensor(op, "x"), int64Initializer(fresh(outputs[0], "sizes"), sizes)}, outputs,
             {intAttribute("axis", axis)});
    }

    // softmax(q·kᵀ·scale + mask)·v, in the nodes PyTorch writes for the explicit form.
    void attention(const mil::Operation& op, const std::string& out) {
        const auto& query = types_.at(op.input("query")->bindings[0].name).shape;
        if (query.size() < 2) fail("attention '" + op.debugName() + "' with a query of rank below 2");
        const auto keyRank = types_.at(op.input("key")->bindings[0].name).shape.size();
        const float scale = has(op, "scale") ? static_cast<float>(literal(op, "scale")[0])
                                             : static_cast<float>(1.0 / std::sqrt(static_cast<double>(query.back())));
        const std::string keyT = fresh(out, "kt"), scores = fresh(out, "scores"), scaled = fresh(out, "scaled"),
                          weights = fresh(out, "weights");
        node("Transpose", {tensor(op, "key")}, {keyT}, {intsAttribute("perm", lastTwoSwapped(keyRank))});
        node("MatMul", {tensor(op, "query"), keyT}, {scores});
        node("Mul", {scores, floatInitializer(fresh(out, "scale"), {}, {scale})}, {scaled});
        std::string logits = scaled;
        if (has(op, "attn_mask")) {
            if (types_.at(op.input("attn_mask")->bindings[0].name).dataType == mil::DataType::boolean)
                fail("attention '" + op.debugName() + "' with a boolean mask");
            logits = fresh(out, "masked");
            node("Add", {scaled, tensor(op, "attn_mask")}, {logits});
        }
        node("Softmax", {logits}, {weights}, {intAttribute("axis", -1)});
        node("MatMul", {weights, tensor(op, "value")}, {out});
    }

    // `names_` holds the MIL-to-ONNX renames. `types_` maps every MIL name to its static tensor
    // type. `constants_` holds const values not necessarily emitted yet. `materialised_` lists
    // initializers already written, including transposed "_t" weights.
    fs::path bundle_, model_;
    OnnxExportOptions options_;
    // If `run` throws before `commit`, destroying this member removes the staging file.
    DataFile data_;
    std::shared_ptr<bundle::WeightFile> weights_;
    ProtoWriter graph_;
    std::map<std::string, std::string> names_;
    std::map<std::string, mil::TensorType> types_;
    std::map<std::string, Constant> constants_;
    std::set<std::string> materialised_;
};

}  // namespace

// Builds one `Exporter` per call and runs it; any failure surfaces as a `std::runtime_error`.
void writeOnnxFromBundle(const fs::path& bundle, const fs::path& model, const OnnxExportOptions& options) {
    Exporter(bundle, model, options).run();
}

}  // namespace coreml::bench
