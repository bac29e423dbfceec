/*
 * Reads and writes a bundle's JSON metadata and builds model descriptions from a program's
 * function signatures. parseMetadata takes metadata text (a lone object or an array whose first
 * element is used) into a BundleMetadata, reading each feature through parseFeature and its
 * fallbacks for booleans, shapes and flexibility text. makeMetadataJson goes the other way: it
 * writes the default function's schemas plus counts drawn from the program as a one-element JSON
 * array whose values are mostly strings. makeCoreMLData wraps serialized description bytes in a
 * fixed little-endian header and trailer.
 */
#include "Platform/CoreML/Bundle/BundleMetadata.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace coreml::bundle {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every parse error goes through here, so each message begins with the file name and the name is
// also passed on to the error.
[[noreturn]] void fail(const std::string& fileName, const std::string& message) {
    throwModelError(MLModelErrorCode::generic, fileName + ": " + message, fileName);
}

// An empty shape gives an empty string, so jsonArrayText then gives "[]".
std::string dimensionsText(const std::vector<std::int64_t>& shape, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += separator;
        text += std::to_string(shape[i]);
    }
    return text;
}

std::string jsonArrayText(const std::vector<std::int64_t>& shape) {
    return "[" + dimensionsText(shape, ", ") + "]";
}

// Accepts the loose forms metadata uses: numbers are true when nonzero, and strings only when
// exactly "1", "true", "YES" or "yes". Anything else, null included, is false.
bool booleanOf(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        return text == "1" || text == "true" || text == "YES" || text == "yes";
    }
    return false;
}

// A shape given as a JSON array or as a string holding one.
std::optional<Json> arrayOf(const Json& value) {
    if (value.is_array()) return value;
    if (value.is_string()) {
        // The third argument turns off exceptions, so malformed text comes back discarded and the
        // value is treated as no shape rather than an error.
        Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_array()) return parsed;
    }
    return std::nullopt;
}

// Called only with arrays. A fractional or string dimension fails the whole load instead of being
// skipped.
std::vector<std::int64_t> shapeOf(const Json& array, const std::string& fileName, const std::string& what) {
    std::vector<std::int64_t> shape;
    for (const auto& d : array) {
        if (!d.is_number_integer()) fail(fileName, "the " + what + " holds a non-integer dimension");
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

// "1 × 80 × 1...3000" (ranges) or "1 × 64 | 1 × 128" (enumerated).
void parseFlexibilityText(const std::string& text, FeatureSpec& feature) {
    // Splits on every occurrence, keeping empty pieces; "a||b" gives "a", "" and "b".
    auto split = [](const std::string& s, const std::string& separator) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            auto at = s.find(separator, start);
            parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) return parts;
            start = at + separator.size();
        }
    };
    // Trims spaces only. Because `used` must cover the whole string, text such as "12x" is
    // rejected. Out-of-range values make stoll throw, which also counts as failure.
    auto toInt = [](std::string s, std::int64_t& out) {
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        if (s.empty()) return false;
        try {
            std::size_t used = 0;
            out = std::stoll(s, &used);
            return used == s.size();
        } catch (...) {
            return false;
        }
    };
    // The multiplication sign is matched as its UTF-8 bytes, the form featureJson writes between
    // dimensions.
    const std::string times = "\u00D7";
    if (text.find('|') != std::string::npos) {
        for (const auto& alternative : split(text, "|")) {
            std::vector<std::int64_t> shape;
            for (const auto& d : split(alternative, times)) {
                std::int64_t v;
                // A dimension that will not parse ends all parsing. Alternatives pushed before it
                // stay in enumeratedShapes.
                if (!toInt(d, v)) return;
                shape.push_back(v);
            }
            feature.enumeratedShapes.push_back(shape);
        }
        return;
    }
    // Ranges collect in a local vector and reach the feature only once every dimension has parsed,
    // so a bad dimension leaves shapeRange untouched.
    std::vector<MLSizeRange> ranges;
    for (const auto& d : split(text, times)) {
        auto dots = d.find("...");
        MLSizeRange range;
        if (dots == std::string::npos) {
            if (!toInt(d, range.lowerBound)) return;
            range.upperBound = range.lowerBound;
        } else {
            if (!toInt(d.substr(0, dots), range.lowerBound)) return;
            const std::string upper = d.substr(dots + 3);
            // An empty or unreadable upper bound means unbounded (-1); "1...3000" gives {1, 3000}
            // and "1..." gives {1, -1}, matching what featureJson writes.
            if (!toInt(upper, range.upperBound)) range.upperBound = -1;
        }
        ranges.push_back(range);
    }
    feature.shapeRange = ranges;
}

