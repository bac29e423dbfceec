#include "Platform/CoreML/Bundle/BundleLoader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/CoreML/Bundle/BundleMetadata.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Executor/Executor.hpp"
#include "Platform/CoreML/Executor/OpContext.hpp"
#include "Platform/CoreML/Executor/Profile.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace coreml::bundle {

namespace fs = std::filesystem;

namespace {

// Work done on a thread of its own while the load goes on; done on no thread at all where none can
// be started (whoever needs it then does it). Joined when this is destroyed: by the load where it
// throws, else by the model it made.
class BesideTheLoad {
public:
    explicit BesideTheLoad(void (*work)() noexcept) {
        try {
            thread_ = std::thread(work);
        } catch (const std::system_error&) {
        }
    }
    ~BesideTheLoad() {
        if (thread_.joinable()) thread_.join();
    }
    BesideTheLoad(const BesideTheLoad&) = delete;
    BesideTheLoad& operator=(const BesideTheLoad&) = delete;

private:
    std::thread thread_;
};

class ProgramBackend : public MLModelBackend {
public:
    ProgramBackend(std::shared_ptr<exec::Graph> graph, std::unique_ptr<BesideTheLoad> besideTheLoad)
        : besideTheLoad_(std::move(besideTheLoad)), executor_(std::move(graph)) {}
    exec::Executor& executor() { return executor_; }

    std::vector<std::shared_ptr<MLMultiArray>> predict(const Request& request) override {
        return executor_.run(request.inputs, request.state, request.outputBackings);
    }
    void prepareConcurrentPredictions(std::size_t callers) override { executor_.prepareContexts(callers); }

private:
    // The product library's code, still being made when the load returns: joined with the model, so
    // that no thread outlives it.
    std::unique_ptr<BesideTheLoad> besideTheLoad_;
    exec::Executor executor_;
};

const FeatureSpec* findFeature(const std::vector<FeatureSpec>& features, const std::string& name) {
    for (const auto& f : features)
        if (f.name == name) return &f;
    return nullptr;
}

MLFeatureDescription inputDescription(const mil::NamedValueType& input, const FeatureSpec* meta) {
    const mil::TensorType& tensor = input.type.tensor;
    MLFeatureDescription d;
    d.name = input.name;
    d.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.dataType = mil::multiArrayDataType(tensor.dataType);
    bool dynamic = false;
    for (auto dim : tensor.shape) {
        dynamic = dynamic || dim < 0;
        c.shape.push_back(dim < 0 ? 1 : dim);
    }
    if (tensor.shape.empty()) c.shape = {1};
    if (meta) {
        d.shortDescription = meta->shortDescription;
        d.isOptional = meta->isOptional;
        // The metadata's default shape, where it agrees with the dimensions the program fixes.
        bool agrees = meta->shape.size() == tensor.shape.size() && !meta->shape.empty();
        for (std::size_t i = 0; agrees && i < tensor.shape.size(); ++i)
            agrees = meta->shape[i] >= 0 && (tensor.shape[i] < 0 || tensor.shape[i] == meta->shape[i]);
        if (agrees) c.shape = meta->shape;
    }
    const std::size_t rank = tensor.shape.size();
    if (meta && !meta->enumeratedShapes.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        for (const auto& shape : meta->enumeratedShapes)
            if (shape.size() == rank) c.shapeConstraint.enumeratedShapes.push_back(shape);
        if (!c.shapeConstraint.enumeratedShapes.empty() &&
            std::find(c.shapeConstraint.enumeratedShapes.begin(), c.shapeConstraint.enumeratedShapes.end(), c.shape) ==
                c.shapeConstraint.enumeratedShapes.end())
            c.shape = c.shapeConstraint.enumeratedShapes.front();
    } else if (meta && meta->shapeRange.size() == rank && rank > 0) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        c.shapeConstraint.sizeRangeForDimension = meta->shapeRange;
    } else if (dynamic) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        for (auto dim : tensor.shape)
            c.shapeConstraint.sizeRangeForDimension.push_back(dim < 0 ? MLSizeRange{1, -1} : MLSizeRange{dim, dim});
    }
    d.multiArrayConstraint = std::move(c);
    return d;
}

