/*
 * Parses one line of the control channel into a command, or into an error text that says why it
 * was refused. A line that starts with a bracket is a settings key, checked against the settings
 * table and rewritten as a small piece of settings file; otherwise the first word selects the
 * command and the rest is its argument. Nothing is carried out here and no state is kept between
 * lines: the results come from Accept or Refuse, and the caller tests valid before it uses the
 * command.
 */
#include "frontend/ControlCommand.h"

#include "settings/IniFile.h"
#include "settings/NumberText.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"
#include "transmitter/RdsCharacters.h"

#include <cctype>
#include <cmath>
#include <vector>

namespace quorvane {
namespace {

using Kind = ControlCommand::Kind;

// Compares without regard to case, byte by byte. The casts matter because tolower is undefined for
// a negative char, which a byte of a UTF-8 text can be where char is signed.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Leaves valid at its default and puts the "error: " prefix on, so callers pass the bare reason.
ParsedControlLine Refuse(std::string why) {
    ParsedControlLine parsed;
    parsed.error = "error: " + why;
    return parsed;
}

ParsedControlLine Accept(Kind kind, std::string text = {}, int value = 0) {
    ParsedControlLine parsed;
    parsed.valid = true;
    parsed.command.kind = kind;
    parsed.command.text = std::move(text);
    parsed.command.value = value;
    return parsed;
}

// Texts are UTF-8 (or Windows-1252) and go on air in the RDS character table; a control
// character would vanish unseen, so it is refused.
bool WithoutControlCharacters(std::string_view text) {
    for (const char c : text) {
        // Without the cast, a signed char would make bytes from 128 up negative, and accented
        // letters would be refused as control characters.
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) {
            return false;
        }
    }
    return true;
}

ParsedControlLine Flag(Kind kind, std::string_view word, std::string_view argument) {
    if (argument == "0" || argument == "1") {
        return Accept(kind, {}, argument == "1" ? 1 : 0);
    }
    return Refuse(std::string(word) + " takes 0 or 1, not \"" + std::string(argument) + "\"");
}

// Expects a line that starts with the opening bracket, since the section is cut from index 1.
// "[Section] Key=a=b" gives the value "a=b", because the first equals sign after the bracket
// splits the line.
ParsedControlLine Setting(std::string_view line) {
    const std::size_t close = line.find(']');
    const std::size_t equals = line.find('=', close == std::string_view::npos ? 0 : close);
    if (close == std::string_view::npos || equals == std::string_view::npos) {
        return Refuse("a settings key is written \"[Section] Key=Value\"");
    }
    const std::string_view section = Trim(line.substr(1, close - 1));
    const std::string_view key = Trim(line.substr(close + 1, equals - close - 1));
    const std::string_view value = Trim(line.substr(equals + 1));
    const SettingKey* found = nullptr;
    int foundIndex = 0;
    for (const SettingKey& entry : SettingsKeys()) {
        if (!SameText(entry.section, section)) {
            continue;
        }
        // One table entry can stand for several numbered keys, so the index is kept beside the
        // entry: the range check and the key name written out both need it.
        for (int index = 0; index < entry.count && found == nullptr; ++index) {
            if (SameText(entry.KeyName(index), key)) {
                found = &entry;
                foundIndex = index;
            }
        }
        if (found != nullptr) {
            break;
        }
    }
    const std::string name = "[" + std::string(section) + "] " + std::string(key);
    if (found == nullptr) {
        return Refuse("unknown settings key " + name);
    }
    if (value.empty()) {
        return Refuse(name + " needs a value");
    }
    if (found->kind == SettingKind::Word) {
        bool known = false;
        for (const SettingWord& word : found->words) {
            known = known || SameText(word.text, value);
        }
        if (!known) {
            return Refuse(name + " does not take \"" + std::string(value) + "\"");
        }
    } else if (found->kind != SettingKind::Text && found->kind != SettingKind::DeviceName) {
        // A number: its whole text must be one, and within the key's range.
        const std::string_view number = value.substr(0, kNumberTextLength);
        char* end = nullptr;
        const std::string copy(number);
        const double parsed = std::strtod(copy.c_str(), &end);
        // An end still at the start means that no number was read, and a character left at end
        // means text after it, as in "12abc". The length is tested on value because copy has
        // already been cut; isfinite turns away the "inf" and "nan" that strtod accepts.
        if (end == copy.c_str() || *end != '\0' || value.size() > kNumberTextLength ||
            !std::isfinite(parsed)) {
            return Refuse(name + " = " + std::string(value) + " is not a number");
        }
        const float asRead = TextToFloat(value);
        // A value that comes back changed from HeldInRange is refused, so the sender learns of it
        // instead of getting another value than the one asked for.
        if (found->bounded && HeldInRange(*found, foundIndex, asRead) != asRead) {
            return Refuse(name + " = " + std::string(value) + " is out of range");
        }
        if (found->kind == SettingKind::AlternativeFrequency && !AlternativeFrequencyCode(asRead)) {
            return Refuse(name + " = " + std::string(value) + " is no RDS frequency");
        }
    }
    // This check covers numbers too: strtod stops at a null byte, so "5" followed by one would
    // pass above. A line feed let through here would start a further line in the text built below.
    if (!WithoutControlCharacters(value)) {
        return Refuse(name + " holds control characters");
    }
    // Section and key are written as the table spells them, whatever case the sender used; the
    // value keeps the sender's spelling.
    std::string text = "[";
    text += found->section;
    text += "]\n";
    text += found->KeyName(foundIndex);
    text += '=';
    text += value;
    text += '\n';
    return Accept(Kind::Setting, std::move(text));
}

} // namespace