// Absent or wrongly typed optional keys leave the FeatureSpec defaults in place. Only a non-object
// entry, a non-integer dimension or a malformed range fails.
FeatureSpec parseFeature(const Json& entry, const std::string& fileName) {
    if (!entry.is_object()) fail(fileName, "a feature entry is not an object");
    FeatureSpec feature;
    if (auto it = entry.find("name"); it != entry.end() && it->is_string()) feature.name = it->get<std::string>();
    if (auto it = entry.find("shortDescription"); it != entry.end() && it->is_string())
        feature.shortDescription = it->get<std::string>();
    if (auto it = entry.find("isOptional"); it != entry.end()) feature.isOptional = booleanOf(*it);
    if (auto it = entry.find("type"); it != entry.end() && it->is_string()) {
        const auto type = it->get<std::string>();
        if (type == "State")
            feature.kind = FeatureSpec::Kind::state;
        else if (type != "MultiArray") {
            feature.kind = FeatureSpec::Kind::other;
            feature.otherTypeName = type;
        }
    }
    if (auto it = entry.find("dataType"); it != entry.end() && it->is_string())
        feature.dataType = multiArrayDataTypeFromName(it->get<std::string>());
    if (auto it = entry.find("shape"); it != entry.end())
        if (auto array = arrayOf(*it)) feature.shape = shapeOf(*array, fileName, "shape of '" + feature.name + "'");
    if (auto it = entry.find("enumeratedShapes"); it != entry.end())
        if (auto array = arrayOf(*it))
            for (const auto& shape : *array)
                if (shape.is_array()) feature.enumeratedShapes.push_back(shapeOf(shape, fileName, "enumerated shape"));
    if (auto it = entry.find("shapeRange"); it != entry.end())
        if (auto array = arrayOf(*it))
            for (const auto& range : *array) {
                if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
                    !range[1].is_number_integer())
                    fail(fileName, "the shape range of '" + feature.name + "' is malformed");
                feature.shapeRange.push_back(MLSizeRange{range[0].get<std::int64_t>(), range[1].get<std::int64_t>()});
            }
    // The flexibility text is only a fallback, read when the JSON gave neither enumerated shapes
    // nor ranges.
    if (feature.enumeratedShapes.empty() && feature.shapeRange.empty())
        if (auto it = entry.find("shapeFlexibility"); it != entry.end() && it->is_string())
            parseFlexibilityText(it->get<std::string>(), feature);
    return feature;
}

// A missing schema key is allowed and leaves the list empty, but a key present with a non-array
// value fails.
void parseSchemas(const Json& object, FunctionSpec& function, const std::string& fileName) {
    auto read = [&](const char* key, std::vector<FeatureSpec>& into) {
        auto it = object.find(key);
        if (it == object.end()) return;
        if (!it->is_array()) fail(fileName, std::string("'") + key + "' is not an array");
        for (const auto& entry : *it) into.push_back(parseFeature(entry, fileName));
    };
    read("inputSchema", function.inputs);
    read("outputSchema", function.outputs);
    read("stateSchema", function.states);
}

