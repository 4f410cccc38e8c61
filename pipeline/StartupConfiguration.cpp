#include "pipeline/StartupConfiguration.h"

#include "dsp/RealFft.h"
#include "pipeline/SettingsBridge.h"
#include "transmitter/RdsClock.h"

namespace quorvane {

StartupState ConfigureAtStartup(Processor& processor, const StartupEnvironment& environment) {
    StartupState state;
    state.multiProcessor = MultiProcessorFrom(environment);
    for (std::string& name : processor.settings.presets.recentFiles) {
        name.clear();
    }
    PrepareRealFft();
    state.iniPath = IniPathFrom(environment);

    RdsEncoder& rds = *processor.rdsEncoder;
    rds.psScript.set(DefaultPsScript());
    rds.rtScript.set(DefaultRadioTextScript());
    // The RDS codes and flags of the built-in settings; the stereo flag follows the stereo
    // encoder once the chain is configured.
    ApplyRdsSettings(SettingsRecord(), processor);
    rds.stereo = false;
    if (const std::optional<std::int64_t> start = ReproducibleStartFrom(environment)) {
        rds.programmeClock.start(UnixTime{*start, 0});
    } else {
        rds.programmeClock.start(WallClockNow());
    }

    // Without drivers the ASIO driver in force stays as the settings have it (none).
    if (!state.asioDrivers.empty()) {
        processor.settings.asio.driver = 0;
    }
    processor.settingsChanged = true;
    return state;
}

} // namespace quorvane