MLModelDescription makeDescription(const mil::Function& function, const exec::Graph& graph, const ModelSpec* spec) {
    const FunctionSpec* meta = spec ? spec->function(function.name) : nullptr;
    std::vector<MLFeatureDescription> inputs, outputs, states;
    for (const auto& input : function.inputs) {
        if (input.type.isState()) {
            MLFeatureDescription d;
            d.name = input.name;
            d.type = MLFeatureType::state;
            const mil::TensorType* t = input.type.tensorType();
            d.stateConstraint = MLStateConstraint{t->shape, mil::multiArrayDataType(t->dataType)};
            if (meta)
                if (const auto* m = findFeature(meta->states, input.name)) d.shortDescription = m->shortDescription;
            states.push_back(std::move(d));
        } else {
            inputs.push_back(inputDescription(input, meta ? findFeature(meta->inputs, input.name) : nullptr));
        }
    }
    for (exec::ValueId id : graph.outputs()) {
        const exec::ValueInfo& value = graph.values()[static_cast<std::size_t>(id)];
        const mil::TensorType& tensor = value.declared.tensor;
        MLFeatureDescription d;
        d.name = value.name;
        MLMultiArrayConstraint c;
        c.dataType = mil::multiArrayDataType(tensor.dataType);
        // Dimensions known only at run time show as 0, unless the metadata gives a default for them.
        c.shape = tensor.shape.empty() ? std::vector<std::int64_t>{1} : tensor.shape;
        for (auto& dim : c.shape) dim = std::max<std::int64_t>(dim, 0);
        if (meta)
            if (const auto* m = findFeature(meta->outputs, value.name)) {
                d.shortDescription = m->shortDescription;
                bool agrees = !tensor.hasStaticShape() && m->shape.size() == tensor.shape.size() && !m->shape.empty();
                for (std::size_t i = 0; agrees && i < tensor.shape.size(); ++i)
                    agrees = m->shape[i] >= 1 && (tensor.shape[i] < 0 || tensor.shape[i] == m->shape[i]);
                if (agrees) c.shape = m->shape;
            }
        d.multiArrayConstraint = std::move(c);
        outputs.push_back(std::move(d));
    }
    MLModelMetadata metadata;
    if (spec) {
        metadata.author = spec->author;
        metadata.description = spec->shortDescription;
        metadata.versionString = spec->versionString;
        metadata.license = spec->license;
        metadata.creatorDefined = spec->userDefined;
    }
    MLModelDescription description(std::move(inputs), std::move(outputs), std::move(states), std::move(metadata));
    description.setFunctionName(function.name);
    return description;
}

}  // namespace

std::string readTextFile(const fs::path& path, std::size_t maximumSize) {
    // A bundle's files must be regular files: a FIFO would block the load and a device (a link to
    // /dev/zero) would never end.
    try {
        return platform::FileIO::readRegularFile(path, maximumSize);
    } catch (const platform::PlatformError& error) {
        throw platform::PlatformError(std::string(MLModelErrorDomain), static_cast<std::int64_t>(MLModelErrorCode::io),
                                      "Cannot read " + path.string() + ": " + error.errorDescription(),
                                      std::make_exception_ptr(error), path.string());
    }
}

namespace {

// The record offset a BLOBFILE reference carries, when it is written as a plain decimal number:
// `offset` outside the path's literal, "=", then the literal whose value is the text between its last
// "(" and the ")" that closes it (`uint64(64)`, or `tensor<uint64, []>(64)` in the older syntax).
std::optional<std::uint64_t> recordOffsetIn(std::string_view arguments) {
    constexpr std::string_view key = "offset";
    for (std::size_t at = arguments.find(key); at != std::string_view::npos; at = arguments.find(key, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(arguments[at - 1])) || arguments[at - 1] == '_'))
            continue;
        std::size_t equals = at + key.size();
        while (equals < arguments.size() && arguments[equals] == ' ') ++equals;
        if (equals >= arguments.size() || arguments[equals] != '=') continue;
        const std::size_t close = arguments.find(')', equals);
        if (close == std::string_view::npos) return std::nullopt;
        const std::size_t open = arguments.rfind('(', close);
        if (open == std::string_view::npos || open < equals) return std::nullopt;
        const std::string_view digits = arguments.substr(open + 1, close - open - 1);
        if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        return value;
    }
    return std::nullopt;
}

