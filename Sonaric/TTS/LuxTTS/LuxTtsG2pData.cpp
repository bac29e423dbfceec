// Loading the G2P converter's two resource files: the raw-DEFLATE lexicon and the JSON tables.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/Resources.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"

namespace sonaric {

namespace {

// Hostile files must not make us allocate without bound: the real lexicon is a few megabytes.
constexpr std::size_t maximumCompressedSize = std::size_t{64} << 20;
constexpr std::size_t maximumLexiconSize = std::size_t{256} << 20;
constexpr std::size_t maximumAuxSize = std::size_t{64} << 20;

std::string inflateRaw(std::string_view compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + std::string(zError(Z_MEM_ERROR)));
    // Inflate straight into the result, growing it geometrically: no copy through a side buffer.
    std::string out(std::min(std::max<std::size_t>(compressed.size() * 4, 1 << 16), maximumLexiconSize), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::size_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (produced == out.size()) {
            if (out.size() >= maximumLexiconSize) {
                inflateEnd(&stream);
                throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: decompressed size exceeds " +
                                                   std::to_string(maximumLexiconSize) + " bytes");
            }
            out.resize(std::min(out.size() * 2, maximumLexiconSize));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) {
            // A truncated stream stops with Z_BUF_ERROR and no message of its own.
            const std::string message = stream.msg != nullptr   ? stream.msg
                                        : status == Z_BUF_ERROR ? "unexpected end of stream"
                                                                : zError(status);
            inflateEnd(&stream);
            throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + message);
        }
    }
    out.resize(produced);
    inflateEnd(&stream);
    return out;
}

std::optional<std::string> presentField(std::string_view field) {
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

[[noreturn]] void malformedAux() {
    throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON");
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

LuxTtsG2p LuxTtsG2p::init() {
    // Without any resource folder the framework's bundle itself is missing, which the platform reports
    // in its own words rather than as missing G2P files.
    try {
        (void)platform::Resources::directory();
    } catch (const platform::Error&) {
        throw Error("unable to find bundle named Sonaric_Sonaric");
    }
    const auto lexicon = platform::Resources::find(lexiconResource);
    const auto aux = platform::Resources::find(auxResource);
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    return load(*lexicon, *aux);
}

LuxTtsG2p LuxTtsG2p::load(const std::filesystem::path& lexicon, const std::filesystem::path& aux) {
    const std::string compressed = platform::FileIO::readRegularFile(lexicon, maximumCompressedSize);
    const std::string auxBytes = platform::FileIO::readRegularFile(aux, maximumAuxSize);
    return fromData(compressed, auxBytes);
}

LuxTtsG2p LuxTtsG2p::fromData(std::string_view compressedLexicon, std::string_view auxJSON) {
    LuxTtsG2p g2p;
    const std::string text = inflateRaw(compressedLexicon);
    if (!platform::Unicode::isValidUTF8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");

    g2p.entries_.reserve(140000);
    std::size_t lineStart = 0;
    std::string_view fields[8];
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        std::size_t count = 0;
        std::size_t position = 0;
        while (count < 8) {
            const std::size_t tab = line.find('\t', position);
            fields[count++] =
                line.substr(position, tab == std::string_view::npos ? std::string_view::npos : tab - position);
            if (tab == std::string_view::npos) break;
            position = tab + 1;
        }
        if (count < 2) continue;
        Row row;
        row.mid = std::string(fields[1]);
        const auto field = [&](std::size_t index) {
            return index < count ? presentField(fields[index]) : std::nullopt;
        };
        row.final = field(2);
        row.unstr = field(3);
        row.vowel = field(4);
        row.pause = field(5);
        row.start = field(6);
        row.rvar = field(7);
        g2p.entries_.insert_or_assign(std::string(fields[0]), std::move(row));
    }

    const nlohmann::json aux = platform::JSON::parse(auxJSON);
    if (!aux.is_object()) malformedAux();
    for (const char* member : {"phrases", "homographs", "flag_set", "letters"})
        if (!aux.contains(member) || !aux[member].is_object()) malformedAux();
    for (const auto& [key, value] : aux["phrases"].items())
        if (!value.is_object()) malformedAux();
    for (const auto& [word, readings] : aux["homographs"].items()) {
        if (!readings.is_object()) malformedAux();
        for (const auto& [contextKey, reading] : readings.items())
            if (!reading.is_string()) malformedAux();
    }
    for (const auto& [name, list] : aux["flag_set"].items()) {
        if (!list.is_array()) malformedAux();
        for (const auto& word : list)
            if (!word.is_string()) malformedAux();
    }
    for (const auto& [letter, reading] : aux["letters"].items())
        if (!reading.is_string()) malformedAux();

    for (const auto& [key, value] : aux["phrases"].items()) {
        PhraseEntry entry;
        entry.mid = stringMember(value, "mid");
        entry.midcap = stringMember(value, "midcap");
        entry.final = stringMember(value, "final");
        entry.vowel = stringMember(value, "vowel");
        entry.start = stringMember(value, "start");
        entry.startcap = stringMember(value, "startcap");
        entry.rvar = stringMember(value, "r");
        if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array())
            entry.atEndOnly = std::any_of(flags->begin(), flags->end(), [](const nlohmann::json& flag) {
                return flag.is_string() && flag.get<std::string>() == "$atend";
            });
        std::size_t words = 0;
        for (const std::string_view piece : platform::Unicode::components(key, " ")) {
            if (piece.empty()) continue;
            entry.flagWords.emplace_back(piece);
            ++words;
        }
        g2p.maxPhraseLength_ = std::max(g2p.maxPhraseLength_, words);
        g2p.phrases_.insert_or_assign(key, std::move(entry));
    }
    for (const auto& [word, readings] : aux["homographs"].items()) {
        auto& table = g2p.homographs_[word];
        for (const auto& [contextKey, reading] : readings.items()) table[contextKey] = reading.get<std::string>();
    }
    const nlohmann::json& flagSet = aux["flag_set"];
    const auto fill = [&flagSet](std::unordered_set<std::string>& set, const char* name) {
        if (const auto list = flagSet.find(name); list != flagSet.end())
            for (const auto& word : *list) set.insert(word.get<std::string>());
    };
    fill(g2p.verbf_, "verbf");
    fill(g2p.verbsf_, "verbsf");
    fill(g2p.nounf_, "nounf");
    fill(g2p.pastf_, "pastf");
    fill(g2p.verbextend_, "verbextend");
    fill(g2p.pauseWords_, "pause");
    fill(g2p.pauseWords_, "brk");
    fill(g2p.allcapsWords_, "allcaps");
    fill(g2p.allcapsWords_, "abbrev");
    for (const auto& [letter, reading] : aux["letters"].items()) g2p.letters_[letter] = reading.get<std::string>();
    return g2p;
}

}  // namespace sonaric
