#pragma once

#include <string>
#include <string_view>

// Number conversion between settings text and values. The decimal separator is always a period,
// whatever the process locale says: none of these functions consults or changes the locale.
// Pure functions, safe from any thread.

namespace quorvane {

// Only the first kNumberTextLength characters of a value take part in a number conversion.
inline constexpr std::size_t kNumberTextLength = 31;

// Decimal integer: leading white space skipped, an optional sign, then digits up to the first
// character that is not one. No digits gives 0; values beyond the int range are held at its ends.
int TextToInteger(std::string_view text);

// Decimal floating-point number: leading white space skipped, an optional sign, digits with an
// optional period and fraction, an optional exponent; conversion stops at the first character
// that does not fit. No digits gives 0. "inf" and "nan" (any letter case, optional sign), as the
// C library reads them, give infinity and NaN, so that the range check of the key can report
// them. Magnitudes beyond the float range are held at the largest finite float.
float TextToFloat(std::string_view text);

// Float to int truncating toward zero, held at the int range.
int TruncateToInt(float value);

// The written form of a number: sign, integer part, a period and nine decimals, rounded, with
// trailing zeros and a trailing period removed ("0.015", "140", "-1.25"; -0.0 gives "0").
// A value that is not finite is written as "0".
std::string NumberToText(double value);

} // namespace quorvane
