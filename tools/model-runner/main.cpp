// model-runner: loads a compiled ML Program bundle (or compiles an .mlpackage first), prints its
// description, runs it on given or random inputs and reports the time per prediction.
//
//   model-runner Model.mlmodelc
//   model-runner Model.mlpackage --input audio_signal=mel.npy --runs 20 --save outputs/
//   model-runner Encoder.mlmodelc --shape audio_signal=1,128,3000 --runs 5 --profile
//
// Inputs not given are random (normal for floats, uniform 0..9 for integers, seed --seed). A raw file
// (any name not ending in .npy) holds the elements in the input's declared type, little-endian, C order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/ProcessStart.hpp"
#include "tools/CommandLine.hpp"
#include "tools/PathProblem.hpp"
#include "tools/model-runner/Npy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace coreml;
using clock_type = std::chrono::steady_clock;

// The name is copied into a std::string so it can be concatenated and passed to printf with c_str.
std::string dataTypeName(MLMultiArrayDataType type) {
    return std::string(coreml::name(type));
}

// A dimension a description leaves open (a flexible output's, known only once the model has run)
// is stored as 0 or less; it shows as "?" rather than as a size no array could have.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    // An empty shape means the description fixes none, such as a flexible output; {1, 0, 80} shows
    // as "1 × ? × 80".
    if (shape.empty()) return "(run-time shape)";
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? " × " : "") + (shape[i] > 0 ? std::to_string(shape[i]) : std::string("?"));
    return text;
}

// Prints one line per feature. Multi-arrays show their type and default shape, and then their
// enumerated shapes or their per-dimension ranges, if the constraint has either.
void describeFeature(const MLFeatureDescription& f) {
    std::printf("    %s: ", f.name.c_str());
    if (f.multiArrayConstraint) {
        const auto& c = *f.multiArrayConstraint;
        std::printf("MultiArray (%s %s)", dataTypeName(c.dataType).c_str(), shapeText(c.shape).c_str());
        const auto& sc = c.shapeConstraint;
        if (sc.type == MLMultiArrayShapeConstraintType::enumerated) {
            std::printf(", shapes:");
            for (const auto& s : sc.enumeratedShapes) std::printf(" [%s]", shapeText(s).c_str());
        } else if (sc.type == MLMultiArrayShapeConstraintType::range) {
            std::printf(", ranges:");
            // A negative upper bound prints nothing after the dots, so an open range shows as
            // "1...".
            for (const auto& r : sc.sizeRangeForDimension)
                std::printf(" %lld...%s", static_cast<long long>(r.lowerBound),
                            r.upperBound < 0 ? "" : std::to_string(r.upperBound).c_str());
        }
    } else if (f.stateConstraint) {
        std::printf("State");
    } else {
        // Any other kind of feature is shown by its numeric type only.
        std::printf("(feature type %d)", static_cast<int>(f.type));
    }
    if (f.isOptional) std::printf(", optional");
    if (!f.shortDescription.empty()) std::printf(" — %s", f.shortDescription.c_str());
    std::printf("\n");
}

// Metadata fields appear only when present, and the states and metadata sections only when
// non-empty.
void describe(const MLModel& model, const fs::path& path) {
    const auto& d = model.modelDescription();
    std::printf("model: %s (function '%s')\n", path.c_str(), d.functionName().c_str());
    const auto& m = d.metadata();
    if (m.author) std::printf("  author: %s\n", m.author->c_str());
    if (m.description) std::printf("  description: %s\n", m.description->c_str());
    if (m.versionString) std::printf("  version: %s\n", m.versionString->c_str());
    if (m.license) std::printf("  license: %s\n", m.license->c_str());
    std::printf("  inputs:\n");
    for (const auto& f : d.inputDescriptions()) describeFeature(f);
    std::printf("  outputs:\n");
    for (const auto& f : d.outputDescriptions()) describeFeature(f);
    if (!d.stateDescriptions().empty()) {
        std::printf("  states:\n");
        for (const auto& f : d.stateDescriptions()) describeFeature(f);
    }
    if (m.creatorDefined && !m.creatorDefined->empty()) {
        std::printf("  metadata:\n");
        for (const auto& [k, v] : *m.creatorDefined) std::printf("    %s = %s\n", k.c_str(), v.c_str());
    }
}

