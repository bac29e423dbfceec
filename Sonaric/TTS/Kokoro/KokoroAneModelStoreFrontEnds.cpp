// The store's language front ends: built from the downloaded assets on first request and cached.
// The lock guards the cached fields only; downloads, file reads and model loads run outside it.

#include <exception>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/FrontEnd/MultilingualG2PModel.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/KokoroAneLexicon.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace K = KokoroAneConstants;

namespace {

constexpr std::int64_t g2pwMaxLength = 512;
constexpr std::chrono::seconds spanishLexiconBackOff{300};

}  // namespace

// Takes no lock itself, yet it resets the fields the other methods read under mutex_, so the
// caller must hold that lock. It drops every cached front end and the Spanish back-off, so the
// next request for each rebuilds it from disk.
void KokoroAneModelStore::clearFrontEndsLocked() {
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
}

// Replaces the time source that spanishLexicon() reads for its back-off; an empty clock_ falls
// back to std::chrono::system_clock::now().
void KokoroAneModelStore::setClockForTesting(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// The pipeline call reads lexicon before the member takes it by move, so the move must stay last.
void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // Swapped into the cached pipeline too, so the next phonemization uses it without a rebuild.
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    mandarinCustomLexicon_ = std::move(lexicon);
}

// Returns a copy taken under the lock, so a concurrent setMandarinCustomLexicon() is never seen
// half written.
MandarinCustomLexicon KokoroAneModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

// Returns a copy of the cached pipeline. The cache is checked under the lock, the build runs
// unlocked, and the result is committed under the lock. Two first calls can both pass the check
// and both build; the later commit replaces the earlier one.
MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return *mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin)
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        // Unlike japaneseFrontend(), there is no fallback folder here: repoDirectory_ must have
        // been set by a model load.
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repo = *repoDirectory_;
    }
    // The pinyin tables are required. A failed download or parse propagates, nothing is cached,
    // and the next call tries again.
    const fs::path assets = KokoroAneResourceDownloader::ensureMandarinG2P(repo);
    auto dict = std::make_shared<const MandarinPinyinDict>(
        MandarinPinyinDict::load(assets / K::g2pPinyinSingleFile, assets / K::g2pPinyinPhrasesFile));

    std::shared_ptr<const MandarinJiebaHmm> hmm;
    // Jieba is optional: the downloader returns nullopt on failure, and a parse failure here
    // leaves hmm null, so the pipeline is built without HMM segmentation.
    if (const auto hmmDirectory = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repo)) {
        try {
            hmm = std::make_shared<const MandarinJiebaHmm>(MandarinJiebaHmmTables::load(*hmmDirectory));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(hmm->tables().emit().size()) + ")");
        } catch (const std::exception&) {
            logger_.warning("Jieba HMM tables failed to parse (" +
                            platform::localizedDescription(std::current_exception()) + "); HMM segmentation disabled.");
        }
    }

    std::shared_ptr<const MandarinG2pwModel> g2pw;
    if (const auto g2pwDirectory = KokoroAneResourceDownloader::ensureMandarinG2pw(repo)) {
        // The tokenizer, the polyphone catalogue and the Core ML model must all load. If any of
        // the three throws, all are discarded, g2pw stays null and the pipeline runs dict-only.
        try {
            auto tokenizer = MandarinBertTokenizer::load(*g2pwDirectory / K::g2pwVocabFile);
            auto catalog = MandarinPolyphoneCatalog::load(*g2pwDirectory / K::g2pwPolyphonicCharsFile);
            coreml::MLModelConfiguration configuration;
            configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
            auto model = coreml::MLModel::load(*g2pwDirectory / K::g2pwModelBundle, configuration);
            g2pw = std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                             g2pwMaxLength);
        } catch (const std::exception&) {
            logger_.info("g2pW load failed (" + platform::localizedDescription(std::current_exception()) +
                         ") \u2014 Mandarin G2P will run dict-only");
        }
    }

    // Read before the std::move below, which leaves dict, hmm and g2pw empty.
    const auto phraseCount = dict->phrases().size();
    const auto singleCount = dict->singles().size();
    const bool withHmm = hmm != nullptr;
    const bool withG2pw = g2pw != nullptr;
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), std::move(g2pw));
    // The lambda confines the lock to the commit, so the log line after it runs unlocked.
    MandarinG2P result = [&] {
        std::lock_guard lock(mutex_);
        // The lexicon as it is now: a setMandarinCustomLexicon() during the build is not lost.
        pipeline->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
        return *pipeline;
    }();
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) +
                 ", singles=" + std::to_string(singleCount) + ", jieba=" + (withHmm ? "true" : "false") +
                 ", g2pw=" + (withG2pw ? "on" : "off") + ")");
    return result;
}

