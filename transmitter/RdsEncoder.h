#pragma once

#include "transmitter/RdsClock.h"
#include "transmitter/RdsPage.h"
#include "transmitter/RdsSource.h"
#include "transmitter/RdsTextScript.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The Radio Data System encoder (IEC 62106): it assembles version-A groups 0A (programme
// service name, switching information, alternative frequencies), 2A (RadioText), 4A
// (clock time) and, while an item is tagged, 3A and 11A (RadioText+), protects each 16-bit block
// with the RDS checkword and its offset word, chooses which group goes next, and hands out one data
// bit per bit period (1187.5 bit/s, 16 pilot cycles). The transmitter stage does the differential
// coding and plays the shaped biphase symbols precomputed here, 57 kHz subcarrier locked to the
// pilot.
//
// Timing: all text timing counts groups (104 bits, 87.58 ms). The clock advances with the
// bits handed out, so programme time, not processing speed, paces the clock-time groups and
// the live fields.
//
// Threads: nextBit() and waveTable() run on the transmitter's thread; buildWaveTables() and
// the parameters belong to the refresh and settings paths of the same owner. No locks.
// nextBit() allocates nothing except when a script frame lays out into a page larger than
// any before; buildWaveTables() allocates its tables.

namespace quorvane {

class FftBandPassFilter;

class RdsEncoder : public RdsSource {
public:
    static constexpr int kAlternativeFrequencyEntries = 25; // "RDS Alternative frequency 1..25"
    static constexpr int kMaxAfCodes = 2 * kAlternativeFrequencyEntries + 2;
    static constexpr int kHistories = 8;
    static constexpr int kBlockBits = 26; // 16 information bits above a 10-bit check part
    static constexpr float kPsDefaultDuration = 1.5f;         // s
    static constexpr float kRadioTextDefaultDuration = 60.0f; // s

    enum Kind { kProgrammeService = 0, kRadioText = 1, kClockTime = 2 };

    RdsEncoder();
    ~RdsEncoder() override;
    RdsEncoder(const RdsEncoder&) = delete;
    RdsEncoder& operator=(const RdsEncoder&) = delete;

    // The next data bit (0 or 1), once per RDS bit period.
    int nextBit() override;
    // The symbol tables for a composite rate, Hz.
    void buildWaveTables(float mpxSampleRate) override;
    // Sample `index` of the symbol for a coded-bit history (newest bit in bit 0); 0 beyond
    // the table.
    float waveTable(int history, int index) const override {
        return static_cast<unsigned>(index) < tableLength
                   ? tables[(static_cast<unsigned>(history) & 7u) * tableLength +
                            static_cast<unsigned>(index)]
                   : 0.0f;
    }
    const float* waveTableBlock(unsigned& length) const override {
        length = tableLength;
        return tableLength > 0 ? tables.data() : nullptr;
    }
    // Samples per bit of the tables in force (each table holds one more); 0 before the first
    // build.
    int samplesPerBit() const { return tableBitSamples; }

    // The programme time at the current bit: bits handed out so far times 16 / 19000 s.
    std::chrono::nanoseconds programmeTime() const;

    // Replaces the PS (kProgrammeService) or RadioText script while on air: the frame being
    // sent ends, and the new script's first frame goes out from the stream's next group.
    // Allocates for a script larger than any before.
    void replaceScript(int kind, std::string_view text);

    // RadioText+ (the RT+ open data application, AID 0x4BD7): the item's title and artist,
    // tagged where they stand in the RadioText on air (UTF-8, matched in the RDS character
    // table as sent). A new item toggles the item flag; both empty ends the tagging, and
    // with it groups 3A and 11A.
    void setRadioTextPlusItem(std::string_view title, std::string_view artist);
    bool radioTextPlusOn() const { return !rtPlusTitle.empty() || !rtPlusArtist.empty(); }