// Sizes may be separated by ',' or 'x': "1,128,3000" and "1x128x3000" give the same shape, and a
// trailing separator is allowed. Text like "1,,2" makes stoll throw, which the caller turns into a
// usage error. Zero sizes are kept.
std::vector<std::int64_t> parseShape(const std::string& text) {
    std::vector<std::int64_t> shape;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t used = 0;
        const long long d = std::stoll(text.substr(i), &used);
        if (d < 0) throw std::invalid_argument("negative dimension");
        shape.push_back(d);
        i += used;
        if (i < text.size() && (text[i] == ',' || text[i] == 'x')) ++i;
    }
    if (shape.empty()) throw std::invalid_argument("empty shape");
    return shape;
}

// The split is at the first '=', so "a=b=c" names input "a" with the value "b=c"; an empty name or
// value is a usage error.
std::pair<std::string, std::string> splitAssignment(const std::string& text, const char* what) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        throw halvane::tools::UsageError(std::string(what) + " '" + text + "' must look like name=value");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

std::shared_ptr<MLMultiArray> readRaw(const fs::path& path, const std::vector<std::int64_t>& shape,
                                      MLMultiArrayDataType type) {
    // The size in bytes is elements × element size: 1 × 128 × 3000 Float32 gives 384000 × 4 =
    // 1536000 bytes, which is also the bound passed to the read.
    const std::size_t bytes =
        static_cast<std::size_t>(std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>())) *
        coreml::elementSize(type);
    // A regular file only, of no more than the shape holds: a FIFO would block, a device never end,
    // and a sparse file could claim any size.
    std::string contents;
    try {
        contents = platform::FileIO::readRegularFile(path, bytes);
    } catch (const platform::PlatformError& error) {
        throw std::runtime_error(path.string() + ": " +
                                 halvane::tools::describePathError(error, path, halvane::tools::PathUse::read));
    }
    // A file shorter than the shape and type need is refused, with both sizes in the message.
    if (contents.size() != bytes)
        throw std::runtime_error(path.string() + ": holds " + std::to_string(contents.size()) + " bytes, but " +
                                 shapeText(shape) + " " + dataTypeName(type) + " needs " + std::to_string(bytes));
    auto array = std::make_shared<MLMultiArray>(shape, type);
    // A shape with a zero dimension needs no copy.
    if (bytes > 0) std::memcpy(array->dataPointer(), contents.data(), bytes);
    return array;
}

// Each element takes one draw from the shared generator, so every input after the first also
// depends on how many elements the inputs before it (in description order) used. Int32 and Int8
// get digits from 0 to 9; the other types get standard normal values.
std::shared_ptr<MLMultiArray> randomArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type,
                                          std::mt19937& random) {
    auto array = std::make_shared<MLMultiArray>(shape, type);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> digits(0, 9);
    const bool integer = type == MLMultiArrayDataType::Int32 || type == MLMultiArrayDataType::Int8;
    for (std::int64_t i = 0; i < array->count(); ++i)
        array->set(i, integer ? Number(static_cast<std::int64_t>(digits(random))) : Number(normal(random)));
    return array;
}

void summarize(const std::string& name, const MLMultiArray& array) {
    // Values are compared as floats whatever the array's type.
    const auto values = array.floatValues();
    std::printf("    %s: %s %s", name.c_str(), dataTypeName(array.dataType()).c_str(),
                shapeText(array.shape()).c_str());
    if (values.empty()) {
        std::printf("\n");
        return;
    }
    double sum = 0, lo = INFINITY, hi = -INFINITY;
    std::size_t nonFinite = 0;
    // NaN and infinite values are counted apart, so min, max and mean cover only finite values.
    for (float v : values) {
        if (!std::isfinite(v)) {
            ++nonFinite;
            continue;
        }
        sum += v;
        lo = std::min<double>(lo, v);
        hi = std::max<double>(hi, v);
    }
    const std::size_t finite = values.size() - nonFinite;
    if (finite) std::printf(", min %.6g, max %.6g, mean %.6g", lo, hi, sum / static_cast<double>(finite));
    if (nonFinite) std::printf(", %zu not finite", nonFinite);
    std::printf("\n      [");
    // At most the first 8 values are shown; ", ..." marks that more follow.
    for (std::size_t i = 0; i < std::min<std::size_t>(values.size(), 8); ++i)
        std::printf("%s%.6g", i ? ", " : "", values[i]);
    std::printf("%s]\n", values.size() > 8 ? ", ..." : "");
}