// Returns the cached object itself, not a copy. Unlike the Mandarin pipeline, it can be built
// before any model load, from a folder derived from the variant.
std::shared_ptr<JapaneseG2P> KokoroAneModelStore::japaneseFrontend() {
    std::optional<fs::path> repo;
    {
        std::lock_guard lock(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        if (variant_ != KokoroAneVariant::japanese)
            throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
        repo = repoDirectory_;
    }
    // Before any load: the variant's folder below the models directory.
    if (!repo) repo = KokoroAneResourceDownloader::repositoryDirectory(variant_, directory_);
    const fs::path assets = KokoroAneResourceDownloader::ensureJapaneseG2P(*repo);
    std::shared_ptr<JapaneseG2P> frontEnd = JapaneseG2P::load(assets);
    {
        std::lock_guard lock(mutex_);
        japaneseG2P_ = frontEnd;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return frontEnd;
}

// The French lexicon comes from the shared cache file, not from the variant's repo. Concurrent
// first calls may each build a front end, and the last commit is the one cached.
std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchFrontend() {
    {
        std::lock_guard lock(mutex_);
        if (frenchG2P_) return frenchG2P_;
        if (variant_ != KokoroAneVariant::french)
            throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    }
    const fs::path file = KokoroAneResourceDownloader::ensureLexiconCache(K::frenchLexiconCacheFile);
    auto lexicon = KokoroAneLexicon::load(file);
    const auto entries = lexicon.lower.size();
    // The lambda downloads nothing at build time. Each call makes sure the multilingual assets
    // exist, asks the shared model for French tokens and joins them with no separator, so
    // {"a","b"} gives "ab". When the model returns no tokens, the lambda returns nullopt.
    auto frontEnd = std::make_shared<FrenchG2P>(std::move(lexicon), [](const std::string& word) {
        // No directory is passed here, so the store's directory_ plays no part in where these
        // assets go.
        KokoroAneResourceDownloader::ensureMultilingualG2PAssets();
        auto tokens = MultilingualG2PModel::shared().phonemize(word, MultilingualG2PLanguage::french);
        if (!tokens) return std::optional<std::string>();
        std::string joined;
        for (const auto& token : *tokens) joined += token;
        return std::optional<std::string>(std::move(joined));
    });
    {
        std::lock_guard lock(mutex_);
        frenchG2P_ = frontEnd;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return frontEnd;
}

// Works for a store of any variant. A failed load returns an empty lexicon instead of throwing;
// only cancellation propagates. A success stays cached until the front ends are cleared.
std::shared_ptr<const KokoroAneLexicon> KokoroAneModelStore::spanishLexicon() {
    // Each fallback is a fresh empty lexicon and is never cached, so a later successful load is
    // not masked.
    const auto emptyLexicon = [] { return std::make_shared<const KokoroAneLexicon>(); };
    {
        std::lock_guard lock(mutex_);
        if (spanishLexiconCache_) return spanishLexiconCache_;
        const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
        // Example: a failure at t=1000 s sets retry-after to 1300 s. A call at 1200 s returns
        // empty without touching the disk or network, and a call at 1300 s tries again.
        if (spanishLexiconRetryAfter_ && now < *spanishLexiconRetryAfter_) return emptyLexicon();
    }
    try {
        auto lexicon = std::make_shared<const KokoroAneLexicon>(
            KokoroAneLexicon::load(KokoroAneResourceDownloader::ensureLexiconCache(K::spanishLexiconCacheFile)));
        {
            std::lock_guard lock(mutex_);
            spanishLexiconCache_ = lexicon;
        }
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon->lower.size()) + " exceptions)");
        return lexicon;
    } catch (...) {
        const auto error = std::current_exception();
        // A cancelled caller is no lexicon failure: no back-off for it.
        if (platform::isCancellation(error)) throw;
        logger_.warning("Spanish lexicon unavailable (" + platform::localizedDescription(error) +
                        "); using spelling rules only");
        std::lock_guard lock(mutex_);
        // Time is read after the failed attempt, so a slow failing download does not shorten the
        // wait.
        spanishLexiconRetryAfter_ = (clock_ ? clock_() : std::chrono::system_clock::now()) + spanishLexiconBackOff;
        return emptyLexicon();
    }
}

}  // namespace sonaric