    // Parameters, written by the settings path. Out-of-range values are masked to their
    // field widths when a group is built, so they cannot change the group type.
    int pi = 0xFFFF; // programme identification, 16 bits
    int pty = 0;     // programme type, 5 bits
    bool tp = false; // traffic programme
    bool ta = false; // traffic announcement
    bool music = true;
    bool artificialHead = false; // decoder identification d1
    bool compressed = true;      // d2
    bool dynamicPty = false;     // d3
    bool stereo = false;         // d0: the stereo encoder is on
    // Codes: 0 none, 1..204 FM 87.6..107.9 MHz, 205..219 LF and 220..339 MF in 9 kHz steps.
    std::array<int, kAlternativeFrequencyEntries> alternativeFrequencies{};
    bool clockTimeEnabled = true;
    bool radioTextEnabled = true;
    RdsTextScript psScript; // the PS name script
    RdsTextScript rtScript; // the RadioText script

    // Time and file sources. `clock` reads programmeClock unless a test or the start-up
    // configuration points it elsewhere; without `files` every file escape inserts nothing.
    ProgrammeClock programmeClock;
    RdsClock* clock = &programmeClock;
    ScriptFileSource* files = nullptr;

    // Running state
    RdsPageBuilder pageBuilder;
    RdsPage psPage; // width 8, padded with spaces
    RdsPage rtPage; // width 64, padded with carriage returns
    RdsStream psStream;
    RdsStream rtStream;
    RdsStream ctStream;
    std::array<std::uint32_t, 4> group{}; // blocks A, B, C, D of the group being sent
    int blockIndex = 9999;                // block being sent; 4 or more: no group loaded
    int bitIndex = 0;                     // bit within the block, 0..25
    int rtCounter = 0;                    // groups since the last RadioText opportunity
    std::int64_t groupCounter = 0;        // groups built, of any kind
    std::int64_t bitCounter = 0;          // bits handed out since start
    std::array<int, kMaxAfCodes> afList{};
    int afCount = 0;                // codes in afList
    int afIndex = 0;                // next pair of afList to send
    int lastClockMinute = -1;       // UTC minute of the last clock-time group
    bool textAbFlag = false;        // RadioText A/B flag: toggles whenever a new text goes on air
    bool radioTextOnAir = false;    // rtOnAir holds the text on air
    std::array<char, 64> rtOnAir{}; // the RadioText frame last started
    std::array<std::uint32_t, 4> lastTextGroup{}; // the last 0A or 2A group loaded
    bool textGroupLoaded = false;
    std::string rtPlusTitle;       // RadioText+ item title in RDS codes; empty: not tagged
    std::string rtPlusArtist;      // RadioText+ item artist in RDS codes; empty: not tagged
    bool rtPlusItemToggle = false; // toggles with every new item
    int rtPlusCounter = 0;         // groups since RadioText+ went on, 0 .. kRtPlusCycle - 1

    // RadioText+ timing, in groups: the announcement (3A) once per cycle, about every 3.5 s,
    // the tags (11A) four times per cycle, about every 0.9 s.
    static constexpr int kRtPlusCycle = 40;
    static constexpr int kRtPlusTagEvery = 10;

private:
    // Loads the next group into `group`; false when there is none for this bit period.
    bool loadGroup();
    bool buildGroup(int kind, const ClockReading& utc);
    bool buildProgrammeService();
    bool buildRadioText();
    void buildClockTime(const ClockReading& reading);
    void rebuildAfList();
    void refillPage(int kind);
    bool resendTextGroup();
    void buildRadioTextPlusAnnouncement();
    void buildRadioTextPlusTags();
    void store(std::uint16_t b, std::uint16_t c, std::uint16_t d, bool textGroup);
    RdsStream& streamOf(int kind);

    std::unique_ptr<FftBandPassFilter> shapingFilter; // shapes the symbols, 2400 Hz low-pass
    // The eight biphase wave tables back to back: for each history of three coded bits, the
    // shaped symbol of its middle bit over one bit period plus one sample, about +-32768.
    std::vector<float> tables;
    unsigned tableLength = 0; // samples per table
    int tableBitSamples = 0;
    ScriptFrame frame; // the frame being laid out
};

// One RDS block: 16 information bits above the checkword XOR the offset word (26 bits).
std::uint32_t EncodeRdsBlock(std::uint16_t information, std::uint16_t offsetWord);

// The offset words A, B, C and D of IEC 62106.
inline constexpr std::uint16_t kRdsOffsetA = 0x0FC;
inline constexpr std::uint16_t kRdsOffsetB = 0x198;
inline constexpr std::uint16_t kRdsOffsetC = 0x168;
inline constexpr std::uint16_t kRdsOffsetD = 0x1B4;

} // namespace quorvane
