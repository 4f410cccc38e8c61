// The RDS text scripts: arbitrary script text through frame parsing and page layout, for the
// PS name (8 characters) and the RadioText (64), with the programme clock driven by the
// fuzzer (its start anywhere a SOURCE_DATE_EPOCH can put it, and the programme time moving on
// by fuzzer-chosen steps between frames), and file escapes reading fuzzer-chosen text. Then
// the same script on air through the encoder for a stretch of groups. Properties:
//   - no crash;
//   - parsing ends: every nextFrame returns, its read position within the working text;
//   - every laid-out frame has the page width, with a timing entry per frame;
//   - the encoder hands out only 0 and 1 bits, and its pages stay well-formed.
//
// Input: 8 bytes of clock start, 8 bytes of programme-time steps, then the script; a zero
// byte ends the script and whatever follows it is the text of every file a script names.

#include "transmitter/RdsClock.h"
#include "transmitter/RdsEncoder.h"
#include "transmitter/RdsPage.h"
#include "transmitter/RdsTextScript.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Every file name reads the same fuzzer-chosen text, except names starting with '?', which
// are missing files.
class FuzzFiles : public quorvane::ScriptFileSource {
public:
    explicit FuzzFiles(std::string_view contents) : text(contents) {}
    long read(const std::string& name, char* buffer, std::size_t capacity) override {
        if (!name.empty() && name[0] == '?') {
            return -1;
        }
        const std::size_t count = std::min(capacity, text.size());
        if (count > 0) {
            std::memcpy(buffer, text.data(), count);
        }
        return static_cast<long>(count);
    }

private:
    std::string_view text;
};

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "RDS script property broken: %s\n", what);
        std::abort();
    }
}

void CheckPage(const quorvane::RdsPage& page, int width) {
    Require(page.width == width, "the page width changed");
    Require(page.frameCount >= 0, "negative frame count");
    const auto frames = static_cast<std::size_t>(page.frameCount);
    Require(page.characters.size() == frames * static_cast<std::size_t>(width),
            "a frame is not as wide as the page");
    Require(page.scrollIndex.size() >= frames && page.duration.size() >= frames &&
                page.minRepeats.size() >= frames,
            "a frame has no timing entry");
    for (std::size_t f = 0; f < frames; ++f) {
        Require(page.minRepeats[f] >= -1, "minimum repeats below -1");
        Require(!std::isnan(page.duration[f]), "a duration is not a number");
    }
}

std::uint64_t Little64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16 || size > 1 << 14) {
        return 0;
    }
    // SOURCE_DATE_EPOCH: any second from 0 to the largest 64-bit one.
    const auto startSeconds = static_cast<std::int64_t>(Little64(data) & INT64_MAX);
    const std::uint8_t* steps = data + 8; // programme time between frames, in 1/8 s
    const std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);
    const std::size_t end = rest.find('\0');
    const std::string_view script = rest.substr(0, end);
    const std::string_view fileText =
        end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    quorvane::ProgrammeClock clock;
    clock.start({startSeconds, 0});
    FuzzFiles files(fileText);
    quorvane::ScriptServices services;
    services.clock = &clock;
    services.files = &files;

    quorvane::RdsTextScript text;
    text.set(script);
    quorvane::RdsPageBuilder builder;
    quorvane::RdsPage ps;
    ps.width = 8;
    ps.padWithSpaces = true;
    quorvane::RdsPage radioText;
    radioText.width = 64;
    radioText.padWithSpaces = false;
    quorvane::ScriptFrame frame;
    // A script that includes itself runs on without end, as on air; a few dozen frames
    // reach every construct.
    for (int f = 0; f < 48; ++f) {
        services.programmeTime += std::chrono::milliseconds(125 * steps[f % 8]);
        if (!text.nextFrame(frame, services)) {
            text.restart();
            if (!text.nextFrame(frame, services)) {
                break;
            }
        }
        Require(text.readPosition <= text.working.size(), "read position past the script");
        builder.layout(ps, frame.timing, frame.text, frame.scroll, frame.split, 1.5f);
        CheckPage(ps, 8);
        builder.layout(radioText, frame.timing, frame.text, frame.scroll, frame.split, 60.0f);
        CheckPage(radioText, 64);
        // The frame advance walks the page to its end (or gives up on a long minimum).
        quorvane::RdsStream stream;
        stream.page = &ps;
        stream.frameIndex = 0;
        std::int64_t group = 0;
        for (int sent = 0; sent < 256 && ps.frameCount > 0; ++sent) {
            group += 1 + steps[sent % 8] % 4;
            const bool more = stream.advance(group);
            Require(stream.frameIndex >= 0 && stream.frameIndex < ps.frameCount,
                    "the frame index left the page");
            if (!more) {
                break;
            }
        }
    }

    // On air: the encoder refills its pages from the scripts as groups go out.
    const auto encoder = std::make_unique<quorvane::RdsEncoder>();
    encoder->clock = &clock;
    encoder->files = &files;
    encoder->psScript.set(script);
    encoder->rtScript.set(script);
    for (int bit = 0; bit < 104 * 48; ++bit) {
        const int value = encoder->nextBit();
        Require(value == 0 || value == 1, "a data bit is neither 0 nor 1");
    }
    CheckPage(encoder->psPage, 8);
    CheckPage(encoder->rtPage, 64);
    return 0;
}
