#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"

namespace sonaric {
namespace {

struct Case {
    const char* text;
    const char* expected;
};

void expectVerbalized(const Case* begin, const Case* end, bool french) {
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->text);
        EXPECT_EQ(verbalizeRomanceNumbers(c->text, french), c->expected);
    }
}

TEST(RomanceNumberVerbalizer, SpanishNumbers) {
    const Case cases[] = {
        {"1", "un"},
        {"21", "veintiún"},
        {"29", "veintinueve"},
        {"31", "treinta y un"},
        {"40", "cuarenta"},
        {"100", "cien"},
        {"101", "ciento un"},
        {"200", "doscientos"},
        {"999", "novecientos noventa y nueve"},
        {"0", "cero"},
        {"1000", "mil"},
        {"1001", "mil un"},
        {"2000", "dos mil"},
        {"21000", "veintiún mil"},
        {"100000", "cien mil"},
        {"1000000", "un millón"},
        {"2500000", "dos millones quinientos mil"},
        {"2.000.000.000", "dos mil millones"},
        {"999999999999",
         "novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos noventa y "
         "nueve mil novecientos noventa y nueve"},
    };
    expectVerbalized(std::begin(cases), std::end(cases), false);
}

TEST(RomanceNumberVerbalizer, SpanishDecimalsGroupsAndPercentages) {
    const Case cases[] = {
        {"1.234", "mil doscientos treinta y cuatro"},
        {"1.5", "un coma cinco"},
        {"3,14", "tres coma catorce"},
        {"0,05", "cero coma cero cinco"},
        {"1,00", "un coma cero cero"},
        {"12.345.678,9", "doce millones trescientos cuarenta y cinco mil seiscientos setenta y ocho coma nueve"},
        {"50%", "cincuenta por ciento"},
        {"0,5%", "cero coma cinco por ciento"},
        {"hay 3 gatos y 1.000 perros", "hay tres gatos y mil perros"},
        // The grouped form wins at the start: "3.141", then "59" as a match of its own, glued on.
        {"3.14159", "tres mil ciento cuarenta y uncincuenta y nueve"},
        // Spanish groups only with a point; a space ends the number.
        {"1 000", "un cero"},
        {"50 %", "cincuenta %"},
        {"sin números.", "sin números."},
        {"", ""},
    };
    expectVerbalized(std::begin(cases), std::end(cases), false);
}

TEST(RomanceNumberVerbalizer, FrenchNumbers) {
    const Case cases[] = {
        {"21", "vingt et un"},
        {"61", "soixante et un"},
        {"70", "soixante-dix"},
        {"71", "soixante et onze"},
        {"72", "soixante-douze"},
        {"80", "quatre-vingts"},
        {"81", "quatre-vingt-un"},
        {"91", "quatre-vingt-onze"},
        {"99", "quatre-vingt-dix-neuf"},
        {"100", "cent"},
        {"101", "cent un"},
        {"200", "deux cents"},
        {"201", "deux cent un"},
        {"1001", "mille et un"},
        {"2001", "deux mille un"},
        {"80000", "quatre-vingts mille"},
        {"500000", "cinq cents mille"},
        {"1\u00A0000\u00A0000", "un million"},
        {"1\u202F000\u202F000", "un million"},
        {"2 500 000", "deux millions cinq cents mille"},
        {"1 000 000 000", "un milliard"},
        {"3 000 000 001", "trois milliards un"},
        {"1.234", "mille deux cent trente-quatre"},
    };
    expectVerbalized(std::begin(cases), std::end(cases), true);
}

TEST(RomanceNumberVerbalizer, FrenchDecimalsAndPercentages) {
    const Case cases[] = {
        {"3,5 %", "trois virgule cinq pour cent"},      {"3,5\u00A0%", "trois virgule cinq pour cent"},
        {"3,5\u202F%", "trois virgule cinq pour cent"}, {"0,5%", "zéro virgule cinq pour cent"},
        {"2,007", "deux virgule zéro zéro sept"},       {"Il a 21 ans.", "Il a vingt et un ans."},
    };
    expectVerbalized(std::begin(cases), std::end(cases), true);
}

TEST(RomanceNumberVerbalizer, LongIntegersAndOtherDigitsAreReadOut) {
    // Thirteen digits reach 10^12: the token comes back character by character.
    EXPECT_EQ(verbalizeRomanceNumbers("1234567890123", false), "1 2 3 4 5 6 7 8 9 0 1 2 3");
    EXPECT_EQ(verbalizeRomanceNumbers("1.000.000.000.000", false), "1 . 0 0 0 . 0 0 0 . 0 0 0 . 0 0 0");
    EXPECT_EQ(verbalizeRomanceNumbers("a 1000000000000% b", false), "a 1 0 0 0 0 0 0 0 0 0 0 0 0 % b");
    EXPECT_EQ(verbalizeRomanceNumbers("1 000 000 000 000 %", true), "1   0 0 0   0 0 0   0 0 0   0 0 0   %");
    // Past the 64-bit range the integer does not parse at all, with the same result.
    EXPECT_EQ(verbalizeRomanceNumbers("99999999999999999999", false), "9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9");
    // Arabic-Indic digits are decimal digits to the pattern but no ASCII integer: read out as written.
    EXPECT_EQ(verbalizeRomanceNumbers("\u0661\u0662\u0663", false), "\u0661 \u0662 \u0663");
    EXPECT_EQ(verbalizeRomanceNumbers("x \u0663,5", false), "x \u0663 , 5");
    // A fraction rest that does not read contributes only its zeros.
    EXPECT_EQ(verbalizeRomanceNumbers("3,0\u0665", false), "tres coma cero");
    EXPECT_EQ(verbalizeRomanceNumbers("3,99999999999999999999", false), "tres coma ");
    // Fraction rests are read as whole numbers of any size within 64 bits, by millions of millions.
    EXPECT_EQ(verbalizeRomanceNumbers("0,1000000000000", false), "cero coma un millón millones");
}

TEST(RomanceNumberVerbalizer, TokensAndWordFunctions) {
    EXPECT_EQ(verbalizeNumberToken("1.234,5%", false, "[.]"), "mil doscientos treinta y cuatro coma cinco por ciento");
    // A point that cannot group is a decimal point; with another separator class it groups.
    EXPECT_EQ(verbalizeNumberToken("1.234", false, "[x]"), "un coma doscientos treinta y cuatro");
    EXPECT_EQ(verbalizeNumberToken("1x234", false, "[x]"), "mil doscientos treinta y cuatro");
    EXPECT_EQ(spanishNumberWords(1000000000), "mil millones");
    EXPECT_EQ(spanishNumberWords(1000001), "un millón un");
    EXPECT_EQ(frenchNumberWords(1000000000000), "mille milliards");
    EXPECT_EQ(frenchNumberWords(INT64_MAX).substr(0, 13), "neuf milliard");
    EXPECT_EQ(spanishBelowThousand(115), "ciento quince");
    EXPECT_EQ(frenchBelowThousand(180), "cent quatre-vingts");
    EXPECT_EQ(frenchBelowHundred(77), "soixante-dix-sept");
    EXPECT_EQ(spanishNumberWords(-1), "");
}

}  // namespace
}  // namespace sonaric
