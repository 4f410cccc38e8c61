#include "transmitter/RdsCharacters.h"

#include <array>
#include <string_view>

namespace quorvane {
namespace {

// The RDS basic character table (IEC 62106, EN 50067 Annex E, table E.1): the character each
// code stands for, 0 where the table has none. Codes below 0x20 are control codes. Apart from
// 0x24, 0x5E, 0x60 and 0x7E the codes 0x20 to 0x7D are those of ASCII; the dollar sign is 0xAB.
constexpr std::array<char32_t, 256> kTable = {
    // 0x00 - 0x1F: control codes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
    // 0x20
    U' ', U'!', U'"', U'#', U'\u00A4', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.',
    U'/',
    // 0x30
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    // 0x40
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    // 0x50
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'\u2015',
    U'_',
    // 0x60
    U'\u2551', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n',
    U'o',
    // 0x70
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'\u00AF',
    0,
    // 0x80: á à é è í ì ó ò ú ù Ñ Ç Ş ß ¡ Ĳ
    U'\u00E1', U'\u00E0', U'\u00E9', U'\u00E8', U'\u00ED', U'\u00EC', U'\u00F3', U'\u00F2',
    U'\u00FA', U'\u00F9', U'\u00D1', U'\u00C7', U'\u015E', U'\u00DF', U'\u00A1', U'\u0132',
    // 0x90: â ä ê ë î ï ô ö û ü ñ ç ş ğ ı ĳ
    U'\u00E2', U'\u00E4', U'\u00EA', U'\u00EB', U'\u00EE', U'\u00EF', U'\u00F4', U'\u00F6',
    U'\u00FB', U'\u00FC', U'\u00F1', U'\u00E7', U'\u015F', U'\u011F', U'\u0131', U'\u0133',
    // 0xA0: ª α © ‰ Ğ ě ň ő π € £ $ ← ↑ → ↓
    U'\u00AA', U'\u03B1', U'\u00A9', U'\u2030', U'\u011E', U'\u011B', U'\u0148', U'\u0151',
    U'\u03C0', U'\u20AC', U'\u00A3', U'$', U'\u2190', U'\u2191', U'\u2192', U'\u2193',
    // 0xB0: º ¹ ² ³ ± İ ń ű µ ¿ ÷ ° ¼ ½ ¾ §
    U'\u00BA', U'\u00B9', U'\u00B2', U'\u00B3', U'\u00B1', U'\u0130', U'\u0144', U'\u0171',
    U'\u00B5', U'\u00BF', U'\u00F7', U'\u00B0', U'\u00BC', U'\u00BD', U'\u00BE', U'\u00A7',
    // 0xC0: Á À É È Í Ì Ó Ò Ú Ù Ř Č Š Ž Ð Ŀ
    U'\u00C1', U'\u00C0', U'\u00C9', U'\u00C8', U'\u00CD', U'\u00CC', U'\u00D3', U'\u00D2',
    U'\u00DA', U'\u00D9', U'\u0158', U'\u010C', U'\u0160', U'\u017D', U'\u00D0', U'\u013F',
    // 0xD0: Â Ä Ê Ë Î Ï Ô Ö Û Ü ř č š ž đ ŀ
    U'\u00C2', U'\u00C4', U'\u00CA', U'\u00CB', U'\u00CE', U'\u00CF', U'\u00D4', U'\u00D6',
    U'\u00DB', U'\u00DC', U'\u0159', U'\u010D', U'\u0161', U'\u017E', U'\u0111', U'\u0140',
    // 0xE0: Ã Å Æ Œ ŷ Ý Õ Ø Þ Ŋ Ŕ Ć Ś Ź Ŧ ð
    U'\u00C3', U'\u00C5', U'\u00C6', U'\u0152', U'\u0177', U'\u00DD', U'\u00D5', U'\u00D8',
    U'\u00DE', U'\u014A', U'\u0154', U'\u0106', U'\u015A', U'\u0179', U'\u0166', U'\u00F0',
    // 0xF0: ã å æ œ ŵ ý õ ø þ ŋ ŕ ć ś ź ŧ, and one unused code
    U'\u00E3', U'\u00E5', U'\u00E6', U'\u0153', U'\u0175', U'\u00FD', U'\u00F5', U'\u00F8',
    U'\u00FE', U'\u014B', U'\u0155', U'\u0107', U'\u015B', U'\u017A', U'\u0167', 0};

// Characters the table lacks, with the RDS codes a reader takes for them.
struct Substitute {
    char32_t character;
    std::string_view codes;
};
constexpr Substitute kSubstitutes[] = {
    // Typographic dashes and minus signs.
    {U'\u2010', "-"},
    {U'\u2011', "-"},
    {U'\u2012', "-"},
    {U'\u2013', "-"},
    {U'\u2014', "-"},
    {U'\u2043', "-"},
    {U'\u2212', "-"},
    // Quotes, primes and angle quotes.
    {U'`', "'"},
    {U'\u00B4', "'"},
    {U'\u2018', "'"},
    {U'\u2019', "'"},
    {U'\u201A', "'"},
    {U'\u201B', "'"},
    {U'\u2032', "'"},
    {U'\u2039', "'"},
    {U'\u203A', "'"},
    {U'\u00AB', "\""},
    {U'\u00BB', "\""},
    {U'\u201C', "\""},
    {U'\u201D', "\""},
    {U'\u201E', "\""},
    {U'\u201F', "\""},
    {U'\u2033', "\""},
    // Other punctuation and signs with a plain equivalent.
    {U'\u2026', "..."},
    {U'\u00B7', "."},
    {U'\u2022', "*"},
    {U'\u00D7', "x"},
    {U'\u00A6', "|"},
    {U'\u2016', "\x60"}, // double vertical line
    {U'\u03BC', "\xB8"}, // Greek mu as the micro sign
    {U'\u0110', "\xCE"}, // Croatian capital D with stroke looks as Icelandic eth
    {U'\u2122', "TM"},
    {U'\u0218', "S"}, // Romanian letters with comma below
    {U'\u0219', "s"},
    {U'\u021A', "T"},
    {U'\u021B', "t"},
    {U'\u1E9E', "\x8D"}, // capital sharp s
};

// Latin Extended-A (U+0100 to U+017F): each letter without its accent, for the letters the
// table lacks.
constexpr std::string_view kLatinExtendedABase = "AaAaAaCcCcCcCcDd"
                                                 "DdEeEeEeEeEeGgGg"
                                                 "GgGgHhHhIiIiIiIi"
                                                 "IiIiJjKkkLlLlLlL"
                                                 "lLlNnNnNnnNnOoOo"
                                                 "OoOoRrRrRrSsSsSs"
                                                 "SsTtTtTtUuUuUuUu"
                                                 "UuUuWwYyYZzZzZzs";
static_assert(kLatinExtendedABase.size() == 0x80);

// Windows-1252 characters of the codes 0x80 to 0x9F (0 where the code page has none).
constexpr std::array<char32_t, 32> kWindows1252 = {
    U'\u20AC', 0,         U'\u201A', U'\u0192', U'\u201E', U'\u2026', U'\u2020', U'\u2021',
    U'\u02C6', U'\u2030', U'\u0160', U'\u2039', U'\u0152', 0,         U'\u017D', 0,
    0,         U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u2022', U'\u2013', U'\u2014',
    U'\u02DC', U'\u2122', U'\u0161', U'\u203A', U'\u0153', 0,         U'\u017E', U'\u0178'};

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Characters that carry nothing to show: C0 and C1 controls, DEL, the soft hyphen, zero-width
// marks and the byte order mark.
bool IsInvisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool IsSpace(char32_t c) {
    return c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

void Append(std::string& out, std::string_view codes, std::size_t limit) {
    for (const char code : codes) {
        if (out.size() >= limit) {
            return;
        }
        out.push_back(code);
    }
}

} // namespace

char32_t NextCharacter(std::string_view text, std::size_t& position) {
    const auto lead = static_cast<unsigned char>(text[position]);
    const std::size_t left = text.size() - position;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[position + i]); };
    std::size_t length = 0;
    char32_t character = 0;
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && IsContinuation(at(1))) {
        length = 2;
        character = ((lead & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    } else if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && IsContinuation(at(1)) &&
               IsContinuation(at(2)) && !(lead == 0xE0 && at(1) < 0xA0) &&
               !(lead == 0xED && at(1) >= 0xA0)) { // no overlong forms, no surrogates
        length = 3;
        character = ((lead & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    } else if (lead >= 0xF0 && lead <= 0xF4 && left >= 4 && IsContinuation(at(1)) &&
               IsContinuation(at(2)) && IsContinuation(at(3)) && !(lead == 0xF0 && at(1) < 0x90) &&
               !(lead == 0xF4 && at(1) >= 0x90)) {
        length = 4;
        character = ((lead & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) |
                    (at(3) & 0x3Fu);
    }
    if (length == 0) {
        // Not UTF-8: the byte as a character of the old Windows code page.
        ++position;
        return lead < 0xA0 ? kWindows1252[lead - 0x80] : lead;
    }
    position += length;
    return character;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

char32_t UpperCaseLetter(char32_t c) {
    if (c >= U'a' && c <= U'z') {
        return c - 0x20;
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x131) {
        return U'I'; // dotless i
    }
    if (c == 0x17F) {
        return U'S'; // long s
    }
    // Latin Extended-A pairs capital and small letter; the capital comes first, except in the
    // two runs that start on an odd code.
    const bool oddFirst = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool evenFirst = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    if ((evenFirst && (c & 1) == 1) || (oddFirst && (c & 1) == 0)) {
        return c - 1;
    }
    return c;
}

std::uint8_t RdsCodeOf(char32_t c) {
    if (c >= 0x20 && c < 0x7F && kTable[c] == c) {
        return static_cast<std::uint8_t>(c);
    }
    for (unsigned code = 0x20; code < kTable.size(); ++code) {
        if (kTable[code] == c && c != 0) {
            return static_cast<std::uint8_t>(code);
        }
    }
    return 0;
}

void AppendRdsCharacter(std::string& out, char32_t c, std::size_t limit) {
    if (IsInvisible(c)) {
        return;
    }
    if (const std::uint8_t code = RdsCodeOf(c)) {
        const char byte = static_cast<char>(code);
        Append(out, std::string_view(&byte, 1), limit);
        return;
    }
    if (IsSpace(c)) {
        Append(out, " ", limit);
        return;
    }
    for (const Substitute& substitute : kSubstitutes) {
        if (substitute.character == c) {
            Append(out, substitute.codes, limit);
            return;
        }
    }
    char base = ' ';
    if (c == 0xFF) {
        base = 'y';
    } else if (c >= 0x100 && c < 0x180) {
        base = kLatinExtendedABase[c - 0x100];
    }
    Append(out, std::string_view(&base, 1), limit);
}

void AppendRdsText(std::string& out, std::string_view utf8, bool upperCase, std::size_t limit) {
    std::size_t position = 0;
    while (position < utf8.size() && out.size() < limit) {
        const char32_t c = NextCharacter(utf8, position);
        AppendRdsCharacter(out, upperCase ? UpperCaseLetter(c) : c, limit);
    }
}

char32_t CharacterOfRdsCode(std::uint8_t code) {
    return kTable[code];
}

} // namespace quorvane
