/*
 * Decides whether a word-final 儿 is read as erhua and folds such suffixes into the syllable before
 * them. isSuffix turns 兒 into 儿 and checks the word, together with up to two preceding characters
 * when the 儿 stands alone, against two fixed lists. The "always" list is tried first, then the
 * "never" list on the whole text and on its last two and three characters; anything else counts as
 * erhua. merge acts only on syllables whose isErhuaSuffix flag a caller has already set.
 */
#include "Sonaric/TTS/G2P/Mandarin/MandarinErhua.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace sonaric::MandarinErhua {

namespace {

constexpr std::string_view kEr = "儿";
constexpr std::string_view kTraditionalEr = "兒";

// Words that are always erhua; these are checked before the never list, so they win over it.
const std::unordered_set<std::string_view>& alwaysErhua() {
    static const std::unordered_set<std::string_view> words{"小院儿", "胡同儿",   "范儿",   "老汉儿",
                                                            "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

// Words whose 儿 is a full syllable. They are compared against the whole judged text and its last
// two and three characters, so "小女儿" is caught by "女儿".
const std::unordered_set<std::string_view>& neverErhua() {
    static const std::unordered_set<std::string_view> words{
        "虐儿",   "为儿",   "护儿",   "瞒儿", "救儿", "替儿", "有儿",   "一儿",   "我儿",   "俺儿",   "妻儿",
        "拐儿",   "聋儿",   "乞儿",   "患儿", "幼儿", "孤儿", "婴儿",   "婴幼儿", "连体儿", "脑瘫儿", "流浪儿",
        "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿",   "侄儿",   "孙儿",   "侄孙儿",
        "女儿",   "男儿",   "红孩儿", "花儿", "虫儿", "马儿", "鸟儿",   "猪儿",   "猫儿",   "狗儿",   "少儿"};
    return words;
}

// The text of the last `count` characters of `characters` (all of them when there are fewer).
std::string suffixText(const std::vector<std::string>& characters, std::size_t count) {
    std::string text;
    // Starts at size minus min(count, size): with five characters and count 2 it starts at index
    // 3, and with count 9 at index 0.
    for (std::size_t k = characters.size() - std::min(count, characters.size()); k < characters.size(); ++k)
        text += characters[k];
    return text;
}

}  // namespace

bool isSuffix(const std::vector<std::string_view>& word, const std::vector<std::string_view>& preceding) {
    if (word.empty() || (word.back() != kEr && word.back() != kTraditionalEr)) return false;
    std::vector<std::string> judged;
    // A lone 儿 is judged with the last two preceding characters. With preceding 小,猫 the text is
    // "小猫儿"; that is not in either list, but its last two characters "猫儿" are in the never list,
    // so the result is false.
    if (word.size() == 1) {
        // A lone 儿 with nothing before it has no syllable to join, so it stays a syllable of its
        // own.
        if (preceding.empty()) return false;
        judged.assign(preceding.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, preceding.size())),
                      preceding.end());
    }
    judged.insert(judged.end(), word.begin(), word.end());
    // Traditional 兒 becomes 儿 so that the simplified lists match both forms.
    for (std::string& character : judged)
        if (character == kTraditionalEr) character = kEr;
    const std::string text = suffixText(judged, judged.size());
    if (alwaysErhua().contains(text)) return true;
    const auto& never = neverErhua();
    if (never.contains(text) || never.contains(suffixText(judged, 2)) || never.contains(suffixText(judged, 3)))
        return false;
    // Neither list matched, so a final 儿 defaults to erhua.
    return true;
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    // Removed syllables are only marked during the walk and dropped at the end, so that a long
    // stretch of erhua costs linear time; the walk only looks below the removed index.
    std::vector<bool> removed(syllables.size(), false);
    bool anyRemoved = false;
    // Walks backwards. After a merge it skips the absorbing syllable, which cannot be a suffix
    // itself because its base is not "er". For example, bases [hua, er*] give hua.erhua = true,
    // and only [hua] remains.
    for (std::ptrdiff_t current = static_cast<std::ptrdiff_t>(syllables.size()) - 1; current >= 1;) {
        const auto& suffix = syllables[static_cast<std::size_t>(current)];
        auto& previous = syllables[static_cast<std::size_t>(current - 1)];
        // The "er" must be flagged as a suffix, and the syllable before it must have a non-empty
        // base other than "er", so "er er" never collapses.
        if (suffix.base == "er" && suffix.isErhuaSuffix && !previous.base.empty() && previous.base != "er") {
            previous.erhua = true;
            removed[static_cast<std::size_t>(current)] = true;
            anyRemoved = true;
            current -= 2;
        } else {
            current -= 1;
        }
    }
    if (!anyRemoved) return;
    // Compacts the kept syllables in place, keeping their order; each one moves at most once.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < syllables.size(); ++k) {
        if (removed[k]) continue;
        if (kept != k) syllables[kept] = std::move(syllables[k]);
        ++kept;
    }
    syllables.resize(kept);
}

}  // namespace sonaric::MandarinErhua
