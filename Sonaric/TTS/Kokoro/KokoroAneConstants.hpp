#pragma once
// The fixed numbers and names of Kokoro synthesis: audio and model limits, special token ids, the
// default voice and voice list of each variant, the repository each variant downloads from, and
// the file names of the per-language grapheme-to-phoneme assets (remote names equal local names).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"

namespace sonaric::KokoroAneConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int maxInputTokens = 512;
// In Unicode scalars: the input ids less BOS and EOS.
inline constexpr int maxPhonemeLength = 510;
inline constexpr int maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
// One row per phoneme count 1...510, each of 256 floats.
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;

inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
inline constexpr std::string_view defaultVoiceSpanish = "ef_dora";
inline constexpr std::string_view defaultVoiceFrench = "ff_siwis";

inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pRemoteRepo = "Kestrow/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
inline constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
inline constexpr std::string_view japaneseCharCategoryFile = "char.bin";
inline constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
inline constexpr std::string_view japaneseWordListFile = "ja_words.txt";
inline constexpr std::array<std::string_view, 5> japaneseG2PFiles{
    japaneseSystemDictionaryFile, japaneseUnknownDictionaryFile, japaneseCharCategoryFile, japaneseConnectionMatrixFile,
    japaneseWordListFile};
inline constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
inline constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";

// The voice ids of each variant, in the published order.
std::span<const std::string_view> englishVoices() noexcept;   // 54 ids
std::span<const std::string_view> mandarinVoices() noexcept;  // 103 ids
std::span<const std::string_view> japaneseVoices() noexcept;  // 5 ids
std::span<const std::string_view> spanishVoices() noexcept;   // 3 ids
std::span<const std::string_view> frenchVoices() noexcept;    // 1 id

}  // namespace sonaric::KokoroAneConstants

namespace sonaric {

// The hub repository whose files the variant uses (English, Spanish and French share one).
Repo repo(KokoroAneVariant variant) noexcept;
// True where the voice packs lie under "voices/" in the variant's repository folder.
bool useVoicesSubdir(KokoroAneVariant variant) noexcept;
std::string_view defaultVoice(KokoroAneVariant variant) noexcept;
std::span<const std::string_view> knownVoices(KokoroAneVariant variant) noexcept;

// True when the text is not empty and holds anything but 0-9, a-z and "_" (a voice id that must
// never become part of a file name).
bool containsNonVoiceIdCharacters(std::string_view text) noexcept;

}  // namespace sonaric
