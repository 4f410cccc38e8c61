#include "transmitter/RdsTextScript.h"

#include "transmitter/RdsCharacters.h"

#include <algorithm>
#include <cstdint>

namespace quorvane {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Characters past the limit are dropped silently, so parsing still consumes the whole frame and
// finds its end.
void AppendLimited(std::string& out, char c) {
    if (out.size() < RdsTextScript::kMaxTextBytes) {
        out.push_back(c);
    }
}

// Prints value right-aligned in `width` characters (width 0: the plain number). A value
// that does not fit is reduced to its last `width` digits, zero-filled, as long as 10^width
// is representable; wider fields only pad.
void AppendNumber(std::string& out, std::int64_t value, int width, bool zeroFill) {
    constexpr int kLargestReducibleWidth = 18; // 10^18 < 2^63
    if (width > 0 && width <= kLargestReducibleWidth) {
        std::int64_t modulus = 1;
        for (int i = 0; i < width; ++i) {
            modulus *= 10;
        }
        // With width 2, 2024 becomes 24, and 2005 becomes 5, which the forced zero fill prints as
        // "05".
        if (value >= modulus) {
            value %= modulus;
            zeroFill = true;
        }
    }
    // Room for the 20 digits of the largest 64-bit magnitude and a sign; padding goes directly to
    // out and needs no space here.
    char digits[24];
    int count = 0;
    // Negating in unsigned arithmetic also covers the most negative value, whose positive
    // counterpart does not fit in int64_t.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // Digits come out lowest first and are appended in reverse below. The body runs at least once,
    // so 0 prints as "0".
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[count++] = '-';
    }
    for (int i = count; i < width; ++i) {
        AppendLimited(out, zeroFill ? '0' : ' ');
    }
    while (count > 0) {
        AppendLimited(out, digits[--count]);
    }
}

} // namespace

bool IsValidTiming(std::string_view timing) {
    // Spaces are ignored; items are separated by commas.
    std::string_view rest = timing;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string compact;
        for (const char c : item) {
            if (c != ' ') {
                compact.push_back(c);
            }
        }
        std::string_view value = compact;
        if (const std::size_t equals = value.find('='); equals != std::string_view::npos) {
            // The frame range: [from][..[to]], each an integer, negative from the end.
            std::string_view range = value.substr(0, equals);
            value = value.substr(equals + 1);
            const auto takeInteger = [](std::string_view& text) {
                if (!text.empty() && text.front() == '-') {
                    text.remove_prefix(1);
                    if (text.empty() || !IsDigit(text.front())) {
                        return false;
                    }
                }
                while (!text.empty() && IsDigit(text.front())) {
                    text.remove_prefix(1);
                }
                return true;
            };
            if (!takeInteger(range)) {
                return false;
            }
            if (range.starts_with("..")) {
                range.remove_prefix(2);
                if (!takeInteger(range)) {
                    return false;
                }
            }
            if (!range.empty()) {
                return false;
            }
        }
        if (value.empty()) {
            if (compact.empty()) {
                continue; // an empty item says nothing
            }
            return false;
        }
        // The value: numbers, each closed by "s" (seconds) or "t" (transmissions).
        while (!value.empty()) {
            bool digits = false;
            while (!value.empty() && (IsDigit(value.front()) || value.front() == '.')) {
                digits = digits || IsDigit(value.front());
                value.remove_prefix(1);
            }
            if (!digits || value.empty() || (value.front() != 's' && value.front() != 't')) {
                return false;
            }
            value.remove_prefix(1);
        }
    }
    return true;
}

// Both texts start as one space, so a script that was never set still yields a frame. fileData is
// sized, not just reserved, because the file reader writes into it directly.
RdsTextScript::RdsTextScript() : source(1, ' '), working(1, ' '), fileData(kMaxFileBytes) {
    fileText.reserve(kMaxFileBytes);
    fileName.reserve(256);
    reserveWorking();
}

