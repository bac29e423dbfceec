// Writes the two resource files of the LuxTTS English G2P converter from the CMU pronouncing dictionary
// in Festival's format (Debian's festlex-cmu) and the project's hand-written data:
//
//   luxtts-g2p-resources <cmudict .out> <copyright notice> <hand lexicon .tsv> <hand aux .json> <output dir>
//
// Written into <output dir>: luxtts_en_us_lexicon.tsv.zz (raw DEFLATE of the lexicon lines),
// luxtts_en_us_g2p_aux.json (phrases, homographs, flag sets, letters) and luxtts_en_us_g2p.COPYING (the
// dictionary's copyright notice, with the changes made to it). Each file is written under a temporary
// name and renamed, so an interrupted run leaves no half-written resource.
//
// Conversion of a Festival entry ("word" pos (((phones) stress) ...)):
// - phones become IPA symbols; "ah", "er", "iy" and "uw" read differently stressed and unstressed;
// - a /t/ between a vowel (or r) and an unstressed vowel is flapped (American "water", "city");
// - the stress mark stands directly before the stressed syllable's vowel. The source marks only
//   stressed and unstressed syllables: the last stressed syllable takes the primary mark and earlier
//   ones the secondary, except that two stressed syllables ending the word are read as a compound
//   ("aardvark"), primary first;
// - a word ending in a vowel and /t/ gets a "vowel" reading with the /t/ flapped, for a vowel-initial
//   next word ("get up");
// - a word listed as a noun (or adjective) and as a verb with different readings becomes a homograph
//   with "noun" and "verb" readings; its lexicon row takes the noun reading;
// - a word written in capitals (AWOL) keeps that key, is also listed in lower case, and joins the
//   "abbrev" list so that it is read as a word rather than spelled;
// - the single letters a to z become the "letters" table.
// Hand-written lexicon rows replace generated ones of the same word; hand-written homographs and
// letters replace generated ones; phrases and flag sets come from the hand-written file alone.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/luxtts-g2p-resources/RawDeflate.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Syllable {
    std::vector<std::string> phones;
    bool stressed = false;
};

struct Pronunciation {
    std::string pos;
    std::vector<Syllable> syllables;
};

const std::map<std::string_view, std::string_view> consonants = {
    {"b", "b"},  {"ch", "tʃ"}, {"d", "d"},  {"dh", "ð"}, {"f", "f"},  {"g", "ɡ"}, {"hh", "h"}, {"jh", "dʒ"},
    {"k", "k"},  {"l", "l"},   {"m", "m"},  {"n", "n"},  {"ng", "ŋ"}, {"p", "p"}, {"r", "ɹ"},  {"s", "s"},
    {"sh", "ʃ"}, {"t", "t"},   {"th", "θ"}, {"v", "v"},  {"w", "w"},  {"y", "j"}, {"z", "z"},  {"zh", "ʒ"}};

// Stressed and unstressed readings of each vowel phone.
const std::map<std::string_view, std::pair<std::string_view, std::string_view>> vowels = {
    {"aa", {"ɑː", "ɑː"}}, {"ae", {"æ", "æ"}},   {"ah", {"ʌ", "ə"}},   {"ao", {"ɔː", "ɔː"}},
    {"aw", {"aʊ", "aʊ"}}, {"ax", {"ə", "ə"}},   {"ay", {"aɪ", "aɪ"}}, {"eh", {"ɛ", "ɛ"}},
    {"er", {"ɜː", "ɚ"}},  {"ey", {"eɪ", "eɪ"}}, {"ih", {"ɪ", "ɪ"}},   {"iy", {"iː", "i"}},
    {"ow", {"oʊ", "oʊ"}}, {"oy", {"ɔɪ", "ɔɪ"}}, {"uh", {"ʊ", "ʊ"}},   {"uw", {"uː", "u"}}};

