/*
 * Turns script text into fixed-width display frames and decides how long each stays on air. A
 * layout first cuts the text into chunks, then expands each chunk into one static frame or a run
 * of scrolled frames. It gives every frame default limits, and last lets the timing items
 * overwrite them. The page keeps characters, scroll index, duration and repeat count in parallel
 * arrays indexed by frame, so they must stay the same length. The stream then walks that page:
 * once a frame's last segment is sent, the encoder calls advance, which repeats the frame, moves
 * on, or reports that the page needs refilling.
 */
#include "transmitter/RdsPage.h"

#include <algorithm>
#include <climits>

namespace quorvane {
namespace {

constexpr int kSplitDisplayWidth = 8;    // word packing always aims at the 8-character PS display
constexpr std::size_t kValueLength = 32; // characters of a timing value that count

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A signed decimal integer at the start of text (digits after an optional sign); 0 when
// there is none. Saturates instead of overflowing.
int ParseInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Capping after each digit keeps the next multiplication by ten well inside long long, and
        // the negated cap still fits an int.
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    }
    return static_cast<int>(negative ? -value : value);
}

// A number of digits with an optional decimal point ("1.5"); 0 for an empty text.
double ParseDecimal(std::string_view digits) {
    double value = 0.0;
    double scale = 0.0; // 0 before the point, then the weight of the next digit
    for (const char c : digits) {
        if (c == '.') {
            // Only the first point counts; later ones are ignored, so "1.2.3" reads as 1.23.
            if (scale == 0.0) {
                scale = 0.1;
            }
        } else if (scale == 0.0) {
            value = std::min(value * 10.0 + (c - '0'), 1e12);
        } else {
            value += (c - '0') * scale;
            scale *= 0.1;
        }
    }
    return value;
}

} // namespace

// Width and padding are left alone: they belong to the page's role and are set once by its owner.
void RdsPage::clear() {
    characters.clear();
    scrollIndex.clear();
    duration.clear();
    minRepeats.clear();
    frameCount = 0;
}

RdsPageBuilder::RdsPageBuilder() {
    chunks.reserve(64);
    items.reserve(16);
    itemText.reserve(64);
}

void RdsPageBuilder::layout(RdsPage& page, std::string_view timing, std::string_view text,
                            int scroll, int split, float defaultDuration) {
    page.clear();
    // The chunks are views into text, so the caller's buffer must stay unchanged until the layout
    // is done.
    splitIntoChunks(text, split);
    for (const std::string_view chunk : chunks) {
        layoutChunk(page, chunk, scroll);
    }
    page.duration.resize(static_cast<std::size_t>(page.frameCount));
    page.minRepeats.resize(static_cast<std::size_t>(page.frameCount));
    for (std::size_t f = 0; f < page.duration.size(); ++f) {
        // A limit of -1 is always met, and advance needs both limits met. By default a static
        // frame therefore leaves on time alone, and a scrolled one after two complete
        // transmissions.
        const bool isStatic = page.scrollIndex[f] == 0;
        page.duration[f] = isStatic ? defaultDuration : -1.0f;
        page.minRepeats[f] = isStatic ? -1 : 2;
    }

    parseTiming(timing);
    if (items.empty()) {
        return;
    }
    // Each static frame alone, and each scroll run as a whole.
    int first = 0;
    while (first < page.frameCount) {
        int last = first;
        if (page.scrollIndex[static_cast<std::size_t>(first)] != 0) {
            // The scroll index restarts at 1 for each chunk, so stopping at anything not above 1
            // keeps two neighbouring scrolled chunks as separate runs.
            while (last + 1 < page.frameCount &&
                   page.scrollIndex[static_cast<std::size_t>(last + 1)] > 1) {
                ++last;
            }
        }
        applyTiming(page, first, last);
        first = last + 1;
    }
}