// Both buffers get the same capacity because an inclusion swaps them. It covers the largest text
// appendFileEscape accepts, so an inclusion does not reallocate.
void RdsTextScript::reserveWorking() {
    const std::size_t capacity = std::max(kMaxTextBytes, source.size()) + 1;
    working.reserve(capacity);
    rewritten.reserve(capacity);
}

void RdsTextScript::set(std::string_view text) {
    if (text.empty()) {
        source.assign(1, ' ');
    } else {
        source.assign(text.begin(), text.end());
    }
    reserveWorking();
    // In the middle of a script the running copy is left alone, so the new text waits for the next
    // restart.
    if (firstUse || readPosition == 0) {
        firstUse = false;
        restart();
    }
}

void RdsTextScript::restart() {
    working.assign(source);
    readPosition = 0;
}

bool RdsTextScript::nextFrame(ScriptFrame& frame, const ScriptServices& services) {
    frame.timing.clear();
    frame.text.clear();
    frame.scroll = 0;
    frame.split = 0;
    if (readPosition >= working.size()) {
        return false;
    }
    fileReads = 0;
    bool timingTaken = false;
    // A timing prefix is written out in the script: text from a field, a read file or track
    // information before a ":" makes that colon part of the text. (An included file is
    // script, and may hold a timing itself.)
    bool literalSoFar = true;
    std::string& text = frame.text;
    while (readPosition < working.size()) {
        const char c = working[readPosition++];
        switch (c) {
        case '/':
            return true;
        case ':':
            // A ":" ends the timing prefix only after a valid timing ("Now playing: ..." keeps
            // its colon).
            if (!timingTaken && literalSoFar && IsValidTiming(text)) {
                timingTaken = true;
                frame.timing.assign(text);
                text.clear();
            } else {
                AppendLimited(text, c);
            }
            break;
        case '<':
            ++frame.scroll;
            break;
        case '>':
            --frame.scroll;
            break;
        case '|':
            ++frame.split;
            break;
        case '\\': {
            if (readPosition >= working.size()) {
                break; // a lone backslash at the end
            }
            const char letter = working[readPosition];
            literalSoFar = literalSoFar && letter != 'T' && letter != 't' && letter != 'D' &&
                           letter != 'd' && letter != 'R' && letter != 'r' && letter != 'W' &&
                           letter != 'w';
            if (static_cast<unsigned char>(letter) >= 0x80) {
                // An escaped character beyond ASCII stands for itself.
                AppendRdsCharacter(text, NextCharacter(working, readPosition), kMaxTextBytes);
                break;
            }
            ++readPosition;
            switch (letter) {
            case 'T':
            case 't':
                appendTimeField(text, false, services);
                break;
            case 'D':
            case 'd':
                appendTimeField(text, true, services);
                break;
            case 'F':
            case 'f':
            case 'R':
            case 'r':
            case 'W':
            case 'w':
                appendFileEscape(text, letter, services);
                break;
            default:
                // "\/", "\:", "\\" and every other letter stand for themselves.
                AppendRdsCharacter(text, static_cast<unsigned char>(letter), kMaxTextBytes);
                break;
            }
            break;
        }
        default:
            // The script is UTF-8: one character, as the RDS table has it.
            --readPosition;
            AppendRdsCharacter(text, NextCharacter(working, readPosition), kMaxTextBytes);
            break;
        }
    }
    return true;
}

