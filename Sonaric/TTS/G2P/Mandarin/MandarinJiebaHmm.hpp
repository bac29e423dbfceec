#pragma once
// Word segmentation of a run of Chinese characters with a four-state hidden Markov model (begin,
// middle, end, single) decoded by Viterbi, with tables read from "jieba_hmm_start.bin",
// "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/Error.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinText.hpp"

namespace sonaric {

enum class JiebaHmmState : std::uint8_t { begin = 0, middle = 1, end = 2, single = 3 };

inline constexpr std::array<JiebaHmmState, 4> jiebaHmmStateAllCases{JiebaHmmState::begin, JiebaHmmState::middle,
                                                                    JiebaHmmState::end, JiebaHmmState::single};
constexpr int rawValue(JiebaHmmState state) noexcept {
    return static_cast<int>(state);
}
// nullopt for a raw value outside 0...3.
std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(std::int64_t raw) noexcept;

class MandarinJiebaHmmTables {
public:
    using Vector = std::array<double, 4>;
    using EmitMap = std::unordered_map<std::string, Vector, MandarinText::StringHash, std::equal_to<>>;

    // The emission log probability of all four states for a character absent from `emit`.
    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public ErrorEnumeration<LoadError> {
    public:
        enum class Case { truncated, wrongSize };
        // "Jieba HMM table <name> is truncated"
        static LoadError truncated(std::string name);
        // "Jieba HMM table <name> has size <actual> bytes, expected <expected>"
        static LoadError wrongSize(std::string name, std::int64_t expected, std::int64_t actual);

        Case errorCase() const noexcept { return case_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }
        std::string describing() const override;
        // What equality compares besides the case.
        std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
            return {name_, expected_, actual_};
        }

    private:
        LoadError(Case c, std::string description, std::string name, std::int64_t expected, std::int64_t actual);
        Case case_;
        std::string name_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    // Start values and emission vectors per state, transitions by row (from) and column (to), all in
    // state order. Any other size (3 start values, a row or an emission list of 5, an empty emission
    // key) is refused with std::invalid_argument. Emission keys are kept in NFC.
    MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                           const std::unordered_map<std::string, std::vector<double>>& emit);
    // Parses the three file contents; the first fault throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

    // Reads the three files from `directory` in the order start, trans, emit; a read failure
    // (PlatformError) passes on unchanged before the later files are read.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    const Vector& start() const noexcept { return start_; }
    const std::array<Vector, 4>& trans() const noexcept { return trans_; }
    const EmitMap& emit() const noexcept { return emit_; }

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three file contents, values as single-precision floats, emission records in ascending
    // order of their key's first code point.
    Encoded encoded() const;

private:
    Vector start_{};
    std::array<Vector, 4> trans_{};
    EmitMap emit_;
};

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

    // The words of `text` in order (split between characters, i.e. grapheme clusters); joined they
    // give the text back. Linear in the length of the text; never fails.
    std::vector<std::string> segment(std::string_view text) const;

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace sonaric
