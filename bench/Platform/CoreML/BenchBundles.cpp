/*
 * Gives the executor benchmarks per-process scratch folders and seeded random constant tensors.
 * scratchDirectory keeps one folder per name in a static map guarded by a mutex; it empties and
 * creates the folder on the first request and removes it when the map is destroyed at exit.
 * randomTensor draws uniform values from a fixed seed and stores them as fp32 or as converted half
 * floats.
 */
#include "bench/Platform/CoreML/BenchBundles.hpp"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "Platform/CoreML/Compute/Half.hpp"

namespace coreml::bench {

namespace fs = std::filesystem;

fs::path scratchDirectory(const std::string& name) {
    struct Folder {
        fs::path path;
        // Clears any leftover at the same path before creating it. The destructor ignores removal
        // errors.
        explicit Folder(fs::path p) : path(std::move(p)) {
            fs::remove_all(path);
            fs::create_directories(path);
        }
        ~Folder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static std::mutex mutex;
    static std::map<std::string, Folder> folders;
    std::lock_guard guard(mutex);
    auto it = folders.find(name);
    // Only the first call for a name builds the path, "coreml-" + name + "-bench-" + pid, under
    // the temporary directory.
    if (it == folders.end())
        it = folders
                 .try_emplace(name,
                              fs::temp_directory_path() / ("coreml-" + name + "-bench-" + std::to_string(::getpid())))
                 .first;
    return it->second.path;
}

mil::Value randomTensor(mil::DataType type, std::vector<std::int64_t> shape, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    mil::Value value;
    std::int64_t count = 1;
    // The element count is the product of the dimensions, so an empty shape gives one element.
    for (auto d : shape) count *= d;
    // Any type other than fp16 is stored as fp32, at 2 or 4 bytes per element.
    const bool half = type == mil::DataType::fp16;
    value.type = mil::ValueType::makeTensor(half ? mil::DataType::fp16 : mil::DataType::fp32, std::move(shape));
    value.bytes.resize(static_cast<std::size_t>(count) * (half ? 2 : 4));
    for (std::int64_t i = 0; i < count; ++i) {
        const float v = uniform(random);
        if (half) {
            const std::uint16_t h = floatToHalf(v);
            std::memcpy(value.bytes.data() + i * 2, &h, 2);
        } else {
            std::memcpy(value.bytes.data() + i * 4, &v, 4);
        }
    }
    return value;
}

}  // namespace coreml::bench
