/*
 * Tests how model file names are checked before they are placed under a models directory. The
 * three entry points isSafe, validate and join must agree on every name, and each refused name
 * must report the rule it broke through ModelPathError, together with the refused name and a
 * description. The tests also check that join refuses an empty base, that every catalogue folder
 * passes, and how the error's text and equality behave.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

using namespace sonaric;
using Case = ModelPathError::Case;

TEST(ModelPath, RefusesNamesThatLeaveTheDirectory) {
    using namespace std::string_literals;
    // Each row pairs a name with the case it must report: "/" reports absoluteName, not
    // emptyComponent, and "a/" has an empty last component. The "s" suffix keeps the embedded NUL,
    // which a plain literal would cut off, leaving just "a".
    const std::pair<std::string, Case> rows[] = {
        {"", Case::emptyName},           {"/etc/passwd", Case::absoluteName},
        {"/", Case::absoluteName},       {"..", Case::parentComponent},
        {"../x", Case::parentComponent}, {"a/../../x", Case::parentComponent},
        {"a/..", Case::parentComponent}, {".", Case::currentComponent},
        {"./a", Case::currentComponent}, {"a/./b", Case::currentComponent},
        {"a//b", Case::emptyComponent},  {"a/", Case::emptyComponent},
        {"a\0b"s, Case::containsNul},    {"\0"s, Case::containsNul},
    };
    // Every row goes through all three entry points, so none of them can accept a name the others
    // refuse.
    for (const auto& [name, expected] : rows) {
        EXPECT_FALSE(ModelPath::isSafe(name)) << name;
        try {
            ModelPath::validate(name);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining rows
            // still run.
            ADD_FAILURE() << "accepted " << name;
        } catch (const ModelPathError& error) {
            EXPECT_EQ(error.errorCase(), expected) << name;
            EXPECT_EQ(error.name(), name);
            EXPECT_FALSE(error.errorDescription().empty());
        }
        // join must throw on the name itself, even though "/models" is a valid base.
        EXPECT_THROW(ModelPath::join("/models", name), ModelPathError) << name;
    }
}

TEST(ModelPath, AcceptsOrdinaryNamesAndSubFolders) {
    // Only whole "." or ".." components are refused, so "..a", "a..", "...", and ".hidden" pass.
    // Only "/" separates components, so "a\\..\\b" is one component. Non-ASCII names pass too.
    for (std::string_view name : {"Encoder.mlmodelc", "encoder/encoder_int8.mlmodelc", "ls-eend/ami", "..a", "a..",
                                  ".hidden", "...", "a\\..\\b", "v3/fp16/Sortformer_v2.1.mlmodelc", "名前.bin"}) {
        EXPECT_TRUE(ModelPath::isSafe(name)) << name;
        EXPECT_NO_THROW(ModelPath::validate(name)) << name;
    }
    // join is compared as std::filesystem::path and keeps the sub-folders of the name.
    EXPECT_EQ(ModelPath::join("/models", "ls-eend/ami"), std::filesystem::path("/models/ls-eend/ami"));
    // A trailing slash on the base does not give a doubled separator, and relative or "." bases
    // are kept as given.
    EXPECT_EQ(ModelPath::join("/models/", "x.bin"), std::filesystem::path("/models/x.bin"));
    EXPECT_EQ(ModelPath::join("relative/dir", "x.bin"), std::filesystem::path("relative/dir/x.bin"));
    EXPECT_EQ(ModelPath::join(".", "x.bin"), std::filesystem::path("./x.bin"));
    EXPECT_EQ(ModelPath::join("/", "x.bin"), std::filesystem::path("/x.bin"));
}

TEST(ModelPath, EveryCatalogueFolderIsSafe) {
    // repoAllCases covers every Repo. The sub-path is optional and is checked only when present.
    for (Repo repo : repoAllCases) {
        EXPECT_TRUE(ModelPath::isSafe(folderName(repo))) << folderName(repo);
        if (auto sub = subPath(repo)) {
            EXPECT_TRUE(ModelPath::isSafe(*sub)) << *sub;
        }
    }
}

// The name here is safe, so the only fault is the empty base, which has its own case.
TEST(ModelPath, RefusesAnEmptyBase) {
    try {
        ModelPath::join("", "x.bin");
        ADD_FAILURE() << "joined under an empty base";
    } catch (const ModelPathError& error) {
        EXPECT_EQ(error.errorCase(), Case::emptyBase);
    }
}

TEST(ModelPath, ErrorTexts) {
    ModelPathError error(Case::parentComponent, "../x");
    // describing gives the case name with the quoted name, while what() gives a full sentence.
    EXPECT_EQ(error.describing(), "parentComponent(\"../x\")");
    EXPECT_STREQ(error.what(), "Unsafe model file name \"../x\": a \"..\" component would leave the models directory.");
    using namespace std::string_literals;
    ModelPathError nul(Case::containsNul, "a\0b"s);
    EXPECT_EQ(nul.describing(), "containsNul(\"a\\u{0}b\")");
    // Equality compares both the case and the name: changing only the name makes the errors
    // unequal.
    EXPECT_EQ(error, ModelPathError(Case::parentComponent, "../x"));
    EXPECT_FALSE(error == ModelPathError(Case::parentComponent, "../y"));
}