// Each weight file a program names, once, in the order first named, with the largest record offset
// its references carry (none when no reference gives one as a plain number). The path is the first
// string literal after the keyword (the offset is a number); the literal ends where the program's
// lexer ends it and is decoded as its parser decodes it.
std::vector<std::pair<std::string, std::optional<std::uint64_t>>> lastRecordsNamedIn(std::string_view programText) {
    constexpr std::string_view keyword = "BLOBFILE";
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> files;
    for (std::size_t at = programText.find(keyword); at != std::string_view::npos;) {
        const std::size_t open = programText.find('"', at + keyword.size());
        if (open == std::string_view::npos) break;
        std::size_t close = open + 1;
        for (; close < programText.size() && programText[close] != '"'; ++close)
            if (programText[close] == '\\' && close + 1 < programText.size()) ++close;
        if (close >= programText.size()) break;
        std::string path = mil::decodeString(programText.substr(open, close - open + 1));
        // The reference's arguments run to the next reference at most; the path's literal is left out,
        // so that a path holding the word "offset" is not read as one.
        const std::size_t next = programText.find(keyword, close + 1);
        const std::size_t end = next == std::string_view::npos ? programText.size() : next;
        std::optional<std::uint64_t> offset =
            recordOffsetIn(programText.substr(at + keyword.size(), open - at - keyword.size()));
        if (!offset) offset = recordOffsetIn(programText.substr(close + 1, end - close - 1));
        auto file = std::find_if(files.begin(), files.end(), [&](const auto& entry) { return entry.first == path; });
        if (file == files.end()) {
            files.emplace_back(std::move(path), offset);
        } else if (offset && (!file->second || *file->second < *offset)) {
            file->second = offset;
        }
        at = next;
    }
    return files;
}

// Whether the weight file holds the record at `offset` whole, data included: a file cut short (an
// interrupted copy, a full disk) loses its last records first. Reads the record's 64 bytes only.
bool holdsRecord(const fs::path& file, std::uint64_t offset) {
    constexpr std::uint64_t recordBytes = 64;
    constexpr std::uint32_t sentinel = 0xDEADBEEFu;
    const platform::MappedFile mapping = platform::MappedFile::open(file, WeightFile::maximumFileBytes);
    const std::uint64_t size = mapping.size();
    if (offset > size || size - offset < recordBytes) return false;
    std::uint8_t record[recordBytes];
    if (mapping.readAt(static_cast<std::size_t>(offset), record, recordBytes) != recordBytes) return false;
    std::uint32_t mark = 0;
    std::uint64_t dataBytes = 0, dataOffset = 0;
    std::memcpy(&mark, record, sizeof mark);  // little-endian, as the format and every host we build for
    std::memcpy(&dataBytes, record + 8, sizeof dataBytes);
    std::memcpy(&dataOffset, record + 16, sizeof dataOffset);
    return mark == sentinel && dataOffset <= size && size - dataOffset >= dataBytes;
}

}  // namespace

std::vector<std::string> weightFilesNamedIn(std::string_view programText) {
    std::vector<std::string> paths;
    for (auto& file : lastRecordsNamedIn(programText)) paths.push_back(std::move(file.first));
    return paths;
}

namespace {

// The weight files a program names, opened before it is parsed: opening one starts reading in the
// layout cache's entries of its products on threads of their own, which the preparation of the first
// products waits for, so they start while the main thread parses instead of after. A file that
// cannot be opened here is left to the graph's build, which meets it again where a constant names it
// and reports it there, as it would have. A program names one or two weight files; a text naming
// more is opened no further than that here.
std::vector<std::shared_ptr<WeightFile>> openWeightFilesNamedIn(const fs::path& bundle, std::string_view programText) {
    constexpr std::size_t kOpenedAhead = 4;
    std::vector<std::shared_ptr<WeightFile>> files;
    for (const auto& named : weightFilesNamedIn(programText)) {
        if (files.size() == kOpenedAhead) break;
        try {
            // Found by the path the graph's build looks it up by.
            if (const auto path = weightFileIn(bundle.string(), named)) files.push_back(WeightFile::open(*path));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // Reported by the build where a constant names the file.
        }
    }
    return files;
}

}  // namespace