bool isVowelPhone(std::string_view phone) {
    return vowels.contains(phone);
}

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAtomically(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

// One line of the Festival lexicon: ("word" pos (((p p) 1) ((p) 0))). Returns nothing for lines that
// are not entries (the "MNCL" header).
std::optional<std::pair<std::string, Pronunciation>> parseEntry(std::string_view line, std::size_t lineNumber) {
    if (line.empty() || line.front() != '(') return std::nullopt;
    const auto malformed = [&] {
        fail("malformed lexicon line " + std::to_string(lineNumber) + ": " + std::string(line));
    };
    std::size_t i = 1;
    if (i >= line.size() || line[i] != '"') malformed();
    const std::size_t wordEnd = line.find('"', i + 1);
    if (wordEnd == std::string_view::npos) malformed();
    std::string word(line.substr(i + 1, wordEnd - i - 1));
    i = wordEnd + 1;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t posEnd = line.find(' ', i);
    if (posEnd == std::string_view::npos) malformed();
    Pronunciation pronunciation;
    pronunciation.pos = std::string(line.substr(i, posEnd - i));
    // The rest is a list of syllables; each is a list of phones followed by its stress digit.
    int depth = 1;  // inside the entry's own parenthesis
    Syllable current;
    std::string atom;
    const auto flushAtom = [&] {
        if (atom.empty()) return;
        if (depth == 4)
            current.phones.push_back(atom);
        else if (depth == 3)
            current.stressed = atom != "0";
        else
            malformed();
        atom.clear();
    };
    for (std::size_t k = posEnd; k < line.size(); ++k) {
        const char c = line[k];
        if (c == '(') {
            flushAtom();
            ++depth;
        } else if (c == ')') {
            flushAtom();
            if (depth == 3) {
                if (current.phones.empty()) malformed();
                pronunciation.syllables.push_back(std::move(current));
                current = {};
            }
            --depth;
            if (depth < 0) malformed();
        } else if (c == ' ') {
            flushAtom();
        } else {
            atom.push_back(c);
        }
    }
    if (depth != 0 || pronunciation.syllables.empty()) malformed();
    for (const auto& syllable : pronunciation.syllables)
        for (const auto& phone : syllable.phones)
            if (!isVowelPhone(phone) && !consonants.contains(phone))
                fail("unknown phone '" + phone + "' on lexicon line " + std::to_string(lineNumber));
    return std::make_pair(std::move(word), std::move(pronunciation));
}

std::string toIpa(const std::vector<Syllable>& syllables) {
    // Which stressed syllable carries the primary mark.
    std::vector<std::size_t> stressed;
    for (std::size_t s = 0; s < syllables.size(); ++s)
        if (syllables[s].stressed) stressed.push_back(s);
    std::optional<std::size_t> primary;
    if (!stressed.empty()) {
        primary = stressed.back();
        const std::size_t n = syllables.size();
        if (stressed.size() >= 2 && n >= 2 && stressed.back() == n - 1 && stressed[stressed.size() - 2] == n - 2)
            primary = n - 2;
    }
    // The phones in order, each with its syllable's stress.
    struct Phone {
        std::string_view name;
        std::size_t syllable;
    };
    std::vector<Phone> phones;
    for (std::size_t s = 0; s < syllables.size(); ++s)
        for (const auto& phone : syllables[s].phones) phones.push_back({phone, s});

    std::string out;
    for (std::size_t p = 0; p < phones.size(); ++p) {
        const Phone& phone = phones[p];
        const bool stressedSyllable = syllables[phone.syllable].stressed;
        if (const auto vowel = vowels.find(phone.name); vowel != vowels.end()) {
            if (stressedSyllable) out += phone.syllable == primary ? "ˈ" : "ˌ";
            out += stressedSyllable ? vowel->second.first : vowel->second.second;
            continue;
        }
        if (phone.name == "t" && p > 0 && p + 1 < phones.size()) {
            const std::string_view before = phones[p - 1].name;
            const Phone& after = phones[p + 1];
            const bool beforeVoiced = isVowelPhone(before) || before == "r";
            const bool afterUnstressed = isVowelPhone(after.name) && !syllables[after.syllable].stressed;
            // "button", "mountain": a /t/ before a final syllabic n is not flapped.
            const bool syllabicN = p + 3 == phones.size() && after.name == "ax" && phones[p + 2].name == "n";
            if (beforeVoiced && afterUnstressed && !syllabicN) {
                out += "ɾ";
                continue;
            }
        }
        out += consonants.at(phone.name);
    }
    return out;
}

// The reading before a vowel-initial word when the word ends in a vowel and /t/: the /t/ flapped.
std::optional<std::string> flappedBeforeVowel(const std::vector<Syllable>& syllables, const std::string& ipa) {
    const auto& last = syllables.back().phones;
    if (last.size() < 2 || last.back() != "t" || !isVowelPhone(last[last.size() - 2])) return std::nullopt;
    return ipa.substr(0, ipa.size() - 1) + "ɾ";
}

struct Row {
    std::vector<std::string> fields;  // mid, final, unstr, vowel, pause, start, rvar
};

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isAllCapitals(std::string_view word) {
    return word.size() >= 2 && std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isupper(c); });
}

