#pragma once

#include "transmitter/RdsClock.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The script language of the PS name and the RadioText: frames separated by "/", each with
// an optional timing prefix before its first ":", scroll ("<", ">") and word-split
// ("|") marks, and escapes for literal characters, live time and date fields, included
// script files (\F), read text files (\R) and current-track information (\W). A ":" closes
// the timing prefix only after a valid timing; any other colon is text. Scripts and the files
// they read are UTF-8; a frame's text comes out in RDS character codes (RdsCharacters.h), one
// byte per character on the display.
//
// Bounds, so that no script can stall the transmitter's thread or exhaust memory: a file is
// read up to kMaxFileBytes, a frame reads at most kMaxFileReadsPerFrame files (a file that
// includes itself stops there), and the working text and the frame's text each stay within
// kMaxTextBytes, or the script's own length when that is longer (an inclusion that would
// pass it inserts nothing; characters past it are dropped).
//
// Runs on the transmitter's thread; no locks. Storage is reserved at construction and in
// set(), so parsing allocates only for scripts larger than any before.

namespace quorvane {

// Text files named in scripts. The transmitter never opens files itself: the front end
// supplies the reader, and tests supply their own.
class ScriptFileSource {
public:
    virtual ~ScriptFileSource() = default;
    // Copies the start of the file `name`, at most `capacity` bytes, into `buffer`. Returns
    // the number of bytes copied, or -1 when the file cannot be read (missing, unreadable,
    // or not a regular file).
    virtual long read(const std::string& name, char* buffer, std::size_t capacity) = 0;
};

// What a frame's live fields and file escapes read.
struct ScriptServices {
    RdsClock* clock = nullptr;                 // none: time and date fields give "-"
    std::chrono::nanoseconds programmeTime{0}; // the moment of parsing
    ScriptFileSource* files = nullptr;         // none: every file escape inserts nothing
};

// One parsed frame.
struct ScriptFrame {
    std::string timing; // the timing prefix, empty when the frame has no ":"
    std::string text;   // RDS character codes
    int scroll = 0;     // number of "<" minus number of ">"
    int split = 0;      // number of "|"
};

class RdsTextScript {
public:
    static constexpr std::size_t kMaxFileBytes = 65536;
    static constexpr std::size_t kMaxTextBytes = 65536;
    static constexpr int kMaxFileReadsPerFrame = 8;
    static constexpr int kMaxFieldWidth = 64;

    // The fixed text of every current-track field: this program has no media player.
    static constexpr std::string_view kTrackInfoText =
        "ERROR: CURRENT TRACK INFO IS ONLY AVAILABLE IN THE WINAMP PLUGIN VERSION OF QUORVANE";

    RdsTextScript();

    // Stores the script (an empty one as a single space). It takes effect at once before
    // first use or while the running copy is at its start, otherwise at the next restart.
    void set(std::string_view text);
    // Starts reading the stored script from its beginning.
    void restart();
    // Parses the next frame; false when the running copy is exhausted.
    bool nextFrame(ScriptFrame& frame, const ScriptServices& services);

    std::string source;           // the script as set
    std::string working;          // the running copy; file inclusion rewrites it
    std::size_t readPosition = 0; // where the next frame starts in working
    bool firstUse = true;         // true until the first set()

private:
    void reserveWorking();
    void appendTimeField(std::string& out, bool date, const ScriptServices& services);
    void appendFileEscape(std::string& out, char letter, const ScriptServices& services);
    // Reads `name` into fileData (fileContents is what was read); false when the file
    // cannot be read or the frame has read its share of files.
    bool readFile(const std::string& name, const ScriptServices& services);

    int fileReads = 0;             // files read by the frame being parsed
    std::vector<char> fileData;    // raw file contents, kMaxFileBytes
    std::string_view fileContents; // the part of fileData the last read filled
    std::string fileText;          // an included file's characters, as script text
    std::string fileName;          // the quoted name of a file escape
    std::string rewritten;         // scratch for the working text of an inclusion
};

// True when `timing` is a timing prefix: empty, or items "[from[..[to]]=]value" separated by
// commas, each value numbers closed by "s" or "t" ("2s", "<1=1.5s,2..-2=2t,-1=1.5s").
bool IsValidTiming(std::string_view timing);

} // namespace quorvane