// Split 1 packs as many whole words as fit in 8 characters, split 2 puts each word in its own
// chunk, and other values keep the text whole. With split 1, "NOW ON AIR TODAY" gives "NOW ON"
// (adding "AIR" would make 10), "AIR" (adding "TODAY" would make 9) and "TODAY".
void RdsPageBuilder::splitIntoChunks(std::string_view text, int split) {
    chunks.clear();
    if (split != 1 && split != 2) {
        chunks.push_back(text);
        return;
    }
    // Words are the pieces between single spaces; the piece after the last space is always
    // a word, even when empty.
    std::size_t chunkStart = 0;
    std::size_t chunkEnd = text.find(' ');
    if (chunkEnd == std::string_view::npos) {
        chunks.push_back(text);
        return;
    }
    while (chunkEnd != std::string_view::npos) {
        const std::size_t wordStart = chunkEnd + 1;
        std::size_t wordEnd = text.find(' ', wordStart);
        const std::size_t wordLength =
            (wordEnd == std::string_view::npos ? text.size() : wordEnd) - wordStart;
        const std::size_t chunkLength = chunkEnd - chunkStart;
        // A word longer than the display is never cut here; it becomes a chunk of its own, and the
        // layout truncates or scrolls it.
        const bool endsHere = split == 2 || chunkLength >= kSplitDisplayWidth ||
                              chunkLength + 1 + wordLength > kSplitDisplayWidth;
        if (endsHere) {
            chunks.push_back(text.substr(chunkStart, chunkLength));
            chunkStart = wordStart;
        }
        chunkEnd = wordEnd;
    }
    chunks.push_back(text.substr(chunkStart));
}

// A negative scroll yields no frames at all, and a scroll of 0 shows only the first page width of
// the chunk.
void RdsPageBuilder::layoutChunk(RdsPage& page, std::string_view chunk, int scroll) {
    if (scroll < 0) {
        return;
    }
    // The RadioText builder stops at the first carriage return, so this padding also ends a short
    // text early.
    const char pad = page.padWithSpaces ? ' ' : '\r';
    const auto width = static_cast<std::size_t>(page.width);
    const auto addFrame = [&](std::size_t offset, int index) {
        // A step wider than the page can put the offset past the chunk's end, where substr would
        // throw; clamping gives a frame of padding instead.
        const std::string_view shown = chunk.substr(std::min(offset, chunk.size()), width);
        page.characters.append(shown);
        page.characters.append(width - shown.size(), pad);
        page.scrollIndex.push_back(index);
        ++page.frameCount;
    };
    const long long length = static_cast<long long>(chunk.size());
    // Adding one step makes the last frame reach the end of the text. Ten characters at width 8
    // and scroll 3 give travel 5, so offsets 0 and 3 are shown, the second with one pad.
    const long long travel = length + scroll - page.width; // offsets below this are shown
    if (scroll == 0 || travel <= 0) {
        addFrame(0, 0);
        return;
    }
    int index = 1;
    for (long long offset = 0; offset < travel; offset += scroll) {
        addFrame(static_cast<std::size_t>(offset), index++);
    }
}