void RdsTextScript::appendTimeField(std::string& out, bool date, const ScriptServices& services) {
    bool zeroFill = false;
    int width = 0;
    // A leading 0 asks for zero fill and the digits after it give the width: at 7 o'clock, "\T02H"
    // gives "07" and "\T2H" gives " 7".
    if (readPosition < working.size() && working[readPosition] == '0') {
        zeroFill = true;
        ++readPosition;
    }
    while (readPosition < working.size() && IsDigit(working[readPosition])) {
        // Clamping at each digit keeps a long run of digits from overflowing the int.
        width = std::min(width * 10 + (working[readPosition] - '0'), 1000);
        ++readPosition;
    }
    width = std::min(width, kMaxFieldWidth);
    // The field letter is consumed before the clock is read, so a failed reading leaves "-" and
    // not a stray letter in the text.
    const char field = readPosition < working.size() ? working[readPosition++] : '\0';

    ClockReading reading;
    if (services.clock == nullptr || !services.clock->read(services.programmeTime, reading)) {
        AppendLimited(out, '-');
        return;
    }
    const CivilTime& t = reading.local;
    int value = 0;
    if (date) {
        switch (field) {
        case 'D':
        case 'd':
            value = t.day;
            break;
        case 'M':
        case 'm':
            value = t.month;
            break;
        case 'Y':
        case 'y':
            value = t.year;
            break;
        default:
            AppendLimited(out, '-');
            return;
        }
    } else {
        switch (field) {
        case 'H':
        case 'h':
            value = t.hour;
            break;
        case 'M':
        case 'm':
            value = t.minute;
            break;
        case 'S':
        case 's':
            value = t.second;
            break;
        case 'U':
        case 'u':
            // Twelve-hour form: 0 and 12 give 12, 15 gives 3.
            value = t.hour % 12 == 0 ? 12 : t.hour % 12;
            break;
        case 'A':
            AppendLimited(out, t.hour >= 12 ? 'P' : 'A');
            return;
        case 'a':
            AppendLimited(out, t.hour >= 12 ? 'p' : 'a');
            return;
        default:
            AppendLimited(out, '-');
            return;
        }
    }
    AppendNumber(out, value, width, zeroFill);
}

void RdsTextScript::appendFileEscape(std::string& out, char letter,
                                     const ScriptServices& services) {
    const bool include = letter == 'F' || letter == 'f';
    const bool readText = letter == 'R' || letter == 'r';
    const bool upperCase = letter == 'F' || letter == 'R' || letter == 'W';
    if ((include || readText) && readPosition < working.size() && working[readPosition] == 'D') {
        ++readPosition;
    }
    if (readPosition >= working.size() || working[readPosition] != '"') {
        if (readPosition < working.size()) {
            ++readPosition; // no name: the character after the letter goes too
        }
        return;
    }
    const std::size_t nameStart = readPosition + 1;
    const std::size_t nameEnd = working.find('"', nameStart);
    if (nameEnd == std::string::npos) {
        readPosition = working.size(); // an unterminated name takes the rest of the script
        return;
    }
    fileName.assign(working, nameStart, nameEnd - nameStart);
    readPosition = nameEnd + 1;

    if (!include && !readText) {
        AppendRdsText(out, kTrackInfoText, upperCase, kMaxTextBytes);
        return;
    }
    if (!readFile(fileName, services)) {
        return;
    }
    if (readText) {
        AppendRdsText(out, fileContents, upperCase, kMaxTextBytes);
        return;
    }
    // An included file is script: its characters stay UTF-8 until the frame is parsed; line
    // breaks and other control characters go.
    fileText.clear();
    for (std::size_t position = 0; position < fileContents.size();) {
        const char32_t character = NextCharacter(fileContents, position);
        if (character >= 0x20 && character != 0x7F && (character < 0x80 || character >= 0xA0)) {
            AppendUtf8(fileText, upperCase ? UpperCaseLetter(character) : character);
        }
    }
    // Inclusion: the file's text followed by the rest of the script becomes the running copy,
    // and parsing goes on at the start of the inserted text.
    const std::size_t rest = working.size() - readPosition;
    if (fileText.size() + rest > std::max(kMaxTextBytes, source.size())) {
        return;
    }
    rewritten.assign(fileText);
    rewritten.append(working, readPosition, rest);
    working.swap(rewritten);
    readPosition = 0;
}

bool RdsTextScript::readFile(const std::string& name, const ScriptServices& services) {
    if (services.files == nullptr || fileReads >= kMaxFileReadsPerFrame) {
        return false;
    }
    ++fileReads;
    const long count = services.files->read(name, fileData.data(), fileData.size());
    if (count < 0) {
        return false;
    }
    fileContents = std::string_view(fileData.data(),
                                    std::min(static_cast<std::size_t>(count), fileData.size()));
    return true;
}

} // namespace quorvane
