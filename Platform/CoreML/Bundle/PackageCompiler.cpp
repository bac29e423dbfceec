/*
 * Turns a model package, or a bare model file, into a compiled bundle directory. compileModel
 * finds the model file, either through the package's Manifest.json or through a fixed fallback
 * path, and decodes it. It then walks every weight reference of the program and checks that each
 * one resolves to a readable blob inside the model's directory. Next it fills empty feature lists
 * from the function signatures. Finally it writes model.mil, metadata.json, coremldata.bin and the
 * referenced weight files into a staging directory handed to writeDirectoryAtomically. Without a
 * destination, a fresh unique temporary directory holds the result.
 */
#include "Platform/CoreML/Bundle/PackageCompiler.hpp"

#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "Platform/CoreML/Bundle/BundleFiles.hpp"
#include "Platform/CoreML/Bundle/BundleLoader.hpp"
#include "Platform/CoreML/Bundle/BundleMetadata.hpp"
#include "Platform/CoreML/Bundle/ModelProto.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Mil/MilPrinter.hpp"
#include "Platform/CoreML/Mil/WeightFile.hpp"
#include "Platform/Foundation/Directories.hpp"

namespace coreml::bundle {

namespace fs = std::filesystem;

namespace {

// Recurses into list elements and into both the keys and the values of dictionary entries, so a
// blob nested at any depth is found. Each blob is labelled with the location of its enclosing
// parameter or attribute.
void collect(const mil::Value& value, const std::string& where, std::vector<WeightReference>& out) {
    if (value.kind == mil::Value::Kind::blob)
        out.push_back({value.blobPath, value.blobOffset, value.type.tensor, where});
    for (const auto& element : value.elements) collect(element, where, out);
    for (const auto& [key, item] : value.entries) {
        collect(key, where, out);
        collect(item, where, out);
    }
}

// Bindings without a value are skipped. Operations inside nested blocks are labelled with their
// own op name, not the outer op's.
void collect(const mil::Block& block, std::vector<WeightReference>& out) {
    for (const auto& op : block.operations) {
        const std::string where = "op '" + op.debugName() + "'";
        for (const auto& [name, argument] : op.inputs)
            for (const auto& binding : argument.bindings)
                if (binding.value) collect(*binding.value, where + " parameter '" + name + "'", out);
        for (const auto& [name, value] : op.attributes) collect(value, where + " attribute '" + name + "'", out);
        for (const auto& nested : op.blocks) collect(nested, out);
    }
}

// The model file to decode, paired with the directory that its weight paths are resolved against.
struct PackageModel {
    fs::path modelFile;
    fs::path modelDirectory;  // what "@model_path" means
};

// Prefers the manifest's root item. Any manifest problem other than an unsupported version is only
// remembered, and it is reported only if the fallback file is also missing. In that case the
// thrown message names the manifest problem.
PackageModel locatePackageModel(const fs::path& package) {
    std::error_code ec;
    const fs::path data = package / "Data";
    const fs::path manifestPath = package / "Manifest.json";
    const fs::path fallback = data / "com.apple.CoreML" / "model.mlmodel";
    std::string problem;
    if (fs::exists(manifestPath, ec)) {
        nlohmann::json manifest =
            nlohmann::json::parse(readTextFile(manifestPath, maximumMetadataBytes), nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object()) {
            problem = "Manifest.json is not valid JSON";
        } else {
            const auto version = manifest.value("fileFormatVersion", std::string());
            // Only the part before the first dot is compared: "1" and "1.2" pass, while "2.0"
            // throws at once even when the fallback file exists. A missing or empty version is
            // accepted.
            if (!version.empty() && version.substr(0, version.find('.')) != "1")
                throwModelError(MLModelErrorCode::generic,
                                package.string() + ": unsupported package format version " + version + ".");
            const auto root = manifest.value("rootModelIdentifier", std::string());
            const auto entries = manifest.find("itemInfoEntries");
            if (root.empty() || entries == manifest.end() || !entries->is_object() || !entries->contains(root)) {
                problem = "Manifest.json has no entry for its root model '" + root + "'";
            } else {
                const auto& item = (*entries)[root];
                const auto path = item.is_object() ? item.value("path", std::string()) : std::string();
                if (path.empty()) {
                    problem = "the root model entry '" + root + "' has no path";
                } else {
                    const fs::path file = data / containedRelativePath(path, "The package item path");
                    // The model directory is the root file's parent, so "@model_path" means the
                    // directory holding that file, not Data.
                    if (fs::is_regular_file(file, ec)) return {file, file.parent_path()};
                    problem = "the root model file " + file.string() + " is missing";
                }
            }
        }
    } else {
        problem = "the package has no Manifest.json";
    }
    if (fs::is_regular_file(fallback, ec)) return {fallback, fallback.parent_path()};
    throwModelError(MLModelErrorCode::generic, package.string() + ": " + problem + ".", package.string());
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    // decodeModel takes bytes, so the text read under the model-spec size limit is copied byte for
    // byte.
    const std::string text = readTextFile(path, maximumModelSpecBytes);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

fs::path temporaryDestination(const fs::path& source) {
    // mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX, which a const std::string
    // cannot supply.
    std::string pattern = (platform::Directories::temporaryDirectory() / "coreml-compile-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throwModelError(MLModelErrorCode::io, "Cannot create a temporary directory for the compiled model.");
    // The bundle is named after the source stem inside the unique directory, e.g. X.mlpackage
    // gives <temp>/coreml-compile-ab12Cd/X.mlmodelc.
    return fs::path(buffer.data()) / (source.stem().string() + ".mlmodelc");
}

}  // namespace

// References come out in function order, then in operation order within each block.
std::vector<WeightReference> weightReferences(const mil::Program& program) {
    std::vector<WeightReference> out;
    for (const auto& function : program.functions) collect(function.block, out);
    return out;
}

ModelSpec completedSpec(ModelSpec spec, const mil::Program& program) {
    // An empty description gets a "main" entry, so that a single-function program always has an
    // entry to fill.
    if (spec.functions.empty()) spec.functions.push_back(FunctionSpec{"main", {}, {}, {}});
    for (const auto& function : program.functions) {
        FunctionSpec* target = nullptr;
        for (auto& f : spec.functions)
            if (f.name == function.name) target = &f;
        // In a single-function model that is not described per function, the program's function
        // fills the first entry whatever its name, e.g. entry "main" for program function
        // "predict".
        if (!target && !spec.multiFunction && program.functions.size() == 1) target = &spec.functions.front();
        // The pointer into functions is taken after push_back and used before any further growth,
        // so it stays valid for this iteration.
        if (!target) {
            spec.functions.push_back(FunctionSpec{function.name, {}, {}, {}});
            target = &spec.functions.back();
        }
        const FunctionSpec signature = signatureSpec(function);
        // Each list is replaced only when it is empty, so features the description already gives
        // are kept as written.
        if (target->inputs.empty()) target->inputs = signature.inputs;
        if (target->states.empty()) target->states = signature.states;
        if (target->outputs.empty()) target->outputs = signature.outputs;
        // Outputs listed without a shape take the shape that the signature declares for the same
        // name. Outputs missing from the signature keep an empty shape.
        for (auto& output : target->outputs)
            if (output.shape.empty())
                for (const auto& declared : signature.outputs)
                    if (declared.name == output.name) output.shape = declared.shape;
    }
    return spec;
}

void writeBundleFiles(const fs::path& directory, const ModelSpec& spec, const mil::Program& program,
                      const std::string& programText, const std::vector<std::uint8_t>& descriptionBytes,
                      const std::string& generatedClassName) {
    writeFile(directory / "model.mil", programText);
    writeFile(directory / "metadata.json", makeMetadataJson(spec, program, generatedClassName));
    writeFile(directory / "coremldata.bin", makeCoreMLData(descriptionBytes, spec.specificationVersion));
}

fs::path compileModel(const fs::path& source, const std::optional<fs::path>& destination) {
    std::error_code ec;
    const std::string where = source.string();
    if (!fs::exists(source, ec)) throwModelError(MLModelErrorCode::io, where + ": no such model.", where);
    // A directory that already holds model.mil counts as compiled and is returned as is, even when
    // a destination was given.
    if (fs::is_directory(source, ec) && fs::exists(source / "model.mil", ec)) return source;

    fs::path modelFile, modelDirectory;
    if (fs::is_directory(source, ec)) {
        auto located = locatePackageModel(source);
        modelFile = located.modelFile;
        modelDirectory = located.modelDirectory;
    } else {
        modelFile = source;
        modelDirectory = source.parent_path();
    }
    DecodedModel model = decodeModel(readBytes(modelFile));

    // Check every weight reference before writing anything, and report all problems together.
    std::map<std::string, fs::path> files;  // relative path -> source file
    std::vector<std::string> problems;
    std::map<std::string, std::shared_ptr<WeightFile>> opened;
    for (const auto& reference : weightReferences(model.program)) {
        std::string relative = reference.path;
        // Strips the 12-character prefix, so "@model_path/weights/weight.bin" becomes
        // "weights/weight.bin" under modelDirectory.
        if (relative.starts_with("@model_path/")) relative.erase(0, 12);
        try {
            const fs::path rel = containedRelativePath(relative, "The weight file");
            fs::path file = modelDirectory / rel;
            if (!fs::exists(file, ec)) {
                // Writers that track only the file name inside the weights directory.
                const fs::path alternative = modelDirectory / "weights" / rel.filename();
                if (fs::exists(alternative, ec)) file = alternative;
            }
            // The containment check runs after the fallback, so whichever candidate was chosen
            // must lie inside the model directory.
            requireInside(file, modelDirectory, "The weight file");
            // Caches one opened WeightFile per resolved path, so many references into one file
            // open it only once.
            auto& handle = opened[file.string()];
            if (!handle) handle = WeightFile::open(file);
            // A negative element count means the declared shape is not static, so the blob size
            // cannot be checked.
            const std::int64_t count = reference.type.elementCount();
            if (count < 0) throwModelError(MLModelErrorCode::generic, "the weight needs a static shape");
            // Any PlatformError from these checks becomes one line of the combined report, so one
            // bad reference does not hide the others.
            handle->blob(reference.offset, reference.type.dataType, static_cast<std::uint64_t>(count));
            // Keyed by the path as written, so a file found through the weights fallback is still
            // placed where the program expects it. The first source file recorded for a path is
            // kept.
            files.emplace(rel.string(), file);
        } catch (const platform::PlatformError& e) {
            problems.push_back(reference.where + ": " + e.errorDescription());
        }
    }
    // The report looks like "X: invalid weight references:\n  op 'a' parameter 'w': ...".
    if (!problems.empty()) {
        std::string text = where + ": invalid weight references:";
        for (const auto& p : problems) text += "\n  " + p;
        throwModelError(MLModelErrorCode::generic, text, where);
    }

    const ModelSpec spec = completedSpec(model.spec, model.program);
    const auto syntax = spec.specificationVersion <= 8 ? mil::LiteralSyntax::typed : mil::LiteralSyntax::bare;
    const std::string text = mil::printProgram(model.program, syntax);
    const fs::path target = destination ? *destination : temporaryDestination(source);
    try {
        writeDirectoryAtomically(target, [&](const fs::path& staging) {
            for (const auto& [relative, file] : files) linkOrCopyFile(file, staging / relative);
            writeBundleFiles(staging, spec, model.program, text, model.descriptionBytes, source.stem().string());
        });
    } catch (...) {
        // Only the mkdtemp directory created here is removed. A caller-given destination's parent
        // is never touched.
        if (!destination) fs::remove_all(target.parent_path(), ec);
        throw;
    }
    return target;
}

}  // namespace coreml::bundle
