#pragma once
// Digits in Chinese text written as Chinese numerals before the text is segmented and read: dates,
// clock times, money, percentages, fractions, decimals and plain integers.

#include <string>
#include <string_view>

namespace sonaric::MandarinNumberNormalizer {

// "2024年3月5日" -> "二零二四年三月五日", "12:30" -> "十二点三十分", "¥100" -> "一百元",
// "50%" -> "百分之五十", "3/4" -> "四分之三", "105" -> "一百零五". Fourteen passes run one after
// another, each over the output of the one before; text without a match passes through, and a
// number too long to read stays in digits. Never fails.
std::string normalize(std::string_view text);

}  // namespace sonaric::MandarinNumberNormalizer
