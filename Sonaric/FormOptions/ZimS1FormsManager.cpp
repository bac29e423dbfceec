/*
 * Turns a context and 2 to 32 options into the three Int32 arrays the classifier expects, runs one
 * prediction, and checks and reduces its two Float32 outputs into a result. The constructor checks
 * the model's interface once through checkInterface, so score can rely on the input names and
 * shapes. Score then runs encode, the prediction, slotValues for each output and applyOutputRules,
 * and copies the truncation facts from the encoding. The shape constants below are shared by the
 * interface check, the encoder and the output reader, so a limit changed in the header changes all
 * three together.
 */
#include "Sonaric/FormOptions/ZimS1FormsManager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <span>
#include <string>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t slots = ZimS1FormsManager::maximumOptions;

// The expected shapes are [1, 224], [1, 32, 96] and [1, 32]; model shapes are compared to these
// exactly, so a model of any other size is refused.
const Shape contextShape{1, ZimS1FormsManager::contextByteLimit};
const Shape optionShape{1, slots, ZimS1FormsManager::optionByteLimit};
const Shape slotShape{1, slots};

// A feature fits only when it is a multi-array that has a constraint and both its element type and
// its full shape match; a feature without a constraint fails.
bool fits(const coreml::MLFeatureDescription& feature, MLMultiArrayDataType dataType, const Shape& shape) {
    return feature.type == coreml::MLFeatureType::multiArray && feature.multiArrayConstraint &&
           feature.multiArrayConstraint->dataType == dataType && feature.multiArrayConstraint->shape == shape;
}

void checkInterface(const coreml::MLModelDescription& description) {
    const auto& inputs = description.inputDescriptionsByName();
    static const std::array<std::pair<const char*, const Shape*>, 3> expected{
        {{"context_ids", &contextShape}, {"option_ids", &optionShape}, {"option_mask", &slotShape}}};
    // Names are checked as a set first: the count must be three and each expected name must be
    // present. An extra or renamed input therefore fails here, and the find in the shape loop
    // below cannot return end.
    if (inputs.size() != expected.size() ||
        !std::all_of(expected.begin(), expected.end(), [&](const auto& input) { return inputs.contains(input.first); }))
        throw ZimS1FormsError::invalidModel("Unexpected input names");
    for (const auto& [name, shape] : expected)
        if (!fits(inputs.find(name)->second, MLMultiArrayDataType::Int32, *shape))
            throw ZimS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
    const auto& outputs = description.outputDescriptionsByName();
    // Outputs are only looked up by name, so a model may declare further outputs; each of these
    // two must be Float32 [1, 32].
    for (const char* name : {"logits", "probabilities"}) {
        const auto output = outputs.find(name);
        if (output == outputs.end() || !fits(output->second, MLMultiArrayDataType::Float32, slotShape))
            throw ZimS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
    }
}

// The UTF-8 bytes of the first `limit` + 1 characters (extended grapheme clusters), shifted by one into
// `tokens`, cut at `limit` bytes even inside a character. Taking one character more than bytes lets a
// text of exactly `limit` single-byte characters pass uncut. True when bytes were cut.
bool encodeBytes(std::string_view text, std::int64_t limit, std::int32_t* tokens) {
    // With limit 96, a text of 100 ASCII characters gives a 97-byte head, 96 bytes used and true;
    // a text of exactly 96 gives a 96-byte head and false.
    const std::string_view head = platform::Unicode::prefix(text, static_cast<std::size_t>(limit) + 1);
    const std::size_t used = std::min(head.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < used; ++i)
        tokens[i] = static_cast<std::int32_t>(static_cast<unsigned char>(head[i])) + 1;
    return head.size() > static_cast<std::size_t>(limit);
}

struct Encoding {
    std::shared_ptr<coreml::MLMultiArray> contextIds =
        std::make_shared<coreml::MLMultiArray>(contextShape, MLMultiArrayDataType::Int32);
    std::shared_ptr<coreml::MLMultiArray> optionIds =
        std::make_shared<coreml::MLMultiArray>(optionShape, MLMultiArrayDataType::Int32);
    std::shared_ptr<coreml::MLMultiArray> optionMask =
        std::make_shared<coreml::MLMultiArray>(slotShape, MLMultiArrayDataType::Int32);
    bool contextWasTruncated = false;
    std::vector<std::int64_t> truncatedOptionIndices;
};

Encoding encode(std::string_view context, const std::vector<std::string>& options) {
    if (context.empty()) throw ZimS1FormsError::emptyContext();
    const auto count = static_cast<std::int64_t>(options.size());
    // A count of 1 or 33 throws here before any array is allocated. An empty option is found only
    // inside the loop, so earlier options are encoded first, but the encoding is discarded by the
    // throw.
    if (count < 2 || count > slots) throw ZimS1FormsError::invalidOptionCount(count);
    // New arrays are contiguous and zero-filled: every slot without a byte or an option stays 0.
    Encoding encoding;
    encoding.contextWasTruncated = encodeBytes(context, ZimS1FormsManager::contextByteLimit,
                                               static_cast<std::int32_t*>(encoding.contextIds->dataPointer()));
    auto* optionTokens = static_cast<std::int32_t*>(encoding.optionIds->dataPointer());
    auto* mask = static_cast<std::int32_t*>(encoding.optionMask->dataPointer());
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string& option = options[static_cast<std::size_t>(i)];
        // Whitespace is content; only a text without bytes is empty.
        if (option.empty()) throw ZimS1FormsError::emptyOption(i);
        // Option i starts at i * 96 in the flattened [1, 32, 96] array; option 2, for example,
        // fills elements 192 to 287.
        if (encodeBytes(option, ZimS1FormsManager::optionByteLimit,
                        optionTokens + i * ZimS1FormsManager::optionByteLimit))
            encoding.truncatedOptionIndices.push_back(i);
        // Slots from count to 31 keep mask 0, which is how padded options are told apart.
        mask[i] = 1;
    }
    return encoding;
}

