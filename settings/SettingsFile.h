#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/IniFile.h"
#include "settings/SettingsRecord.h"

// Reading and writing settings files (.qvp) through the key table. Reading overwrites only the
// fields whose keys the file holds (plus the rules particular to some keys); writing produces
// every key. Start-up code, single-threaded; nothing here touches processing objects.

namespace quorvane {

// Names of the sound devices present, against which "Device ID" and "Sound card" values are
// matched. The sound-card layer fills them; a device whose name cannot be obtained is entered
// as "" (failed query) or "ERROR: CRASH" (the query broke down).
struct DeviceNames {
    std::vector<std::string> outputs;     // device -1 (the system default) first, then 0, 1, ...
    std::vector<std::string> inputs;      // device -1 (the system default) first, then 0, 1, ...
    std::vector<std::string> asioDrivers; // driver 0, 1, ...
};

// What reading a file found that the user should hear about.
struct SettingsReport {
    bool unreadable = false; // cannot be opened or read, or too long for a settings file
    bool noSettings = false; // readable, but without a single "[section]" line
    std::string reason;      // why, when unreadable or without settings: "No such file ..."
    // One line per unknown or repeated section or key (with the nearest known name when one
    // is close), per value outside its key's range ("Warning: [%s] %s = %s is out of range,
    // using %s\n") and per value that is not of its key's kind (not a number, not on or off,
    // not one of the key's words), with what is kept instead; once per key.
    std::vector<std::string> warnings;
};

// Overwrites the fields of record whose keys the file at path holds, visiting the keys in table
// order. Returns false when the file cannot be opened or read; the record is then unchanged
// except for the rules that act on missing keys, exactly as for a file without keys. Numbers
// outside their key's range are held at its nearest end (not a number: the default).
bool ReadSettingsFile(SettingsRecord& record, const std::string& path,
                      const DeviceNames& devices = {}, SettingsReport* report = nullptr);

// The same from an INI image in memory; warnings, when given, receives the range warnings.
void ReadSettings(SettingsRecord& record, const IniFile& ini, const DeviceNames& devices = {},
                  std::vector<std::string>* warnings = nullptr);

// The complete settings text: every key of the table, grouped by section in the order in which
// the sections first appear. Numbers are written as the shortest text that reads back to the
// same value, held in their key's range. With commentsFrom, the comment lines of that file are
// kept, each before the section or key it stood before (the rest at the end).
std::string SettingsText(const SettingsRecord& record, const DeviceNames& devices = {},
                         const IniFile* commentsFrom = nullptr);

// Writes SettingsText to path, replacing the file. Returns false when it cannot be written.
bool WriteSettingsFile(const SettingsRecord& record, const std::string& path,
                       const DeviceNames& devices = {}, const IniFile* commentsFrom = nullptr);

// RDS alternative-frequency code of a frequency (MHz for FM, kHz for LF and MF): 0 for 0,
// 1 to 204 for 87.6 to 107.9 MHz, 205 to 219 for 153 to 279 kHz, 220 to 339 for 531 to 1602 kHz.
// Empty for any other value.
std::optional<int> AlternativeFrequencyCode(float frequency);

// The frequency of an AF code as written in a settings file ("87.6", "153", "0"); empty for a
// code that stands for no frequency.
std::string AlternativeFrequencyText(int code);

} // namespace quorvane