// The folders the tool made for --save, deepest last. A run that fails takes them away again,
// deepest first and each only while it is empty: a failure before any output is written leaves
// nothing behind, and what anyone put in them meanwhile stays.
class MadeFolders {
public:
    // Copying is deleted so that no two owners try to remove the same folders.
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        // rmdir fails on a folder that is not empty, and its result is ignored, so a folder with
        // anything in it stays.
        for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) ::rmdir(folder->c_str());
    }
    void add(fs::path folder) { folders_.push_back(std::move(folder)); }
    // Clearing the list is what makes the destructor leave every folder in place.
    void keep() { folders_.clear(); }

private:
    std::vector<fs::path> folders_;
};

// Makes `folder` and each folder missing above it, noting those it made itself: one that appears
// meanwhile is someone else's. 0 or the system's error.
int makeFolders(const fs::path& folder, MadeFolders& made) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), 0777) == 0) {
            made.add(partial);
            continue;
        }
        // Any error but EEXIST is returned at once; the folders made so far are already recorded,
        // so they are removed if the run fails.
        if (errno != EEXIST) return errno;
        struct stat status {};
        if (::stat(partial.c_str(), &status) != 0) return errno;
        // An existing non-folder in the path is reported as ENOTDIR.
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    }
    return 0;
}

// Made, with any folder missing above it, and tried with a file of its own before any model runs,
// so that a folder that cannot take the outputs is found before the runs rather than after them.
void prepareSaveFolder(const fs::path& folder, MadeFolders& madeFolders) {
    int systemError = makeFolders(folder, madeFolders);
    if (systemError == 0) {
        // mkostemp replaces the X's, and the file is made then removed at once; making it proves
        // the folder takes new files.
        std::string probe = (folder / ".model-runner-XXXXXX").string();
        const int descriptor = ::mkostemp(probe.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
            ::unlink(probe.c_str());
            return;
        }
        systemError = errno;
    }
    // pathProblem is asked for a fuller reason first; strerror is used when it gives none.
    std::string reason = halvane::tools::pathProblem(folder, halvane::tools::PathUse::folder, systemError);
    if (reason.empty()) reason = std::strerror(systemError);
    throw std::runtime_error("--save " + folder.string() + ": the outputs cannot be written there: " + reason);
}

// Linear interpolation between sorted neighbours: for 10 times and p = 0.9, the index is 8.1,
// giving v[8] + 0.1 × (v[9] − v[8]). The vector must not be empty, or size() − 1 wraps; it is
// taken by value so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double index = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(index);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (index - static_cast<double>(lo));
}

// The runtime's own settings, which README describes at length: here one line each, so that --help
// alone shows that they exist.
constexpr const char* environmentHelp =
    "Environment (the model runtime's settings):\n"
    "  SONARIC_COREML_THREADS              threads of the executor (default: every core the process may use)\n"
    "  SONARIC_COREML_VECTOR               avx2 or scalar: caps the vector kernels below what the processor has\n"
    "  SONARIC_COREML_FUSION               0: constant-weight products are not fused with what surrounds them\n"
    "  SONARIC_COREML_PANELS               1 or 0: large constant-weight products on the panel kernel, or not\n"
    "  SONARIC_COREML_GEMM                 openblas: other large matrix products on OpenBLAS, not oneDNN\n"
    "  SONARIC_COREML_BF16                 0: no bf16 operands, even in fp16 programs; 1: in fp32 programs too\n"
    "  SONARIC_COREML_MEMORY_LIMIT         bytes one prediction may take (K, M or G; default: half the memory)\n"
    "  SONARIC_COREML_MAX_LOOP_ITERATIONS  turns one loop may take (default: 10000000)\n"
    "  SONARIC_COREML_LAYOUT_CACHE         0 or off: no cache of laid-out weights; an absolute path: the\n"
    "                                      cache's folder (default: $XDG_CACHE_HOME/sonaric/coreml-layouts)\n"
    "  SONARIC_COREML_LAYOUT_CACHE_SIZE    bound on that cache's disk space (K, M or G; default: 4G)\n"
    "  SONARIC_COREML_PROFILE              1 (what --profile sets): time per operation type; nodes: per\n"
    "                                      operation; load: each step of a load as it ends\n";

}  // namespace