// Every value except the name and description strings is written as a string: flags as "1"/"0" and
// shapes as JSON text such as "[1, 80]". ordered_json keeps the keys in insertion order. A feature
// with no data type is written as Float32.
OrderedJson featureJson(const FeatureSpec& feature) {
    OrderedJson entry;
    const char* kind = feature.kind == FeatureSpec::Kind::state ? "State" : "MultiArray";
    const std::string dataTypeName = feature.dataType ? std::string(name(*feature.dataType)) : "Float32";
    entry["hasShapeFlexibility"] = feature.hasShapeFlexibility() ? "1" : "0";
    entry["isOptional"] = feature.isOptional ? "1" : "0";
    entry["dataType"] = dataTypeName;
    std::string formatted = std::string(kind) + " (" + dataTypeName;
    if (!feature.shape.empty()) formatted += " " + dimensionsText(feature.shape, " \u00D7 ");
    entry["formattedType"] = formatted + ")";
    entry["shortDescription"] = feature.shortDescription;
    entry["shape"] = jsonArrayText(feature.shape);
    entry["name"] = feature.name;
    entry["type"] = kind;
    // Enumerated shapes take precedence over ranges, and a feature with neither gets no
    // flexibility keys.
    if (!feature.enumeratedShapes.empty()) {
        std::string text, list = "[";
        for (std::size_t i = 0; i < feature.enumeratedShapes.size(); ++i) {
            if (i) {
                text += " | ";
                list += ", ";
            }
            text += dimensionsText(feature.enumeratedShapes[i], " \u00D7 ");
            list += jsonArrayText(feature.enumeratedShapes[i]);
        }
        entry["shapeFlexibility"] = text;
        entry["enumeratedShapes"] = list + "]";
    } else if (!feature.shapeRange.empty()) {
        std::string text, list = "[";
        for (std::size_t i = 0; i < feature.shapeRange.size(); ++i) {
            const auto& r = feature.shapeRange[i];
            if (i) {
                text += " \u00D7 ";
                list += ", ";
            }
            // Ranges {1,1}, {80,80}, {1,3000} give "1 × 80 × 1...3000" and "[[1, 1], [80, 80], [1,
            // 3000]]". An unbounded upper bound is left empty in the text but kept as -1 in the
            // list.
            text += r.lowerBound == r.upperBound
                        ? std::to_string(r.lowerBound)
                        : std::to_string(r.lowerBound) + "..." +
                              (r.upperBound < 0 ? std::string() : std::to_string(r.upperBound));
            list += "[" + std::to_string(r.lowerBound) + ", " + std::to_string(r.upperBound) + "]";
        }
        entry["shapeFlexibility"] = text;
        entry["shapeRange"] = list + "]";
    }
    return entry;
}

OrderedJson schemaJson(const std::vector<FeatureSpec>& features) {
    OrderedJson array = OrderedJson::array();
    for (const auto& f : features) array.push_back(featureJson(f));
    return array;
}

// Drops each underscore and uppercases the character after it; "conv_transpose" becomes
// "convTranspose".
std::string camelCase(const std::string& opName) {
    std::string out;
    bool upper = false;
    for (char c : opName) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// Nested blocks are counted under the same prefix as their parent operation.
void countOperations(const mil::Block& block, const std::string& prefix, std::map<std::string, int>& histogram) {
    for (const auto& op : block.operations) {
        ++histogram[prefix + camelCase(op.type)];
        for (const auto& nested : op.blocks) countOperations(nested, prefix, histogram);
    }
}

OrderedJson availability(std::int64_t spec) {
    struct Row {
        std::int64_t spec;
        const char *macOS, *iOS, *tvOS, *watchOS, *visionOS;
    };
    static const Row rows[] = {{6, "12.0", "15.0", "15.0", "8.0", "1.0"},
                               {7, "13.0", "16.0", "16.0", "9.0", "1.0"},
                               {8, "14.0", "17.0", "17.0", "10.0", "1.0"},
                               {9, "15.0", "18.0", "18.0", "11.0", "2.0"},
                               {10, "26.0", "26.0", "26.0", "26.0", "26.0"}};
    // A specification version not in the table falls back to the row for version 9.
    const Row* row = &rows[3];
    for (const auto& r : rows)
        if (r.spec == spec) row = &r;
    OrderedJson a;
    a["macOS"] = row->macOS;
    a["tvOS"] = row->tvOS;
    a["visionOS"] = row->visionOS;
    a["watchOS"] = row->watchOS;
    a["iOS"] = row->iOS;
    // Mac Catalyst reuses the iOS column.
    a["macCatalyst"] = row->iOS;
    return a;
}

}  // namespace

