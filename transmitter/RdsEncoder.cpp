#include "transmitter/RdsEncoder.h"

#include "dsp/FftBandPassFilter.h"
#include "transmitter/RdsCharacters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace quorvane {
namespace {

// RDS checkword generator, IEC 62106: g(x) = x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1.
constexpr std::uint32_t kGenerator = 0x5B9;
constexpr int kCheckBits = 10;

// Remainders of x^(10 + i) modulo g(x), one per information bit i: the checkword of an
// information word is the XOR of the entries of its set bits.
constexpr std::array<std::uint16_t, 16> MakeCheckTable() {
    std::array<std::uint16_t, 16> table{};
    std::uint32_t remainder = 1u << kCheckBits;
    for (int i = 0; i < 16; ++i) {
        if (remainder & (1u << kCheckBits)) {
            remainder ^= kGenerator;
        }
        table[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(remainder);
        remainder <<= 1;
    }
    return table;
}
constexpr std::array<std::uint16_t, 16> kCheckTable = MakeCheckTable();

constexpr int kPsWidth = 8;
constexpr int kRadioTextWidth = 64;
constexpr int kRadioTextEnded = 10000 + 4; // position after a segment with a carriage return
constexpr char kCarriageReturn = 13;       // the RadioText end-of-message marker
constexpr int kLargestFmCode = 204;
constexpr int kLfMfFiller = 250;  // precedes an LF or MF frequency in the AF list
constexpr int kAfFiller = 205;    // fills an odd AF list
constexpr int kAfCountBase = 224; // first AF code: 224 + number of frequencies
constexpr float kShapingUpperHz = 2400.0f;

// RadioText+: its application identification, the group that carries its tags (11A, in
// the five bits of group type and version), and the content types of its two tags.
constexpr std::uint16_t kRtPlusAid = 0x4BD7;
constexpr int kRtPlusTagGroup = (11 << 1) | 0;
constexpr int kItemTitle = 1;
constexpr int kItemArtist = 4;

// Where `tag` stands in the RadioText on air (64 characters, padded with carriage returns):
// start and length, or nothing for an empty tag, one not found, or one longer than
// `longest`.
struct TagPlace {
    int start = 0;
    int length = 0; // 0: not found
};
TagPlace FindTag(std::string_view onAir, std::string_view tag, int longest) {
    if (tag.empty() || static_cast<int>(tag.size()) > longest) {
        return {};
    }
    const std::size_t at = onAir.find(tag);
    if (at == std::string_view::npos) {
        return {};
    }
    return {static_cast<int>(at), static_cast<int>(tag.size())};
}

constexpr std::uint16_t Bit(bool on, int position) {
    return static_cast<std::uint16_t>(on ? 1u << position : 0u);
}

} // namespace

std::uint32_t EncodeRdsBlock(std::uint16_t information, std::uint16_t offsetWord) {
    std::uint16_t check = 0;
    for (int i = 0; i < 16; ++i) {
        if (information & (1u << i)) {
            check ^= kCheckTable[static_cast<std::size_t>(i)];
        }
    }
    return (static_cast<std::uint32_t>(information) << kCheckBits) | (check ^ offsetWord);
}

RdsEncoder::RdsEncoder() : shapingFilter(std::make_unique<FftBandPassFilter>()) {
    psPage.width = kPsWidth;
    psPage.padWithSpaces = true;
    rtPage.width = kRadioTextWidth;
    rtPage.padWithSpaces = false;
    for (RdsPage* page : {&psPage, &rtPage}) {
        page->characters.reserve(64 * 64);
        page->scrollIndex.reserve(64);
        page->duration.reserve(64);
        page->minRepeats.reserve(64);
    }
    psStream.page = &psPage;
    psStream.kind = kProgrammeService;
    rtStream.page = &rtPage;
    rtStream.kind = kRadioText;
    ctStream.kind = kClockTime;
    frame.timing.reserve(RdsTextScript::kMaxTextBytes);
    frame.text.reserve(RdsTextScript::kMaxTextBytes);
}

RdsEncoder::~RdsEncoder() = default;

std::chrono::nanoseconds RdsEncoder::programmeTime() const {
    // bits * 16 / 19000 s, exactly, in integer arithmetic.
    const std::int64_t scaled = bitCounter * 16;
    const std::int64_t seconds = scaled / 19000;
    const std::int64_t remainder = scaled % 19000;
    return std::chrono::nanoseconds(seconds * 1000000000 + remainder * 1000000000 / 19000);
}

int RdsEncoder::nextBit() {
    if (blockIndex >= 4 && !loadGroup()) {
        ++bitCounter;
        return 0; // no group for this bit period; the next one tries again
    }
    const int bit = static_cast<int>(
        (group[static_cast<std::size_t>(blockIndex)] >> (kBlockBits - 1 - bitIndex)) & 1u);
    if (++bitIndex == kBlockBits) {
        bitIndex = 0;
        ++blockIndex;
    }
    ++bitCounter;
    return bit;
}

RdsStream& RdsEncoder::streamOf(int kind) {
    return kind == kProgrammeService ? psStream : (kind == kRadioText ? rtStream : ctStream);
}

void RdsEncoder::replaceScript(int kind, std::string_view text) {
    RdsTextScript& script = kind == kProgrammeService ? psScript : rtScript;
    RdsStream& stream = kind == kProgrammeService ? psStream : rtStream;
    script.set(text);
    script.restart();
    // The stream finds its page exhausted at its next group and lays out the new script.
    (kind == kProgrammeService ? psPage : rtPage).clear();
    stream.frameIndex = -1;
    stream.position = 99999;
    stream.repeatCount = 0;
    stream.frameStartGroup = groupCounter;
}

void RdsEncoder::setRadioTextPlusItem(std::string_view title, std::string_view artist) {
    const bool wasOn = radioTextPlusOn();
    // Matched against the RadioText as sent: in the RDS character table.
    std::string titleCodes, artistCodes;
    AppendRdsText(titleCodes, title, false, kRadioTextWidth);
    AppendRdsText(artistCodes, artist, false, kRadioTextWidth);
    if (titleCodes != rtPlusTitle || artistCodes != rtPlusArtist) {
        rtPlusItemToggle = !rtPlusItemToggle;
    }
    rtPlusTitle = std::move(titleCodes);
    rtPlusArtist = std::move(artistCodes);
    if (!wasOn) {
        rtPlusCounter = 0; // the announcement goes first
    }
}

bool RdsEncoder::loadGroup() {
    // RadioText takes a growing share while a PS frame stays on air: 1 group in 8 during its
    // first three transmissions, 1 in 4 during the next three, then every second group.
    const int repeats = psStream.repeatCount;
    const int interval = repeats < 3 ? 8 : (repeats < 6 ? 4 : 2);
    int kind = kProgrammeService;
    // ">=": the interval can drop below a counter that has already passed it.
    if (++rtCounter >= interval) {
        rtCounter = 0;
        kind = radioTextEnabled ? kRadioText : kProgrammeService;
    }
    ClockReading reading;
    if (clockTimeEnabled && clock != nullptr && clock->read(programmeTime(), reading)) {
        if (reading.utc.second == 0 && reading.utc.minute != lastClockMinute) {
            lastClockMinute = reading.utc.minute;
            kind = kClockTime;
        }
    }
    blockIndex = 0;
    bitIndex = 0;
    if (kind != kClockTime && radioTextPlusOn()) {
        const int slot = rtPlusCounter;
        rtPlusCounter = (rtPlusCounter + 1) % kRtPlusCycle;
        if (slot == 0) {
            buildRadioTextPlusAnnouncement();
            return true;
        }
        if (slot % kRtPlusTagEvery == kRtPlusTagEvery / 2 && radioTextOnAir) {
            buildRadioTextPlusTags();
            return true;
        }
    }

    RdsStream& stream = streamOf(kind);
    if (buildGroup(kind, reading)) {
        return true;
    }
    // The frame is exhausted. While the page goes on, the boundary costs one group: the last
    // text group goes out again.
    if (stream.advance(groupCounter)) {
        return resendTextGroup();
    }
    refillPage(kind);
    if (buildGroup(kind, reading)) {
        return true;
    }
    if (stream.advance(groupCounter)) {
        return resendTextGroup();
    }
    blockIndex = 4;
    return false;
}

bool RdsEncoder::resendTextGroup() {
    if (!textGroupLoaded) {
        blockIndex = 4;
        return false;
    }
    group = lastTextGroup;
    return true;
}

void RdsEncoder::refillPage(int kind) {
    RdsTextScript& script = kind == kProgrammeService ? psScript : rtScript;
    const ScriptServices services{clock, programmeTime(), files};
    if (!script.nextFrame(frame, services)) {
        script.restart();
        if (!script.nextFrame(frame, services)) {
            return;
        }
    }
    pageBuilder.layout(kind == kProgrammeService ? psPage : rtPage, frame.timing, frame.text,
                       frame.scroll, frame.split,
                       kind == kProgrammeService ? kPsDefaultDuration : kRadioTextDefaultDuration);
}

bool RdsEncoder::buildGroup(int kind, const ClockReading& utc) {
    switch (kind) {
    case kProgrammeService:
        return buildProgrammeService();
    case kRadioText:
        return buildRadioText();
    default:
        buildClockTime(utc);
        return true;
    }
}

void RdsEncoder::store(std::uint16_t b, std::uint16_t c, std::uint16_t d, bool textGroup) {
    group[0] = EncodeRdsBlock(static_cast<std::uint16_t>(pi & 0xFFFF), kRdsOffsetA);
    group[1] = EncodeRdsBlock(b, kRdsOffsetB);
    group[2] = EncodeRdsBlock(c, kRdsOffsetC);
    group[3] = EncodeRdsBlock(d, kRdsOffsetD);
    if (textGroup) {
        lastTextGroup = group;
        textGroupLoaded = true;
    }
    ++groupCounter;
}

bool RdsEncoder::buildProgrammeService() {
    RdsStream& s = psStream;
    if (s.frameIndex < 0 || s.frameIndex >= psPage.frameCount || s.position >= kPsWidth) {
        return false;
    }
    const int segment = s.position / 2;
    // Decoder identification, one bit per segment: d3 first, d0 (stereo) last.
    const bool di[4] = {dynamicPty, compressed, artificialHead, stereo};
    const auto b = static_cast<std::uint16_t>(Bit(tp, 10) | ((pty & 31) << 5) | Bit(ta, 4) |
                                              Bit(music, 3) | Bit(di[segment], 2) | segment);

    if (afIndex == 0) {
        rebuildAfList();
    }
    const auto c =
        static_cast<std::uint16_t>(((afList[static_cast<std::size_t>(afIndex)] & 0xFF) << 8) |
                                   (afList[static_cast<std::size_t>(afIndex + 1)] & 0xFF));
    afIndex += 2;
    if (afIndex >= afCount) {
        afIndex = 0;
    }

    const auto first = static_cast<unsigned char>(psPage.at(s.frameIndex, s.position));
    const auto second = static_cast<unsigned char>(psPage.at(s.frameIndex, s.position + 1));
    const auto d = static_cast<std::uint16_t>((first << 8) | second);
    s.position += 2;
    store(b, c, d, true);
    return true;
}

void RdsEncoder::rebuildAfList() {
    int count = 1;
    int frequencies = 0;
    for (const int code : alternativeFrequencies) {
        if (code == 0) {
            continue;
        }
        if (code <= kLargestFmCode) {
            afList[static_cast<std::size_t>(count++)] = code;
        } else {
            // LF/MF: the filler, then the LF/MF code (1..15 LF, 16..135 MF).
            afList[static_cast<std::size_t>(count++)] = kLfMfFiller;
            afList[static_cast<std::size_t>(count++)] = code - kLargestFmCode;
        }
        ++frequencies;
    }
    if (frequencies == 0) {
        afList[0] = kAfFiller;
        afList[1] = kAfFiller;
        afCount = 2;
        return;
    }
    // The count code tells the number of frequencies; the LF/MF fillers are not counted.
    afList[0] = kAfCountBase + frequencies;
    if (count % 2 != 0) {
        afList[static_cast<std::size_t>(count++)] = kAfFiller;
    }
    afCount = count;
}

bool RdsEncoder::buildRadioText() {
    RdsStream& s = rtStream;
    if (s.frameIndex < 0 || s.frameIndex >= rtPage.frameCount || s.position >= kRadioTextWidth) {
        return false;
    }
    if (s.position == 0) {
        // A different text on air toggles the A/B flag, so receivers clear what they hold.
        const std::string_view text = rtPage.frameText(s.frameIndex);
        const std::string_view onAir(rtOnAir.data(), rtOnAir.size());
        if (radioTextOnAir && text != onAir) {
            textAbFlag = !textAbFlag;
        }
        std::copy(text.begin(), text.end(), rtOnAir.begin());
        radioTextOnAir = true;
    }
    const int segment = s.position / 4;
    unsigned char characters[4];
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        characters[i] = static_cast<unsigned char>(rtPage.at(s.frameIndex, s.position + i));
        ended = ended || characters[i] == kCarriageReturn;
    }
    const auto b = static_cast<std::uint16_t>(0x2000 | Bit(tp, 10) | ((pty & 31) << 5) |
                                              Bit(textAbFlag, 4) | segment);
    const auto c = static_cast<std::uint16_t>((characters[0] << 8) | characters[1]);
    const auto d = static_cast<std::uint16_t>((characters[2] << 8) | characters[3]);
    s.position = ended ? kRadioTextEnded : s.position + 4;
    store(b, c, d, true);
    return true;
}

