#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The commands of the control channel (`--control PATH`), one per line:
//
//   ps SCRIPT         the PS name script            rt SCRIPT       the RadioText script
//   ta 0|1            traffic announcement          tp 0|1          traffic programme
//   ms M|S            music or speech               pty 0..31       programme type
//   pi HHHH           programme identification (hex)
//   title TEXT        RadioText+ item title         artist TEXT     RadioText+ item artist
//   [Section] Key=Value   any settings key, applied as a reload
//   reload            the settings file again       status          the figures, one JSON line
//
// Command words are matched without regard to letter case. Scripts are those of the settings
// file ("RDS PS text", "RDS RadioText text"). Parsing checks everything it can without the
// processor: the value's form and range, the key's existence. Pure functions, any thread.

namespace quorvane {

inline constexpr std::size_t kControlLineLimit = 4096; // bytes per line, the line end excluded

struct ControlCommand {
    enum class Kind {
        ProgrammeService,
        RadioText,
        TrafficAnnouncement,
        TrafficProgramme,
        MusicSpeech,
        ProgrammeType,
        ProgrammeIdentification,
        Title,
        Artist,
        Setting,
        Reload,
        Status,
    };
    Kind kind = Kind::Status;
    std::string text; // scripts and tags; Setting: the key as a settings file ("[S]\nK=V\n")
    int value = 0;    // flags (music: 1), PTY, PI
};

struct ParsedControlLine {
    bool valid = false;
    ControlCommand command; // when valid
    std::string error;      // otherwise: the reply, "error: ..."
};

// One line without its line end (a trailing carriage return is ignored).
ParsedControlLine ParseControlLine(std::string_view line);

} // namespace quorvane