std::vector<std::string> missingFiles(const fs::path& bundle) {
    std::error_code ec;
    const fs::path programPath = bundle / "model.mil";
    std::string program;
    try {
        if (!fs::is_regular_file(programPath, ec)) return {"model.mil"};
        program = readTextFile(programPath, maximumProgramTextBytes);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return {"model.mil"};
    }
    std::vector<std::string> missing;
    for (auto& [path, lastRecord] : lastRecordsNamedIn(program)) {
        bool present = false;
        try {
            const auto file = weightFileIn(bundle, path);
            present = file && fs::is_regular_file(*file, ec);
            // Shorter than the records the program names: a load would fail on it as on a missing one.
            if (present && lastRecord) present = holdsRecord(*file, *lastRecord);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // A link out of the bundle, or a file that cannot be mapped: missing.
            present = false;
        }
        if (!present) missing.push_back(std::move(path));
    }
    return missing;
}

namespace {

// The sizes of a program's first planned arena and scratch, kept in the layout cache by an earlier
// load, so that the next one makes and faults in that memory while it parses (exec::PagesAhead).
// Only a hint: sizes that turn out different leave the memory unused, and are written again.
struct FirstPagesHint {
    std::string name, key;
    std::uint64_t sizes[2] = {0, 0};
    bool found = false;
};

// Larger first predictions fault their memory in beside it, as without the hint.
constexpr std::uint64_t kMaxPagesAheadBytes = std::uint64_t{1} << 30;

// What names a program in the layout cache: its file's absolute path and a digest of its text, worked
// out once for the entries a load reads and writes (its first pages' hint, the values computed from
// its constants), and only where the cache could keep them (empty otherwise).
struct ProgramInCache {
    std::string path, textDigest;
};

ProgramInCache programInCache(const fs::path& programPath, const std::string& programText) {
    if (!compute::layoutCacheSettings().enabled) return {};
    std::error_code error;
    const fs::path absolute = fs::absolute(programPath, error);
    return {(error ? programPath : absolute).lexically_normal().string(),
            compute::contentDigest(programText.data(), programText.size())};
}

FirstPagesHint readFirstPagesHint(const ProgramInCache& program, const MLModelConfiguration& configuration) {
    FirstPagesHint hint;
    if (program.path.empty()) return hint;
    hint.name = "first pages of " + program.path;
    hint.key = "text " + program.textDigest + "\nfunction " + configuration.functionName.value_or("(default)");
    // Within the bound the plan is held to now (a hint from a load under a larger one is not used).
    const std::uint64_t bound = std::min<std::uint64_t>(kMaxPagesAheadBytes, exec::memoryLimit());
    hint.found = compute::readLoadHint(hint.name, hint.key, hint.sizes, sizeof hint.sizes) && hint.sizes[0] <= bound &&
                 hint.sizes[1] <= bound - hint.sizes[0];
    return hint;
}

}  // namespace