void RdsPageBuilder::parseTiming(std::string_view timing) {
    items.clear();
    std::size_t start = 0;
    // With "<=", an empty text or a trailing comma yields one last empty item, which is skipped
    // below; start then passes the size and ends the loop.
    while (start <= timing.size()) {
        std::size_t end = timing.find(',', start);
        if (end == std::string_view::npos) {
            end = timing.size();
        }
        itemText.clear();
        for (std::size_t i = start; i < end; ++i) {
            if (timing[i] != ' ') {
                itemText.push_back(timing[i]);
            }
        }
        start = end + 1;
        if (itemText.empty()) {
            continue; // an empty item gives nothing
        }

        TimingItem item;
        std::string_view value = itemText;
        const std::size_t equals = itemText.find('=');
        if (equals != std::string::npos) {
            item.ranged = true;
            const std::string_view range = std::string_view(itemText).substr(0, equals);
            value = std::string_view(itemText).substr(equals + 1);
            const std::size_t dots = range.find("..");
            if (dots != std::string_view::npos) {
                const std::string_view from = range.substr(0, dots);
                const std::string_view to = range.substr(dots + 2);
                item.from = from.empty() ? 1 : ParseInteger(from);
                item.to = to.empty() ? -1 : ParseInteger(to);
            } else {
                // An empty range, as in "=2s", parses to 0, the mark for static frames.
                item.from = item.to = ParseInteger(range);
            }
        }
        // Digits and "." build a number that "s" closes as seconds, "t" as transmissions;
        // any other character is skipped.
        value = value.substr(0, kValueLength);
        // Each value character adds at most one entry, so the cut to kValueLength above is what
        // keeps this buffer from overflowing.
        char number[kValueLength];
        std::size_t numberLength = 0;
        for (const char c : value) {
            if (IsDigit(c) || c == '.') {
                number[numberLength++] = c;
            } else if (c == 's' || c == 't') {
                // "1.5s3t" sets duration 1.5 and repeats 3. Digits with no unit after them are
                // dropped, and a unit with no digits sets 0.
                const double parsed = ParseDecimal(std::string_view(number, numberLength));
                if (c == 's') {
                    item.duration = static_cast<float>(parsed);
                } else {
                    item.repeats = static_cast<int>(std::min(parsed, 1e9));
                }
                numberLength = 0;
            }
        }
        items.push_back(item);
    }
}

// Items apply in order and each match writes both limits, so a later item replaces an earlier one
// entirely, including a limit it did not name.
void RdsPageBuilder::applyTiming(RdsPage& page, int first, int last) const {
    const int runLength = last - first + 1;
    const bool isStatic = page.scrollIndex[static_cast<std::size_t>(first)] == 0;
    for (const TimingItem& item : items) {
        int lo = 0;
        int hi = runLength - 1;
        if (item.ranged) {
            if (item.from == 0) {
                // "=2s" or "0=2s": a static frame only.
                if (!isStatic || item.to != 0) {
                    continue;
                }
            } else {
                // Positions within a scroll run of more than one frame; negative ones count
                // from its end.
                if (isStatic || runLength <= 1) {
                    continue;
                }
                lo = item.from > 0 ? item.from - 1 : runLength + item.from;
                // In a run of 5, "-2..-1" gives lo 3 and hi 4. An end of 0 becomes -1, which
                // always falls below lo and skips the item.
                hi = item.to > 0 ? item.to - 1 : (item.to < 0 ? runLength + item.to : -1);
                lo = std::max(lo, 0);
                hi = std::min(hi, runLength - 1);
                if (lo > hi) {
                    continue;
                }
            }
        }
        for (int f = first + lo; f <= first + hi; ++f) {
            page.duration[static_cast<std::size_t>(f)] = item.duration;
            page.minRepeats[static_cast<std::size_t>(f)] = item.repeats;
        }
    }
}

// Returns true while the page still has a frame to send, and false when it must be laid out again.
bool RdsStream::advance(std::int64_t groupCounter) {
    position = 0;
    lastGroupNumber = groupCounter;
    const int frame = frameIndex;
    const int count = page != nullptr ? page->frameCount : 0;
    if (frame >= 0 && frame < count) {
        ++repeatCount;
        const auto f = static_cast<std::size_t>(frame);
        // Time counts groups of every kind since the frame started, not just this stream's. At
        // 87.58 ms per group, 1.5 s is met 17 groups after the start, since 18 periods make 1.58
        // s.
        const double onAir =
            static_cast<double>(std::max<std::int64_t>(0, groupCounter - frameStartGroup) + 1) *
            kGroupSeconds;
        const bool repeatsMet = page->minRepeats[f] <= repeatCount;
        const bool timeMet = static_cast<double>(page->duration[f]) <= onAir;
        if (!(repeatsMet && timeMet)) {
            return true;
        }
    }
    frameStartGroup = groupCounter;
    repeatCount = 0;
    if (frame + 1 >= 0 && frame + 1 < count) {
        frameIndex = frame + 1;
        return true;
    }
    // Already pointing at frame 0, position 0, lets the caller refill the page and build its first
    // group without another advance.
    frameIndex = 0;
    return false;
}

} // namespace quorvane
