/*
 * Turns a script into frames, one per nextFrame call, by scanning a running copy of the source and
 * carrying out marks and escapes as they are met. An inclusion replaces that running copy with the
 * file's text plus the unread rest, so included text is parsed as script, while text read with R
 * goes straight into the frame. Time fields and file reads use the services passed with the call,
 * so they show the moment of parsing. After the copy is exhausted, restart must be called before
 * more frames come; restart also brings back the source without its earlier inclusions.
 */
#include "transmitter/RdsTextScript.h"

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

// The limit applies to the total length of out, including what it held before the call.
void AppendPrintable(std::string& out, std::string_view text, bool upperCase, std::size_t limit) {
    for (const char c : text) {
        if (out.size() >= limit) {
            return;
        }
        // Where char is signed, bytes above 127 would be negative; the cast lets one range check
        // drop them.
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code > 127) {
            continue;
        }
        out.push_back(upperCase && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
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
    // Tested before parsing, so a final "/" adds no empty frame: "a/" gives one frame, while
    // "a//b" gives three, the middle one empty.
    if (readPosition >= working.size()) {
        return false;
    }
    // The count covers one frame and is not reset by an inclusion, which is what ends a file that
    // includes itself.
    fileReads = 0;
    bool timingTaken = false;
    std::string& text = frame.text;
    while (readPosition < working.size()) {
        const char c = working[readPosition++];
        switch (c) {
        case '/':
            return true;
        case ':':
            // The first ":" ends the timing prefix; later ones are dropped.
            if (!timingTaken) {
                // What has been collected so far, with its escapes already expanded, becomes the
                // timing, and the frame's text starts afresh.
                timingTaken = true;
                frame.timing.assign(text);
                text.clear();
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
            const char letter = working[readPosition++];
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
                // Going straight to the text, the character skips the switch above and loses its
                // meaning as a mark.
                AppendLimited(text, letter); // "\/", "\:", "\\" and every other letter
                break;
            }
            break;
        }
        default:
            AppendLimited(text, c);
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
    // A capital D after F or R is skipped and changes nothing; a lower-case d is not accepted here
    // and counts as a missing name.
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
    // Moved past the closing quote before anything can fail, so a failed escape vanishes whole and
    // parsing goes on behind it.
    readPosition = nameEnd + 1;

    // The W escape needs a quoted name like the others but ignores it.
    if (!include && !readText) {
        AppendPrintable(out, kTrackInfoText, upperCase, kMaxTextBytes);
        return;
    }
    if (!readFile(fileName, upperCase, services)) {
        return;
    }
    if (readText) {
        // readFile has already applied the upper-casing. Marks such as "/" or "<" in this text
        // stay plain characters, since it is not parsed.
        AppendPrintable(out, fileText, false, kMaxTextBytes);
        return;
    }
    // Inclusion: the file's text followed by the rest of the script becomes the running copy,
    // and parsing goes on at the start of the inserted text.
    const std::size_t rest = working.size() - readPosition;
    // Measured against the limit that reserveWorking uses; when refused, the running copy is
    // unchanged and parsing continues after the name.
    if (fileText.size() + rest > std::max(kMaxTextBytes, source.size())) {
        return;
    }
    // Built in the second buffer because the rest is still being read from working. The part
    // already parsed is dropped; its output is in the frame.
    rewritten.assign(fileText);
    rewritten.append(working, readPosition, rest);
    working.swap(rewritten);
    readPosition = 0;
}

bool RdsTextScript::readFile(const std::string& name, bool upperCase,
                             const ScriptServices& services) {
    if (services.files == nullptr || fileReads >= kMaxFileReadsPerFrame) {
        return false;
    }
    // Counted before the read, so failed attempts use up the frame's share too.
    ++fileReads;
    const long count = services.files->read(name, fileData.data(), fileData.size());
    if (count < 0) {
        return false;
    }
    fileText.clear();
    // Keeps the view inside the buffer even if the reader reports more than it was given room for.
    const auto size = std::min(static_cast<std::size_t>(count), fileData.size());
    // Control characters are dropped, not replaced, so line breaks join their neighbours: "A", CR,
    // LF, "B" becomes "AB".
    AppendPrintable(fileText, std::string_view(fileData.data(), size), upperCase, kMaxFileBytes);
    return true;
}

} // namespace quorvane