void RdsEncoder::buildRadioTextPlusAnnouncement() {
    // 3A: the application's group in block B, its message (no template, no server control
    // bits) in block C, its identification in block D.
    const auto b =
        static_cast<std::uint16_t>(0x3000 | Bit(tp, 10) | ((pty & 31) << 5) | kRtPlusTagGroup);
    store(b, 0, kRtPlusAid, false);
}

void RdsEncoder::buildRadioTextPlusTags() {
    // 11A: item toggle and item running, then two tags of content type (6 bits), start
    // (6 bits) and length - 1 (6 bits for the first, 5 for the second).
    const std::string_view onAir(rtOnAir.data(), rtOnAir.size());
    int firstType = kItemTitle, secondType = kItemArtist;
    TagPlace first = FindTag(onAir, rtPlusTitle, 64);
    TagPlace second = FindTag(onAir, rtPlusArtist, 32);
    if (second.length == 0 && first.length <= 32) {
        // An artist too long for the short tag takes the long one.
        const TagPlace artist = FindTag(onAir, rtPlusArtist, 64);
        if (artist.length > 0) {
            second = first;
            first = artist;
            firstType = kItemArtist;
            secondType = kItemTitle;
        }
    }
    if (first.length == 0) {
        firstType = 0; // the dummy class: no tag
    }
    if (second.length == 0) {
        secondType = 0;
    }
    const bool running = first.length > 0 || second.length > 0;
    const int firstLength = std::max(first.length - 1, 0);
    const int secondLength = std::max(second.length - 1, 0);
    const auto b = static_cast<std::uint16_t>(0xB000 | Bit(tp, 10) | ((pty & 31) << 5) |
                                              Bit(rtPlusItemToggle, 4) | Bit(running, 3) |
                                              ((firstType >> 3) & 7));
    const auto c = static_cast<std::uint16_t>(((firstType & 7) << 13) | ((first.start & 63) << 7) |
                                              ((firstLength & 63) << 1) | ((secondType >> 5) & 1));
    const auto d = static_cast<std::uint16_t>(((secondType & 31) << 11) |
                                              ((second.start & 63) << 5) | (secondLength & 31));
    store(b, c, d, false);
}