// Derives feature descriptions from a program function's declared types, for use when metadata
// gives no schemas.
FunctionSpec signatureSpec(const mil::Function& function) {
    FunctionSpec spec;
    spec.name = function.name;
    // Negative (dynamic) dimensions are written as 1 in the shape, and for multi-arrays, not
    // states, every dimension also gets a range. For example [1, -1, 80] gives shape [1, 1, 80]
    // and ranges {1,1}, {1,-1}, {80,80}.
    auto featureFor = [](const std::string& name, const mil::TensorType& tensor, FeatureSpec::Kind kind) {
        FeatureSpec feature;
        feature.name = name;
        feature.kind = kind;
        feature.dataType = mil::multiArrayDataType(tensor.dataType);
        bool dynamic = false;
        for (auto d : tensor.shape) {
            if (d < 0) dynamic = true;
            feature.shape.push_back(d < 0 ? 1 : d);
        }
        if (dynamic && kind == FeatureSpec::Kind::multiArray) {
            for (auto d : tensor.shape) feature.shapeRange.push_back(d < 0 ? MLSizeRange{1, -1} : MLSizeRange{d, d});
        }
        return feature;
    };
    for (const auto& input : function.inputs) {
        // Inputs without a tensor type are left out. State inputs go to the states list instead of
        // the inputs.
        if (const auto* tensor = input.type.tensorType())
            (input.type.isState() ? spec.states : spec.inputs)
                .push_back(featureFor(input.name, *tensor,
                                      input.type.isState() ? FeatureSpec::Kind::state : FeatureSpec::Kind::multiArray));
    }
    // Outputs: the declared types of the variables the function returns.
    std::map<std::string, const mil::TensorType*> declared;
    // Only the function's inputs and top-level operation outputs are recorded. A later declaration
    // of the same name replaces an earlier one.
    for (const auto& input : function.inputs)
        if (input.type.isTensor()) declared[input.name] = &input.type.tensor;
    for (const auto& op : function.block.operations)
        for (const auto& out : op.outputs)
            if (out.type.isTensor()) declared[out.name] = &out.type.tensor;
    for (const auto& name : function.block.outputs) {
        auto it = declared.find(name);
        FeatureSpec feature;
        feature.name = name;
        // A returned name with no recorded tensor type keeps only its name. A shape that is not
        // static stays empty, except that a scalar becomes {1}.
        if (it != declared.end()) {
            feature.dataType = mil::multiArrayDataType(it->second->dataType);
            if (it->second->hasStaticShape()) feature.shape = it->second->shape;
            if (feature.shape.empty() && it->second->isScalar()) feature.shape = {1};
        }
        spec.outputs.push_back(std::move(feature));
    }
    return spec;
}