LoadedBundle loadBundle(const fs::path& bundle, const MLModelConfiguration& configuration) {
    exec::noteLoadStep("load called");
    std::error_code ec;
    const std::string where = bundle.string();
    if (!fs::exists(bundle, ec)) throwModelError(MLModelErrorCode::io, where + ": no such model bundle.", where);
    if (!fs::is_directory(bundle, ec))
        throwModelError(MLModelErrorCode::io, where + ": a compiled model bundle must be a directory.", where);
    if (fs::exists(bundle / "model.espresso.net", ec))
        throwModelError(MLModelErrorCode::generic,
                        where +
                            ": compiled Core ML model of type 'neuralNetwork' is not supported; only ML Program "
                            "bundles (model.mil) are supported. Re-convert the source model with coremltools "
                            "using convert_to=\"mlprogram\" (minimum_deployment_target >= iOS15) and compile it.",
                        where);
    if (fs::exists(bundle / "Manifest.json", ec))
        throwModelError(MLModelErrorCode::generic,
                        where +
                            ": this is an uncompiled model package (.mlpackage); compile it with "
                            "MLModel::compileModel first.",
                        where);

    std::optional<BundleMetadata> metadata;
    if (fs::exists(bundle / "metadata.json", ec)) {
        metadata = parseMetadata(readTextFile(bundle / "metadata.json", maximumMetadataBytes),
                                 (bundle / "metadata.json").string());
        if (metadata->modelTypeName && *metadata->modelTypeName != "MLModelType_mlProgram")
            throwModelError(MLModelErrorCode::generic,
                            where + ": compiled Core ML model of type '" + *metadata->modelTypeName +
                                "' is not supported; only ML Program bundles (model.mil) are supported.",
                            where);
    }
    const fs::path programPath = bundle / "model.mil";
    if (!fs::exists(programPath, ec))
        throwModelError(MLModelErrorCode::generic, where + ": not an ML Program bundle (it has no model.mil).", where);

    // oneDNN's product code is made beside the parsing and building below, on a core the load leaves
    // idle most of the time, and beside the first prediction where the load is done first: joined
    // before it returned, it held back the load of a large model by as much as the load itself
    // (a product that needs the code meanwhile makes what it needs, as without this).
    auto productCode = std::make_unique<BesideTheLoad>(compute::makeOneDnnProductCode);

    const std::string programText = readTextFile(programPath, maximumProgramTextBytes);
    exec::noteLoadStep("program read");
    const ProgramInCache inCache = programInCache(programPath, programText);
    FirstPagesHint firstPages = readFirstPagesHint(inCache, configuration);
    std::unique_ptr<exec::PagesAhead> pagesAhead;
    if (firstPages.found && (firstPages.sizes[0] > 0 || firstPages.sizes[1] > 0)) {
        try {
            pagesAhead = std::make_unique<exec::PagesAhead>(firstPages.sizes[0], firstPages.sizes[1]);
        } catch (const std::bad_alloc&) {
            // Faulted in beside the first prediction, as without the hint.
        }
    }
    exec::noteLoadStep("first pages begun");
    const std::vector<std::shared_ptr<WeightFile>> weightFiles = openWeightFilesNamedIn(bundle, programText);
    exec::noteLoadStep("weight files opened");
    auto program = std::make_shared<mil::Program>(mil::parseProgram(programText, programPath.string()));
    exec::noteLoadStep("program parsed");
    if (program->functions.empty())
        throwModelError(MLModelErrorCode::generic, programPath.string() + ": the program has no functions.", where);

    const mil::Function* function = nullptr;
    auto functionList = [&] {
        std::string names;
        for (const auto& f : program->functions) names += (names.empty() ? "" : ", ") + f.name;
        return names;
    };
    if (configuration.functionName) {
        function = program->function(*configuration.functionName);
        if (!function)
            throwModelError(MLModelErrorCode::generic,
                            where + ": the bundle has no function named '" + *configuration.functionName +
                                "' (functions: " + functionList() + ").",
                            where);
    } else {
        if (metadata) function = program->function(metadata->spec.defaultFunctionName);
        if (!function) function = program->function("main");
        if (!function && program->functions.size() == 1) function = &program->functions.front();
        if (!function)
            throwModelError(MLModelErrorCode::generic,
                            where +
                                ": the bundle has several functions and no default; choose one with the "
                                "configuration's function name (functions: " +
                                functionList() + ").",
                            where);
    }

    // What a value computed from the program's constants and kept between processes depends on,
    // besides the constants it reads: the program's text (which spells every operation) and the
    // function run. Worked out only where the cache could keep one.
    std::string programIdentity;
    if (!inCache.path.empty())
        programIdentity = "program " + inCache.path + "\nfunction " + function->name + "\ntext " + inCache.textDigest;
    auto graph = exec::Graph::build(program, *function, bundle.string(), programPath.string(), weightFiles,
                                    std::move(programIdentity));
    auto backend = std::make_shared<ProgramBackend>(graph, std::move(productCode));
    exec::noteLoadStep("graph built");
    if (pagesAhead) backend->executor().usePagesAhead(std::move(pagesAhead));
    backend->executor().validate();
    exec::noteLoadStep("first prediction planned");
    if (!firstPages.name.empty()) {
        const auto [arena, scratch] = backend->executor().firstPagesBytes();
        if ((arena > 0 || scratch > 0) &&
            (!firstPages.found || firstPages.sizes[0] != arena || firstPages.sizes[1] != scratch)) {
            const std::uint64_t sizes[2] = {arena, scratch};
            compute::storeLoadHint(firstPages.name, firstPages.key, sizes, sizeof sizes);
        }
    }
    // The layout cache's entries of the weight files are read in beside the building above. A program
    // whose nodes are prepared beside its first predictions waits for them where a node needs them;
    // otherwise they are waited for here, so that no thread of the load outlives it.
    if (!backend->executor().preparesBesidePredictions()) compute::finishLayoutReadIns();
    LoadedBundle loaded;
    loaded.description = makeDescription(*function, *graph, metadata ? &metadata->spec : nullptr);
    loaded.backend = std::move(backend);
    exec::noteLoadStep("load done");
    return loaded;
}

}  // namespace coreml::bundle