std::vector<std::string> splitTabs(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// The copyright notice travels with the data, as its licence asks, with the changes made to it.
std::string copyingNotice(const std::string& sourceNotice) {
    return "The files luxtts_en_us_lexicon.tsv.zz and luxtts_en_us_g2p_aux.json are derived from the\n"
           "CMU pronouncing dictionary 0.4 as packaged for Festival (Debian package festlex-cmu,\n"
           "dicts/cmu/cmudict-0.4.out). They are modified: the Festival phones are rewritten as IPA\n"
           "symbols with stress marks before the stressed vowels and American flapping, words with noun\n"
           "and verb readings are listed as homographs, and readings of function words, contractions,\n"
           "phrases and word lists were added or replaced by the Sonaric project.\n"
           "\n"
           "The notice of the source follows.\n"
           "\n" +
           sourceNotice;
}

int run(const fs::path& dictionaryPath, const fs::path& noticePath, const fs::path& handLexiconPath,
        const fs::path& handAuxPath, const fs::path& outputDir) {
    // Festival lists a word once per part of speech, in file order.
    std::map<std::string, std::vector<Pronunciation>> words;
    {
        std::istringstream in(readFile(dictionaryPath));
        std::string line;
        std::size_t lineNumber = 0;
        while (std::getline(in, line)) {
            ++lineNumber;
            if (auto entry = parseEntry(line, lineNumber))
                words[std::move(entry->first)].push_back(std::move(entry->second));
        }
    }
    if (words.size() < 1000) fail("the dictionary " + dictionaryPath.string() + " holds too few words");

    std::map<std::string, Row> lexicon;
    Json homographs = Json::object();
    std::set<std::string> abbreviations;
    Json letters = Json::object();
    const auto reading = [&](const std::vector<Pronunciation>& list,
                             std::initializer_list<std::string_view> tags) -> const Pronunciation* {
        for (const std::string_view tag : tags)
            for (const auto& p : list)
                if (p.pos == tag) return &p;
        return nullptr;
    };
    for (const auto& [word, list] : words) {
        const Pronunciation* noun = reading(list, {"n", "j"});
        const Pronunciation* verb = reading(list, {"v", "vl", "v_p"});
        const Pronunciation* main = reading(list, {"nil"});
        if (main == nullptr) main = noun != nullptr ? noun : &list.front();
        if (noun != nullptr && verb != nullptr) {
            const std::string nounReading = toIpa(noun->syllables);
            const std::string verbReading = toIpa(verb->syllables);
            if (nounReading != verbReading) {
                homographs[lowercased(word)] = {{"noun", nounReading}, {"verb", verbReading}};
                main = noun;
            }
        }
        const std::string mid = toIpa(main->syllables);
        Row row{{mid}};
        if (auto flapped = flappedBeforeVowel(main->syllables, mid)) {
            row.fields.resize(4);
            row.fields[3] = *flapped;
        }
        const std::string& key = word;
        lexicon[key] = row;
        if (isAllCapitals(word)) abbreviations.insert(lowercased(word));
        // "Afrocentric" is found from "afrocentric" too, unless that spelling has an entry of its own.
        if (key != lowercased(key) && !words.contains(lowercased(key))) lexicon[lowercased(key)] = lexicon[key];
        if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) {
            const Pronunciation* letter = reading(list, {"nil", "n"});
            if (letter != nullptr) letters[lowercased(word)] = toIpa(letter->syllables);
        }
    }

    // Hand-written rows replace the generated ones; "#" starts a comment line.
    {
        std::istringstream in(readFile(handLexiconPath));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line.front() == '#') continue;
            std::vector<std::string> fields = splitTabs(line);
            if (fields.size() < 2 || fields[0].empty() || fields[1].empty())
                fail("malformed hand-written lexicon line: " + line);
            const std::string word = fields[0];
            fields.erase(fields.begin());
            lexicon[word] = Row{std::move(fields)};
        }
    }

    Json hand = Json::parse(readFile(handAuxPath));
    for (const char* member : {"phrases", "homographs", "flag_set", "letters"})
        if (!hand.contains(member) || !hand[member].is_object()) fail(std::string("hand-written aux lacks ") + member);
    for (const auto& [word, readings] : hand["homographs"].items()) homographs[word] = readings;
    for (const auto& [letter, value] : hand["letters"].items()) letters[letter] = value;
    for (char c = 'a'; c <= 'z'; ++c)
        if (!letters.contains(std::string(1, c))) fail(std::string("no reading for the letter ") + c);
    Json flagSet = hand["flag_set"];
    std::set<std::string> abbrev(abbreviations);
    if (flagSet.contains("abbrev"))
        for (const auto& word : flagSet["abbrev"]) abbrev.insert(word.get<std::string>());
    flagSet["abbrev"] = abbrev;

    Json aux = Json::object();
    aux["phrases"] = hand["phrases"];
    aux["homographs"] = homographs;
    aux["flag_set"] = flagSet;
    aux["letters"] = letters;

    std::string text;
    for (const auto& [word, row] : lexicon) {
        std::vector<std::string> fields = row.fields;
        while (fields.size() > 1 && fields.back().empty()) fields.pop_back();
        text += word;
        for (const auto& field : fields) {
            text += '\t';
            text += field;
        }
        text += '\n';
    }

    fs::create_directories(outputDir);
    writeAtomically(outputDir / "luxtts_en_us_lexicon.tsv.zz", sonaric::luxtts_resources::deflateRaw(text));
    writeAtomically(outputDir / "luxtts_en_us_g2p_aux.json", aux.dump(1) + "\n");
    writeAtomically(outputDir / "luxtts_en_us_g2p.COPYING", copyingNotice(readFile(noticePath)));
    std::cout << "luxtts-g2p-resources: " << lexicon.size() << " lexicon entries, " << homographs.size()
              << " homographs, " << aux["phrases"].size() << " phrases written to " << outputDir.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: luxtts-g2p-resources <cmudict .out> <copyright notice> <hand lexicon .tsv> "
                     "<hand aux .json> <output dir>\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3], argv[4], argv[5]);
    } catch (const std::exception& e) {
        std::cerr << "luxtts-g2p-resources: " << e.what() << "\n";
        return 1;
    }
}