BundleMetadata parseMetadata(std::string_view json, const std::string& fileName) {
    // The platform's reader refuses documents nested too deeply for the recursive steps below (a
    // copy, dump) before they can exhaust the stack.
    Json document;
    try {
        document = platform::JSON::parse(json);
    } catch (const platform::PlatformError& error) {
        // The detail is added only when the error carries an underlying std::exception; otherwise
        // the message has no parenthesised reason.
        std::string reason;
        try {
            if (error.underlying()) std::rethrow_exception(error.underlying());
        } catch (const std::exception& detail) {
            reason = std::string(" (") + detail.what() + ")";
        }
        fail(fileName, "the file is not valid JSON" + reason + ".");
    }
    // Metadata written as an array, as makeMetadataJson does, is read from its first element. Any
    // further elements are ignored.
    if (document.is_array()) {
        if (document.empty()) fail(fileName, "the metadata array is empty.");
        Json first = std::move(document[0]);
        document = std::move(first);
    }
    if (!document.is_object()) fail(fileName, "the metadata is not a JSON object.");
    BundleMetadata metadata;
    ModelSpec& spec = metadata.spec;
    if (auto it = document.find("modelType"); it != document.end()) {
        if (it->is_object()) {
            if (auto n = it->find("name"); n != it->end() && n->is_string())
                metadata.modelTypeName = n->get<std::string>();
        } else if (it->is_string()) {
            metadata.modelTypeName = it->get<std::string>();
        }
    }
    if (auto it = document.find("specificationVersion"); it != document.end()) {
        if (it->is_number_integer())
            spec.specificationVersion = it->get<std::int64_t>();
        else if (it->is_string()) {
            // stoll accepts a leading number, so "7abc" gives 7. A string with no number leaves
            // the version unchanged.
            try {
                spec.specificationVersion = std::stoll(it->get<std::string>());
            } catch (...) {
            }
        }
    }
    // Empty strings count as absent, so the optional stays unset.
    auto stringEntry = [&](const char* key, std::optional<std::string>& into) {
        if (auto it = document.find(key); it != document.end() && it->is_string() && !it->get<std::string>().empty())
            into = it->get<std::string>();
    };
    stringEntry("author", spec.author);
    stringEntry("license", spec.license);
    stringEntry("shortDescription", spec.shortDescription);
    stringEntry("version", spec.versionString);
    if (auto it = document.find("userDefinedMetadata"); it != document.end() && it->is_object()) {
        spec.userDefined.emplace();
        // Non-string values are kept as their compact JSON text; 3 becomes "3" and true becomes
        // "true".
        for (const auto& [key, value] : it->items()) {
            if (value.is_string())
                (*spec.userDefined)[key] = value.get<std::string>();
            else
                (*spec.userDefined)[key] = value.dump();
        }
    }
    if (auto it = document.find("defaultFunctionName"); it != document.end() && it->is_string())
        spec.defaultFunctionName = it->get<std::string>();
    // The top-level schemas form a function named by defaultFunctionName, added later only when
    // the functions list has no entry of that name.
    FunctionSpec defaults;
    defaults.name = spec.defaultFunctionName;
    parseSchemas(document, defaults, fileName);
    // A top-level stateSchema alone does not set hasSchemas.
    metadata.hasSchemas = document.contains("inputSchema") || document.contains("outputSchema");
    if (auto it = document.find("functions"); it != document.end() && it->is_array()) {
        // Any functions array, even an empty one, makes the model multi-function.
        spec.multiFunction = true;
        for (const auto& entry : *it) {
            if (!entry.is_object()) fail(fileName, "a function entry is not an object.");
            FunctionSpec function;
            if (auto n = entry.find("name"); n != entry.end() && n->is_string()) function.name = n->get<std::string>();
            parseSchemas(entry, function, fileName);
            spec.functions.push_back(std::move(function));
        }
        metadata.hasSchemas = true;
    }
    // Inserted at the front, so a default built from top-level schemas comes before the listed
    // functions.
    if (!spec.function(defaults.name)) spec.functions.insert(spec.functions.begin(), std::move(defaults));
    return metadata;
}