int main(int argc, char** argv) {
    // This is done before anything prints; if it reports failure, the tool exits with status 1.
    if (!platform::ProcessStart::openClosedStandardStreams()) return 1;
    CLI::App app{"Loads an ML Program bundle, prints its description, runs it and reports the time per prediction"};
    std::string modelPath, function, saveDirectory;
    std::vector<std::string> inputArguments, shapeArguments;
    int runs = 10, warmup = 1;
    unsigned seed = 1;
    bool profile = false, quiet = false;
    app.add_option("model", modelPath, "Compiled bundle (.mlmodelc) or package (.mlpackage)")->required();
    app.add_option("-f,--function", function, "Function of a multi-function bundle");
    app.add_option("-i,--input", inputArguments, "name=file (.npy, or raw data in the input's type)");
    app.add_option("-s,--shape", shapeArguments, "name=d0,d1,... for random or raw inputs of flexible shape");
    app.add_option("-n,--runs", runs, "Timed predictions")->check(CLI::Range(0, 1000000));
    app.add_option("-w,--warmup", warmup, "Untimed predictions first")->check(CLI::Range(0, 1000000));
    app.add_option("--seed", seed, "Seed of the random inputs");
    app.add_option("--save", saveDirectory, "Folder to write the outputs of the last prediction to (.npy)");
    app.add_flag("--profile", profile, "Print the time per operation type when done");
    app.add_flag("-q,--quiet", quiet, "Do not print the description");
    app.footer(std::string(environmentHelp) + "\n" +
               halvane::tools::exitStatusFooter({
                   {0, "done"},
                   {1,
                    "the model or an input cannot be used (no such bundle, an input the model does not have\n"
                    "or of the wrong size, a file that cannot be read), a --save folder cannot be made or\n"
                    "written in (found before the model loads), or a prediction failed"},
                   {halvane::tools::usageStatus,
                    "the command line is wrong (an unknown option, no model, an --input or --shape that is not\n"
                    "name=value, a shape that is not a list of sizes)"},
               }));
    // A status means parsing ended the run, either through help or a usage error, and it is
    // returned as is.
    if (const auto status = halvane::tools::parseCommandLine(app, argc, argv)) return *status;

    try {
        // The command line is checked whole before the model is loaded, which can take long.
        std::map<std::string, std::string> files;
        std::map<std::string, std::vector<std::int64_t>> shapes;
        // map::insert keeps the first --input given for a name, while --shape below assigns, so
        // the last one given wins.
        for (const auto& a : inputArguments) files.insert(splitAssignment(a, "--input"));
        for (const auto& a : shapeArguments) {
            auto [name, text] = splitAssignment(a, "--shape");
            try {
                shapes[name] = parseShape(text);
            } catch (const std::exception&) {
                // Both invalid_argument and out_of_range from parseShape end up as the same usage
                // error.
                throw halvane::tools::UsageError("--shape " + name + ": '" + text + "' is not a list of sizes");
            }
        }

        // It lives inside the try, so a failure anywhere below unwinds through its destructor and
        // removes the folders it made.
        MadeFolders madeFolders;
        if (!saveDirectory.empty()) prepareSaveFolder(saveDirectory, madeFolders);

        // Set before the model is compiled or loaded, since the runtime takes its settings from
        // the environment listed in --help.
        if (profile) ::setenv("SONARIC_COREML_PROFILE", "1", 1);
        fs::path path = modelPath;
        std::optional<fs::path> compiled;
        if (path.extension() == ".mlpackage") {
            const auto start = clock_type::now();
            compiled = MLModel::compileModel(path);
            std::printf("compiled %s in %.2f s\n", path.c_str(),
                        std::chrono::duration<double>(clock_type::now() - start).count());
        }
        // The compiled bundle's parent folder is removed on every exit from the try, including
        // throws; remove_all's errors go to `ec` and are ignored. Nothing is set when the model
        // path was not a package.
        struct Cleanup {
            std::optional<fs::path> dir;
            ~Cleanup() {
                std::error_code ec;
                if (dir) fs::remove_all(dir->parent_path(), ec);
            }
        } cleanup{compiled};

        MLModelConfiguration configuration;
        if (!function.empty()) configuration.functionName = function;
        auto start = clock_type::now();
        auto model = MLModel::load(compiled ? *compiled : path, configuration);
        const double loadSeconds = std::chrono::duration<double>(clock_type::now() - start).count();
        if (!quiet) describe(*model, path);
        std::printf("loaded in %.3f s; %d threads, matrix library %s%s\n", loadSeconds, compute::maxThreads(),
                    std::string(compute::gemmLibraryName(compute::gemmLibrary())).c_str(),
                    compute::bf16Products(false)  ? ", bf16 products"
                    : compute::bf16Products(true) ? ", bf16 products in fp16 programs"
                                                  : "");

        const auto& description = model->modelDescription();
        // Input names are checked once the description is known, before any input file is read.
        for (const auto& [name, _] : files)
            if (!description.inputDescriptionsByName().count(name))
                throw std::runtime_error("the model has no input '" + name + "'");
        for (const auto& [name, _] : shapes)
            if (!description.inputDescriptionsByName().count(name))
                throw std::runtime_error("the model has no input '" + name + "'");

        std::mt19937 random(seed);
        std::map<std::string, std::shared_ptr<MLMultiArray>> features;
        for (const auto& f : description.inputDescriptions()) {
            // Every input must be a multi-array, even an optional one.
            if (!f.multiArrayConstraint) throw std::runtime_error("input '" + f.name + "' is not a multi-array");
            const auto& c = *f.multiArrayConstraint;
            // count() guards operator[], so no empty shape is inserted for names with no --shape.
            auto shape = shapes.count(f.name) ? shapes[f.name] : c.shape;
            if (shape.empty())
                throw std::runtime_error("input '" + f.name + "' has no default shape; give one with --shape");
            auto file = files.find(f.name);
            if (file != files.end()) {
                const fs::path p = file->second;
                // A .npy file brings its own shape and type, so --shape does not apply to it; a
                // raw file uses the shape and the declared type.
                features[f.name] = p.extension() == ".npy" ? modelrunner::readNpy(p) : readRaw(p, shape, c.dataType);
            } else if (!f.isOptional) {
                features[f.name] = randomArray(shape, c.dataType, random);
            }
        }
        MLDictionaryFeatureProvider provider(features);
        // A single state serves every prediction, so each run continues from what the run before
        // it left.
        auto state = description.stateDescriptions().empty() ? nullptr : model->makeState();
        auto predict = [&] { return state ? model->prediction(provider, *state) : model->prediction(provider); };

        start = clock_type::now();
        auto result = predict();
        std::printf("first prediction: %.3f ms\n",
                    std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        // Each warm-up result replaces the last, so `result` is always from the latest prediction.
        for (int i = 0; i < warmup; ++i) result = predict();
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            start = clock_type::now();
            result = predict();
            times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        }
        // With --runs 0, no statistics are printed and percentile is never called on an empty
        // list.
        if (!times.empty())
            std::printf("%d predictions: median %.3f ms, mean %.3f ms, min %.3f ms, p90 %.3f ms\n", runs,
                        percentile(times, 0.5),
                        std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size()),
                        *std::min_element(times.begin(), times.end()), percentile(times, 0.9));
        std::printf("  outputs:\n");
        for (const auto& f : description.outputDescriptions())
            if (auto array = result->multiArray(f.name)) summarize(f.name, *array);
        if (!saveDirectory.empty()) {
            for (const auto& f : description.outputDescriptions())
                if (auto array = result->multiArray(f.name))
                    modelrunner::writeNpy(fs::path(saveDirectory) / (f.name + ".npy"), *array);
            // The folders are kept only after every write succeeds; a write that throws leaves
            // them to MadeFolders, which removes those still empty.
            madeFolders.keep();
            std::printf("outputs written to %s\n", saveDirectory.c_str());
        }
        model.reset();  // prints the profile, if asked for
    } catch (const halvane::tools::UsageError& e) {
        std::fprintf(stderr, "model-runner: %s\n", e.what());
        // Command-line mistakes found here exit with the same status as those found by the parser;
        // every other failure exits with 1.
        return halvane::tools::usageStatus;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "model-runner: %s\n", e.what());
        return 1;
    }
    return 0;
}
