#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text for the air: settings files and the text files that scripts read are UTF-8, while an
// RDS receiver shows the 8-bit basic character table of IEC 62106 (EN 50067 Annex E, table
// E.1). These functions turn one into the other. A character the table holds becomes its code;
// typographic dashes, quotes and spaces become their plain counterparts; a letter the table
// lacks becomes the letter without its accent; anything else becomes a space. Control
// characters are dropped. A byte that does not start a valid UTF-8 sequence is read as the
// Windows-1252 character of that code, so that a file saved in the old Windows encoding still
// shows its accents.
//
// Pure functions on immutable tables, safe from any thread; they allocate only when `out`
// grows past its capacity.

namespace quorvane {

// The next character of `text` from `position`, which is moved past it: a UTF-8 sequence, or
// one byte read as Windows-1252 when no valid sequence starts there. `position` must be below
// text.size().
char32_t NextCharacter(std::string_view text, std::size_t& position);

// Appends `character` to out as UTF-8.
void AppendUtf8(std::string& out, char32_t character);

// The capital of a Latin letter (ASCII, Latin-1, Latin Extended-A); anything else unchanged.
char32_t UpperCaseLetter(char32_t character);

// The RDS code of a character, or 0 when the table has no code for it.
std::uint8_t RdsCodeOf(char32_t character);

// Appends the RDS codes for `character` to out (none for a control character, more than one
// for a ligature or an ellipsis), while out is shorter than `limit`.
void AppendRdsCharacter(std::string& out, char32_t character, std::size_t limit);

// Appends the RDS codes of a whole UTF-8 text, each letter as its capital when upperCase,
// while out is shorter than `limit`.
void AppendRdsText(std::string& out, std::string_view utf8, bool upperCase, std::size_t limit);

// The character that an RDS code stands for on a receiver; 0 for a code without one.
char32_t CharacterOfRdsCode(std::uint8_t code);

} // namespace quorvane