// Describes the default-named function, or failing that the first one. Its schemas are empty when
// there are no functions.
std::string makeMetadataJson(const ModelSpec& spec, const mil::Program& program,
                             const std::string& generatedClassName) {
    const FunctionSpec* main = spec.function(spec.defaultFunctionName);
    if (!main && !spec.functions.empty()) main = &spec.functions.front();
    OrderedJson object;
    object["metadataOutputVersion"] = "3.0";
    if (spec.shortDescription) object["shortDescription"] = *spec.shortDescription;
    if (spec.author) object["author"] = *spec.author;
    if (spec.license) object["license"] = *spec.license;
    if (spec.versionString) object["version"] = *spec.versionString;
    object["outputSchema"] = schemaJson(main ? main->outputs : std::vector<FeatureSpec>{});
    object["modelParameters"] = OrderedJson::array();
    object["specificationVersion"] = spec.specificationVersion;
    std::map<std::string, int> histogram;
    bool fp16 = false, fp32 = false;
    // The opset name with its first letter uppercased prefixes each count: opset "abc" gives keys
    // such as "Abc.convTranspose". An empty opset gives bare names.
    for (const auto& function : program.functions) {
        std::string prefix = function.opset;
        if (!prefix.empty()) prefix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix[0])));
        countOperations(function.block, prefix.empty() ? std::string() : prefix + ".", histogram);
        // Precision looks only at top-level operation outputs, although the histogram also counts
        // nested blocks.
        for (const auto& op : function.block.operations)
            for (const auto& out : op.outputs)
                if (out.type.isTensor()) {
                    fp16 = fp16 || out.type.tensor.dataType == mil::DataType::fp16;
                    fp32 = fp32 || out.type.tensor.dataType == mil::DataType::fp32;
                }
    }
    object["computePrecision"] = fp16 && fp32 ? "Mixed (Float16, Float32)" : fp16 ? "Float16" : "Float32";
    OrderedJson histogramJson = OrderedJson::object();
    // std::map orders the histogram keys alphabetically.
    for (const auto& [key, count] : histogram) histogramJson[key] = count;
    object["mlProgramOperationTypeHistogram"] = histogramJson;
    object["isUpdatable"] = spec.isUpdatable ? "1" : "0";
    object["availability"] = availability(spec.specificationVersion);
    object["modelType"] = OrderedJson{{"name", "MLModelType_mlProgram"}};
    OrderedJson user = OrderedJson::object();
    // With no user-defined metadata an empty object is still written.
    if (spec.userDefined)
        for (const auto& [key, value] : *spec.userDefined) user[key] = value;
    object["userDefinedMetadata"] = user;
    object["inputSchema"] = schemaJson(main ? main->inputs : std::vector<FeatureSpec>{});
    object["stateSchema"] = schemaJson(main ? main->states : std::vector<FeatureSpec>{});
    object["generatedClassName"] = generatedClassName;
    object["method"] = "predict";
    // The default function name and the per-function schemas appear only for multi-function
    // models.
    if (spec.multiFunction) {
        object["defaultFunctionName"] = spec.defaultFunctionName;
        OrderedJson functions = OrderedJson::array();
        for (const auto& f : spec.functions) {
            OrderedJson entry;
            entry["name"] = f.name;
            entry["inputSchema"] = schemaJson(f.inputs);
            entry["outputSchema"] = schemaJson(f.outputs);
            entry["stateSchema"] = schemaJson(f.states);
            functions.push_back(entry);
        }
        object["functions"] = functions;
    }
    // Wrapped in a one-element array, the form parseMetadata unwraps. It is indented by two spaces
    // and ends with a newline.
    OrderedJson document = OrderedJson::array();
    document.push_back(object);
    return document.dump(2) + "\n";
}

// All integers are little-endian. The layout is a header of two 32-bit values and 20 zero bytes,
// then a 64-bit count (7, the length of the "generic" bytes after it), then the specification
// version, 24 zero bytes and the description's 64-bit length and bytes. It ends with a 32-bit
// trailer value and 12 zero bytes.
std::vector<std::uint8_t> makeCoreMLData(const std::vector<std::uint8_t>& descriptionBytes,
                                         std::int64_t specificationVersion) {
    std::vector<std::uint8_t> out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    u32(502);
    u32(5);
    out.resize(out.size() + 20, 0);
    u64(7);
    for (char c : std::string_view("generic")) out.push_back(static_cast<std::uint8_t>(c));
    // A negative version is stored as its two's-complement 64-bit pattern.
    u64(static_cast<std::uint64_t>(specificationVersion));
    out.resize(out.size() + 24, 0);
    u64(descriptionBytes.size());
    out.insert(out.end(), descriptionBytes.begin(), descriptionBytes.end());
    u32(502);
    out.resize(out.size() + 12, 0);
    return out;
}

}  // namespace coreml::bundle
