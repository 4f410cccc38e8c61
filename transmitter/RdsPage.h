#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A page: one script frame laid out into fixed-width display frames (8 characters for the PS
// name, 64 for RadioText), each with the time it must stay on air; and the stream state that
// walks a page frame by frame. Runs on the transmitter's thread; no locks. The page's arrays
// keep their capacity, so laying out allocates only for a page larger than any before.

namespace quorvane {

// One RDS group: 104 bits at 1187.5 bit/s, the unit of all text timing.
inline constexpr double kGroupSeconds = 104.0 / 1187.5;

struct RdsPage {
    std::string characters;       // all frames back to back, `width` characters each
    std::vector<int> scrollIndex; // per frame: 0 static; 1, 2, 3, ... along a scroll run
    std::vector<float> duration;  // per frame: minimum time on air, s; -1 = none
    std::vector<int> minRepeats;  // per frame: minimum complete transmissions; -1 = none
    int width = 8;                // 8 (PS) or 64 (RadioText)
    int frameCount = 0;
    bool padWithSpaces = true; // true: pad with spaces (PS); false: with carriage returns

    // Character `index` of frame `frame`; the caller keeps both in range.
    char at(int frame, int index) const {
        return characters[static_cast<std::size_t>(frame) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(index)];
    }
    std::string_view frameText(int frame) const {
        return std::string_view(characters)
            .substr(static_cast<std::size_t>(frame) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width));
    }
    void clear();
};

// Lays out one parsed script frame (timing, text, scroll and split counts) into a page.
class RdsPageBuilder {
public:
    RdsPageBuilder();

    void layout(RdsPage& page, std::string_view timing, std::string_view text, int scroll,
                int split, float defaultDuration);

private:
    // One item of a frame's timing prefix (the durations before its first ":").
    struct TimingItem {
        bool ranged = false; // had "=": from and to select frames
        int from = 0;
        int to = 0;
        float duration = -1.0f; // s, -1 = not given
        int repeats = -1;       // -1 = not given
    };

    void splitIntoChunks(std::string_view text, int split);
    void layoutChunk(RdsPage& page, std::string_view chunk, int scroll);
    void parseTiming(std::string_view timing);
    void applyTiming(RdsPage& page, int first, int last) const;

    std::vector<std::string_view> chunks;
    std::vector<TimingItem> items;
    std::string itemText; // one timing item without its spaces
};

// Transmission state of one group kind (0 PS, 1 RadioText, 2 clock time).
struct RdsStream {
    char displayText[48] = {}; // clock time only: the last clock time sent, as text
    int repeatCount = 0;       // complete transmissions of the current frame
    RdsPage* page = nullptr;   // the page it sends (none for clock time)
    int kind = 0;
    int frameIndex = -1;  // current frame of the page; -1 before the first page
    int position = 99999; // next character position in the frame; 99999 = nothing to send
    std::int64_t lastGroupNumber = 0; // group counter at the last advance
    std::int64_t frameStartGroup = 0; // group counter when the frame went on air

    // Called when the current frame's groups are all sent: true while the page has frames to
    // send (the same frame again, or the next one), false when the page is finished.
    bool advance(std::int64_t groupCounter);
};

} // namespace quorvane
