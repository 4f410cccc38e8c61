#pragma once

#include <string>
#include <vector>

#include "pipeline/Processor.h"
#include "settings/IniFile.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsRecord.h"

// Moves settings between a settings record and the parameters in force of one Processor, by
// the landing table (pipeline/SettingsLanding.h): a value in force lives in the processor's
// Parameters, in a processing object, or on in processor.settings, so that every key survives
// a load (ApplySettings copies the whole record there, but only the fields without another
// home are read back from it); the few values that take more than a copy follow the rules
// stated here. Start-up code: call only while the processor is not processing.

namespace quorvane {

// Fills record with the parameters in force. Texts that a load takes over only from a file
// (the RDS scripts and the polled file name) are left empty.
void CaptureSettings(const Processor& processor, SettingsRecord& record);

// Writes every field of record into the parameter it mirrors, converting where the record's
// form differs. Stages are not switched or rebuilt here; the refresh path derives them. A text
// of the record replaces the one in force only when it is not empty.
void ApplySettings(const SettingsRecord& record, Processor& processor);

// The RDS codes and flags of record into the encoder, and its scripts where it holds them.
void ApplyRdsSettings(const SettingsRecord& record, Processor& processor);
// A file's PS and RadioText scripts (where fm holds them) into the encoder.
void ApplyRdsScripts(const FmTransmitterSettings& fm, RdsEncoder& rds);

// Loads one settings file: captures the parameters in force, overwrites what the file holds,
// applies the result. Returns false when the file cannot be opened or read; the parameters
// then stay as they were and the run can go on with them. report, when given, receives what
// the user should be told (unreadable and why, no settings, unknown names, values held in
// range or not of their kind, a PS text too long for the display).
bool LoadSettingsFile(Processor& processor, const std::string& path,
                      SettingsReport* report = nullptr);

// The same for settings already in memory; warnings receives the range warnings.
void LoadSettings(Processor& processor, const IniFile& ini,
                  std::vector<std::string>* warnings = nullptr);

// Writes every key of the settings in force to path, with the comment lines of commentsFrom
// (the file merged in) where they stood. Returns false when it cannot be written.
bool WriteSettingsFile(const Processor& processor, const std::string& path,
                       const IniFile* commentsFrom = nullptr);

} // namespace quorvane
