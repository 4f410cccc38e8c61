/*
 * Applies the commands queued by the control thread to the running processor, and publishes status
 * snapshots back to it. Apply takes a batch, changes the RDS encoder or reloads the settings, and
 * marks each command done once its answer is filled in. Publish goes the other way: Fill merges
 * the caller's figures with the processor's own state, and the result goes to the queue's status
 * board. The reload count ties the two together, since Apply raises it and the next Publish
 * reports it.
 */
#include "frontend/LiveSettings.h"

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

LiveSettings::LiveSettings(LiveCommandQueue& commands, std::string file)
    : queue(commands), settingsFile(std::move(file)) {
    // Reserved up front so that a batch within the queue's capacity needs no growth on the
    // processing thread.
    taken.reserve(LiveCommandQueue::kCapacity);
}

void LiveSettings::Fill(RunStatus& status, const Processor& processor,
                        const RunStatus& figures) const {
    status = figures; // its empty file name keeps the capacity: no allocation
    const MultibandDynamics& multiband = *processor.multibandCompressor;
    status.bands = 0;
    if (processor.parameters.multibandEnabled) {
        status.bands = std::min(multiband.BandCount(), RunStatus::kMaxBands);
        // Bands count from 1 in the compressor but from 0 in the status, hence the shift by one
        // when storing.
        for (int band = 1; band <= status.bands; ++band) {
            // Below its ceiling, a band's gain is reduction: the mean of the two channels.
            const float ceiling = std::max(multiband.maxGain[band], 1e-9f);
            const double ratio =
                0.5 * (multiband.gain[band][0] + multiband.gain[band][1]) / ceiling;
            // With a ceiling of 2 and both gains at 1, the ratio is 0.5 and the figure is about 6
            // dB. A ratio of 1 or more gives 0, so reduction is never negative, and the floor of
            // 1e-9 keeps the logarithm finite, at 180 dB at most.
            status.gainReductionDb[static_cast<std::size_t>(band - 1)] =
                ratio >= 1.0 ? 0.0 : -20.0 * std::log10(std::max(ratio, 1e-9));
        }
    }
    status.transmitter = processor.fmActive;
    status.pilot = processor.fmActive && processor.transmitter.stereoEncoderOn;
    status.rds = processor.fmActive && processor.transmitter.rdsEncoderOn;
    status.reloads = reloads;
    status.settingsFile = settingsFile;
}

void LiveSettings::Publish(const Processor& processor, const RunStatus& figures) {
    Fill(snapshot, processor, figures);
    queue.status.Publish(snapshot);
}

bool LiveSettings::Apply(Processor& processor) {
    if (!queue.TryTake(taken)) {
        return false; // the control thread is queueing: the next batch takes them
    }
    bool refresh = false;
    RdsEncoder& rds = *processor.rdsEncoder;
    FmTransmitterSettings& fm = processor.settings.fmTransmitter;
    for (const std::shared_ptr<LiveCommand>& entry : taken) {
        LiveCommand& c = *entry;
        // Stands unless a case below replaces it with an error.
        c.reply = "ok";
        using Kind = ControlCommand::Kind;
        switch (c.command.kind) {
        case Kind::ProgrammeService:
            rds.replaceScript(RdsEncoder::kProgrammeService, c.command.text);
            break;
        case Kind::RadioText:
            rds.replaceScript(RdsEncoder::kRadioText, c.command.text);
            break;
        case Kind::TrafficAnnouncement:
            rds.ta = c.command.value != 0;
            // The settings get the same value as the encoder, so the two agree after a live
            // change; the cases below do likewise.
            fm.rdsTa = rds.ta;
            break;
        case Kind::TrafficProgramme:
            rds.tp = c.command.value != 0;
            fm.rdsTp = rds.tp;
            break;
        case Kind::MusicSpeech:
            rds.music = c.command.value != 0;
            fm.rdsMusic = rds.music;
            break;
        case Kind::ProgrammeType:
            rds.pty = c.command.value;
            fm.rdsPty = rds.pty;
            break;
        case Kind::ProgrammeIdentification:
            rds.pi = c.command.value;
            fm.rdsPi = rds.pi;
            break;
        case Kind::Title:
            // Title and artist are set as a pair, so the half that did not change is passed back
            // in from the encoder.
            rds.setRadioTextPlusItem(c.command.text, rds.rtPlusArtist);
            break;
        case Kind::Artist:
            rds.setRadioTextPlusItem(rds.rtPlusTitle, c.command.text);
            break;
        case Kind::Setting:
        case Kind::Reload:
            if (c.settings) {
                // Copied before LoadSettings, which may change the sources; the comparison
                // afterwards restarts a script only if its text differs.
                const std::string ps = rds.psScript.source, rt = rds.rtScript.source;
                LoadSettings(processor, *c.settings, &c.warnings);
                // A new PS or RadioText goes on air now, not when the old script ends.
                if (rds.psScript.source != ps) {
                    rds.replaceScript(RdsEncoder::kProgrammeService,
                                      std::string(rds.psScript.source));
                }
                if (rds.rtScript.source != rt) {
                    rds.replaceScript(RdsEncoder::kRadioText, std::string(rds.rtScript.source));
                }
                ++reloads;
                refresh = true;
            } else {
                c.reply = "error: no settings to load";
            }
            // Filled in even when there were no settings to load: the answer then carries the
            // polling choice already in force.
            c.pollEnabled = processor.settings.dynamic.pollEnabled;
            c.pollFile = processor.settings.dynamic.pollFileName;
            break;
        case Kind::Status:
            break; // answered from the published snapshot, not queued
        }
        // Must stay the last write to the command: a thread that sees done with an acquire load
        // also sees the reply, warnings and polling fields.
        c.done.store(true, std::memory_order_release);
    }
    taken.clear();
    return refresh;
}

} // namespace quorvane
