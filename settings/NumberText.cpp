#include "settings/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace quorvane {

namespace {

// White space as the C library's classic locale knows it.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The part of a value that counts, with leading white space removed.
std::string_view NumberPart(std::string_view text) {
    text = text.substr(0, kNumberTextLength);
    std::size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

// Takes an optional leading sign off text; true when it was a minus.
bool TakeSign(std::string_view& text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        const bool negative = text[0] == '-';
        text.remove_prefix(1);
        return negative;
    }
    return false;
}

// True when text starts with word (lower case), letter case aside.
bool StartsWithWord(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = text[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != word[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

int TextToInteger(std::string_view text) {
    text = NumberPart(text);
    const bool negative = TakeSign(text);
    std::size_t position = 0;
    // Accumulate the magnitude with a ceiling just past the int range.
    constexpr std::int64_t ceiling = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; position < text.size() && IsDigit(text[position]); ++position) {
        magnitude = magnitude * 10 + (text[position] - '0');
        if (magnitude > ceiling) {
            magnitude = ceiling;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value); // -ceiling is exactly the int minimum
}

float TextToFloat(std::string_view text) {
    text = NumberPart(text);
    const bool negative = TakeSign(text);
    // The C library's words for the values that are not finite numbers: a settings file that
    // says "nan" or "inf" must not pass for 0.
    if (StartsWithWord(text, "inf")) {
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (StartsWithWord(text, "nan")) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // A number starts with a digit or a period followed by a digit; anything else (a lone
    // sign or period) has no digits.
    const std::string_view body = text;
    const bool startsNumber =
        !body.empty() &&
        (IsDigit(body[0]) || (body[0] == '.' && body.size() > 1 && IsDigit(body[1])));
    if (!startsNumber) {
        return 0.0f;
    }
    const char* first = body.data();
    const char* last = body.data() + body.size();
    float magnitude = 0.0f;
    const auto [end, error] = std::from_chars(first, last, magnitude, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from a wider reading; a 31-character text that is
        // out of range even for double leaves the range on the side of its exponent's sign.
        double wide = 0.0;
        const auto [wideEnd, wideError] =
            std::from_chars(first, last, wide, std::chars_format::general);
        bool overflow = false;
        if (wideError == std::errc{}) {
            overflow = std::fabs(wide) >= 1.0;
        } else {
            const std::string_view parsed(first, static_cast<std::size_t>(end - first));
            const std::size_t exponent = parsed.find_first_of("eE");
            overflow = exponent == std::string_view::npos || exponent + 1 >= parsed.size() ||
                       parsed[exponent + 1] != '-';
        }
        (void)wideEnd;
        magnitude = overflow ? std::numeric_limits<float>::max() : 0.0f;
    }
    return negative ? -magnitude : magnitude;
}

std::optional<float> ParseFloat(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        body.remove_prefix(1);
    }
    // Digits or a period first: the C library would also take "inf", "nan" and hex floats.
    if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) {
        return std::nullopt;
    }
    double ignored = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), ignored,
                                              std::chars_format::general);
    if (end != body.data() + body.size() ||
        (error != std::errc{} && error != std::errc::result_out_of_range)) {
        return std::nullopt;
    }
    // The whole text is one number: its value as every reader takes it.
    return TextToFloat(text);
}

std::optional<bool> ParseSwitch(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    static constexpr std::string_view kOn[] = {"1", "true", "yes", "on"};
    static constexpr std::string_view kOff[] = {"0", "false", "no", "off"};
    const auto same = [&](std::string_view word) {
        return text.size() == word.size() && StartsWithWord(text, word);
    };
    for (const std::string_view word : kOn) {
        if (same(word)) {
            return true;
        }
    }
    for (const std::string_view word : kOff) {
        if (same(word)) {
            return false;
        }
    }
    return std::nullopt;
}

int TruncateToInt(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^31 is exact as a float; everything at or beyond it is out of range.
    constexpr float limit = 2147483648.0f;
    if (value >= limit) {
        return std::numeric_limits<int>::max();
    }
    if (value < -limit) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

std::string NumberToText(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    const double magnitude = std::fabs(value);
    const double integerPart = std::trunc(magnitude);
    const auto fraction =
        static_cast<std::int64_t>(std::trunc((magnitude - integerPart) * 1000000000.0 + 0.5)) %
        1000000000;

    // Longest case: sign, 309 integer digits of the largest double, period, nine decimals.
    char buffer[330];
    char* out = buffer;
    if (value < 0.0) {
        *out++ = '-';
    }
    const auto whole =
        std::to_chars(out, buffer + sizeof buffer, integerPart, std::chars_format::fixed, 0);
    out = whole.ptr;
    *out++ = '.';
    std::int64_t digits = fraction;
    for (int place = 8; place >= 0; --place) {
        out[place] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    out += 9;
    // Trailing zeros of the fraction go, then the period if nothing follows it.
    while (out[-1] == '0') {
        --out;
    }
    if (out[-1] == '.') {
        --out;
    }
    return std::string(buffer, out);
}

} // namespace quorvane

namespace quorvane {

std::string ShortestNumberText(float value) {
    if (!std::isfinite(value) || value == 0.0f) {
        return "0";
    }
    // Fixed notation without a precision is the shortest that reads back exactly; the largest
    // float takes 39 digits.
    char digits[64];
    const auto written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    return std::string(digits, written.ptr);
}

} // namespace quorvane