void RdsEncoder::buildClockTime(const ClockReading& reading) {
    const CivilTime& t = reading.utc;
    // Modified Julian Day, the standard's conversion, in 64 bits: a clock started far in the
    // future (SOURCE_DATE_EPOCH) gives years whose day count passes the int range; the group
    // carries the day's low 17 bits either way.
    const int leap = t.month <= 2 ? 1 : 0;
    const std::int64_t years = std::int64_t{t.year} - 1900;
    const std::int64_t mjd =
        14956 + t.day +
        static_cast<std::int64_t>(std::trunc(static_cast<double>(years - leap) * 365.25)) +
        static_cast<int>(std::trunc((t.month + 1 + 12 * leap) * 30.6001));
    // Local offset in half hours, from units of 6 minutes truncated toward zero.
    const std::int64_t sixMinutes = reading.localOffsetSeconds / 360;
    const int halfHours = static_cast<int>((std::llabs(sixMinutes) + 2) / 5);
    const bool negative = sixMinutes < 0;

    const auto b =
        static_cast<std::uint16_t>(0x4000 | Bit(tp, 10) | ((pty & 31) << 5) | ((mjd >> 15) & 3));
    const auto c = static_cast<std::uint16_t>(((mjd & 0x7FFF) << 1) | ((t.hour >> 4) & 1));
    const auto d = static_cast<std::uint16_t>(((t.hour & 15) << 12) | ((t.minute & 63) << 6) |
                                              Bit(negative, 5) | (halfHours & 31));
    std::snprintf(ctStream.displayText, sizeof ctStream.displayText,
                  "%4d/%02d/%02d  %2d:%02d %s %02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  negative ? "-" : "+", halfHours / 2, 30 * (halfHours % 2));
    store(b, c, d, false);
}

void RdsEncoder::buildWaveTables(float mpxSampleRate) {
    const double samples = std::floor(16.0 * mpxSampleRate / 19000.0 + 0.5);
    if (!(samples >= 1.0)) {
        tables.clear();
        tableLength = 0;
        tableBitSamples = 0;
        return;
    }
    const int n = static_cast<int>(std::min(samples, 1e7));
    tableBitSamples = n;
    tableLength = static_cast<unsigned>(n) + 1;
    tables.assign(kHistories * static_cast<std::size_t>(tableLength), 0.0f);

    FftBandPassFilter& filter = *shapingFilter;
    filter.sampleRate = mpxSampleRate;
    filter.upperHz = kShapingUpperHz;

    const auto pushFrame = [&filter](float value) {
        float left = value;
        float right = value;
        filter.PushSample(left);
        filter.PushSample(right);
        return left;
    };
    for (int history = 0; history < kHistories; ++history) {
        // A fresh stream for every table: the block filter then meets each symbol at the
        // same position within its blocks, so no table depends on the order of the builds.
        filter.ConfigureBlocks(0, false);
        const int latencyFrames = filter.latencyFloats / 2;
        for (int i = 0; i < latencyFrames; ++i) {
            pushFrame(0.0f);
        }
        // Oldest, middle and newest coded bit, one full sine period each: the biphase symbol.
        int count = -latencyFrames;
        for (int k = 0; k < 3; ++k) {
            const float sign = ((history >> (2 - k)) & 1) != 0 ? 1.0f : -1.0f;
            for (int i = 0; i < n; ++i) {
                const double phase = 2.0 * std::numbers::pi * i / n;
                pushFrame(static_cast<float>(std::sin(phase) * 32768.0) * sign);
                ++count;
            }
        }
        while (count < n) {
            pushFrame(0.0f);
            ++count;
        }
        // The filter's output now reaches the middle bit.
        float* table = tables.data() + static_cast<std::size_t>(history) * tableLength;
        for (unsigned i = 0; i < tableLength; ++i) {
            table[i] = pushFrame(0.0f);
        }
    }
}

} // namespace quorvane