ParsedControlLine ParseControlLine(std::string_view line) {
    // The carriage return of a CR LF line end goes first, so it counts neither towards the limit
    // nor as a control character in a text.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() > kControlLineLimit) {
        return Refuse("line longer than 4096 bytes");
    }
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
        return Refuse("empty line");
    }
    if (trimmed.front() == '[') {
        return Setting(trimmed);
    }
    const std::size_t space = trimmed.find(' ');
    const std::string_view word = trimmed.substr(0, space);
    // Texts keep their own blanks after the single space that ends the command word.
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(line.find(' ') + 1);
    const std::string_view argument = Trim(rest);
    const std::string command(word);
    const auto is = [&](const char* name) { return SameText(word, name); };

    if (is("reload") || is("status")) {
        if (!argument.empty()) {
            return Refuse(command + " takes no argument");
        }
        return Accept(is("reload") ? Kind::Reload : Kind::Status);
    }
    if (is("ps") || is("rt") || is("title") || is("artist")) {
        if (!WithoutControlCharacters(rest)) {
            return Refuse(command + " text holds control characters");
        }
        const Kind kind = is("ps")      ? Kind::ProgrammeService
                          : is("rt")    ? Kind::RadioText
                          : is("title") ? Kind::Title
                                        : Kind::Artist;
        // An empty title or artist is accepted and yields an empty text; only the other two need
        // one.
        if ((kind == Kind::ProgrammeService || kind == Kind::RadioText) && argument.empty()) {
            return Refuse(command + " needs a text");
        }
        // A tag longer than the RadioText could never be found in it.
        std::string codes;
        // The length is judged on the converted codes, not on the bytes of argument, as a UTF-8
        // letter can take several bytes. The codes serve only this check; the command carries the
        // text as it was sent.
        AppendRdsText(codes, argument, false, 65);
        if ((kind == Kind::Title || kind == Kind::Artist) && codes.size() > 64) {
            return Refuse(command + " longer than the 64 characters of RadioText");
        }
        return Accept(kind,
                      std::string(kind == Kind::Title || kind == Kind::Artist ? argument : rest));
    }
    if (is("ta")) {
        return Flag(Kind::TrafficAnnouncement, "ta", argument);
    }
    if (is("tp")) {
        return Flag(Kind::TrafficProgramme, "tp", argument);
    }
    if (is("ms")) {
        if (SameText(argument, "m") || SameText(argument, "s")) {
            // M becomes 1 and S becomes 0, in either case.
            return Accept(Kind::MusicSpeech, {}, SameText(argument, "m") ? 1 : 0);
        }
        return Refuse("ms takes M (music) or S (speech), not \"" + std::string(argument) + "\"");
    }
    if (is("pty")) {
        // At most two digits reach the conversion, so it cannot overflow. A sign, a blank or an
        // empty argument gives -1 and fails the range check below: "31" passes, "32" and "-1" do
        // not.
        const bool digits = !argument.empty() && argument.size() <= 2 &&
                            argument.find_first_not_of("0123456789") == std::string_view::npos;
        const int pty = digits ? TextToInteger(argument) : -1;
        if (pty < 0 || pty > 31) {
            return Refuse("pty takes 0 to 31, not \"" + std::string(argument) + "\"");
        }
        return Accept(Kind::ProgrammeType, {}, pty);
    }
    if (is("pi")) {
        std::string_view hex = argument;
        // The 0x prefix is optional, and the four digits are counted without it: "0x54A8" and
        // "54A8" both give 21672, while "0x54" is refused.
        if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
            hex.remove_prefix(2);
        }
        if (hex.size() != 4 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return Refuse("pi takes four hexadecimal digits, not \"" + std::string(argument) +
                          "\"");
        }
        // The checks above leave stoul four hexadecimal digits, so it cannot throw for bad input
        // and the result is at most 65535.
        return Accept(Kind::ProgrammeIdentification, {},
                      static_cast<int>(std::stoul(std::string(hex), nullptr, 16)));
    }
    return Refuse("unknown command \"" + command + "\"");
}

} // namespace quorvane