// The 32 values of a Float32 [1, 32] output, in index order.
std::vector<float> slotValues(const coreml::MLDictionaryFeatureProvider& outputs, const std::string& name) {
    const auto array = outputs.multiArray(name);
    // The returned array is checked again because the interface check covers only what the model
    // declares, not what one prediction returns.
    if (!array || array->dataType() != MLMultiArrayDataType::Float32 || array->shape() != slotShape)
        throw ZimS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    std::vector<float> values(static_cast<std::size_t>(slots));
    for (std::int64_t i = 0; i < slots; ++i) values[static_cast<std::size_t>(i)] = array->get(i).floatValue();
    return values;
}

void applyOutputRules(std::int64_t n, const std::vector<float>& logits, const std::vector<float>& probabilities,
                      ZimS1FormsResult& result) {
    // These guards are repeated so the function keeps its own preconditions whatever its caller
    // passes.
    if (n < 2 || n > slots || logits.size() != static_cast<std::size_t>(slots) ||
        probabilities.size() != static_cast<std::size_t>(slots))
        throw ZimS1FormsError::invalidOutput("Unexpected output size");
    const auto finite = [](float value) { return std::isfinite(value); };
    if (!std::all_of(logits.begin(), logits.end(), finite) ||
        !std::all_of(probabilities.begin(), probabilities.end(), finite))
        throw ZimS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    // NaN fails the finiteness check above before it reaches this range check, so it is reported
    // as nonfinite.
    if (!std::all_of(probabilities.begin(), probabilities.end(), [](float p) { return p >= 0.0f && p <= 1.0f; }))
        throw ZimS1FormsError::invalidOutput("Probabilities must be between zero and one");
    // -0 == 0, so a negative zero counts as no mass.
    if (!std::all_of(probabilities.begin() + n, probabilities.end(), [](float p) { return p == 0.0f; }))
        throw ZimS1FormsError::invalidOutput("Padded options received probability mass");

    const auto live = std::span<const float>(logits).first(static_cast<std::size_t>(n));
    if (live.empty()) throw ZimS1FormsError::invalidOutput("No live logits");
    // Subtracting the maximum keeps every exponential at most 1, and the largest is exactly 1, so
    // the sum is at least 1 and cannot overflow or be zero. For logits 2 and 1: exp(0) = 1,
    // exp(-1) ≈ 0.368, sum ≈ 1.368, probabilities ≈ 0.731 and 0.269.
    const float maximum = *std::max_element(live.begin(), live.end());
    std::vector<double> exponentials;
    exponentials.reserve(live.size());
    double sum = 0.0;
    for (const float logit : live) {
        exponentials.push_back(std::exp(static_cast<double>(logit) - static_cast<double>(maximum)));
        sum += exponentials.back();
    }
    result.probabilities.clear();
    for (const double e : exponentials) result.probabilities.push_back(static_cast<float>(e / sum));
    // Ties go to the lowest index: a later value must be strictly greater.
    std::size_t best = 0;
    // The choice comes from the recomputed probabilities, never from the model's "probabilities"
    // output.
    for (std::size_t i = 1; i < result.probabilities.size(); ++i)
        if (result.probabilities[i] > result.probabilities[best]) best = i;
    result.selectedIndex = static_cast<std::int64_t>(best);
    result.rawProbabilities.assign(probabilities.begin(), probabilities.begin() + n);
    result.logits.assign(live.begin(), live.end());
}

}  // namespace

ZimS1FormsManager::ZimS1FormsManager(std::shared_ptr<coreml::MLModel> model) : model_(std::move(model)) {
    // A null model is refused before its description is read.
    if (!model_) throw ZimS1FormsError::invalidModel("Unexpected input names");
    checkInterface(model_->modelDescription());
}

ZimS1FormsResult ZimS1FormsManager::score(std::string_view context, const std::vector<std::string>& options) {
    // Cancellation is checked once, before the lock is taken; a call cancelled while waiting for
    // the lock still runs.
    platform::Task<>::checkCancellation();
    std::lock_guard lock(mutex_);
    Encoding encoding = encode(context, options);
    const coreml::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"context_ids", encoding.contextIds},
                                                                     {"option_ids", encoding.optionIds},
                                                                     {"option_mask", encoding.optionMask}});
    const auto outputs = model_->prediction(inputs);
    const auto logits = slotValues(*outputs, "logits");
    const auto probabilities = slotValues(*outputs, "probabilities");

    ZimS1FormsResult result;
    // The option count is passed again so that only the first n of the 32 output values reach the
    // result.
    applyOutputRules(static_cast<std::int64_t>(options.size()), logits, probabilities, result);
    // selectedIndex is below options.size(), since applyOutputRules picks it from exactly n
    // probabilities.
    result.selectedOption = options[static_cast<std::size_t>(result.selectedIndex)];
    result.contextWasTruncated = encoding.contextWasTruncated;
    result.truncatedOptionIndices = std::move(encoding.truncatedOptionIndices);
    return result;
}

}  // namespace sonaric
