// libFuzzer target for the safetensors reader (the Chatterbox tables and voices): any bytes, read as
// a file, give either a clean error or an index whose every tensor lies inside the payload and reads
// out (or is refused) in each of the reader's forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "Sonaric/TTS/Chatterbox/SafetensorsFile.hpp"
#include "tests/Support/Fuzz/FuzzInput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sonaric::fuzzing::refusingCleanly;
    const auto path = sonaric::fuzzing::writeInputFile("input.safetensors", std::span(data, size));
    refusingCleanly([&] {
        const sonaric::SafetensorsFile file(path);
        const auto payload = static_cast<std::int64_t>(file.data().size()) - file.dataStart();
        for (const auto& item : file.entries()) {
            const std::string& name = item.first;
            const auto& entry = item.second;
            if (entry.begin < 0 || entry.begin > entry.end || entry.end > payload) std::abort();
            refusingCleanly([&] { (void)file.floatTensor(name); });
            refusingCleanly([&] { (void)file.int32Tensor(name); });
            refusingCleanly([&] {
                const auto table = file.table(name);
                if (table.rows > 0) (void)table.row(table.rows - 1);
                (void)table.row(table.rows);
            });
        }
        refusingCleanly([&] { (void)file.entry("absent"); });
    });
    return 0;
}
