#pragma once

#include "frontend/LiveCommand.h"
#include "frontend/RunStatus.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The processing loop's side of the changes made while running: it applies the commands that
// the control thread queued (RDS data at once, settings as a reload into the processor in
// force) and answers them. A settings change needs no restart and no silence: the chain's
// refresh path reconfigures its objects from the new parameters on the next value, keeping
// their state, so the output goes on without a step beyond what the new settings cause.
// Processing thread only, between two values.

namespace quorvane {

class Processor;

class LiveSettings {
public:
    LiveSettings(LiveCommandQueue& queue, std::string settingsFile);

    // One relaxed load: are commands waiting?
    bool Waiting() const { return queue.Waiting(); }

    // Applies the waiting commands to the processor. Returns true when settings were loaded:
    // the chain must then run its refresh path on its next value.
    bool Apply(Processor& processor);

    // Publishes the status snapshot: `figures` with the processor's own.
    void Publish(const Processor& processor, const RunStatus& figures);

    std::int64_t Reloads() const { return reloads; }

private:
    void Fill(RunStatus& status, const Processor& processor, const RunStatus& figures) const;

    RunStatus snapshot; // reused, so that publishing allocates nothing

    LiveCommandQueue& queue;
    std::string settingsFile;
    std::vector<std::shared_ptr<LiveCommand>> taken; // holds the queue's capacity
    std::int64_t reloads = 0;
};

// Keeps the output continuous when a settings change alters the chain's latency. The last
// 25 ms of output are held back before they are written; on a change they fade out, the
// values that the new latency repeats are dropped (or the ones it skips are given as
// silence), so the output stays lined up with the input and exactly as long, and the new
// output fades in over the next 25 ms: 50 ms of crossfade through the change. Values pass
// unchanged otherwise, only later. Storage is sized at construction; nothing allocates.
class ReloadCrossfade {
public:
    explicit ReloadCrossfade(float sampleRate)
        : length(2 * std::max(1, static_cast<int>(std::lround(0.025 * sampleRate)))),
          held(static_cast<std::size_t>(length), 0.0f) {}

    // Puts a chain output in; true when the oldest held value leaves into `leaving`.
    bool Exchange(float value, float& leaving) {
        leaving = value;
        return Delay(&leaving, 1) == 0;
    }

    // Delays `count` values in place by the hold, a batch at a time. Returns how many of the
    // values now at the front are the empty hold of the start (not to be written).
    int Delay(float* values, int count) {
        for (int i = 0; fadeInLeft > 0 && i < count; ++i, --fadeInLeft) {
            values[i] *= static_cast<float>(length - fadeInLeft) / static_cast<float>(length);
        }
        const int empty = std::min(count, length - filled);
        filled = std::min(length, filled + count);
        for (int done = 0; done < count;) {
            const int run = std::min(count - done, length - position);
            std::swap_ranges(values + done, values + done + run,
                             held.begin() + static_cast<std::ptrdiff_t>(position));
            done += run;
            position = position + run == length ? 0 : position + run;
        }
        return empty;
    }

    // A silent value in place of programme the new latency skips; the fade-in waits for it.
    bool ExchangeSilence(float& leaving) {
        const int fading = fadeInLeft;
        fadeInLeft = 0;
        const bool left = Exchange(0.0f, leaving);
        fadeInLeft = fading;
        return left;
    }

    // The chain's latency changed after the values held: they fade out, and what comes next
    // fades in.
    void LatencyChanged() {
        // From the oldest (weight near 1) to the newest (near 0).
        for (int k = 0; k < filled; ++k) {
            const int slot = (position - filled + k + 2 * length) % length;
            held[static_cast<std::size_t>(slot)] *=
                static_cast<float>(filled - k) / static_cast<float>(filled + 1);
        }
        fadeInLeft = length;
    }

    // Hands out the values still held, oldest first, and empties the hold.
    template <typename Write> void Flush(Write write) {
        for (int k = 0; k < filled; ++k) {
            write(held[static_cast<std::size_t>((position - filled + k + length) % length)]);
        }
        filled = 0;
        position = 0;
    }

    int Length() const { return length; }
    int Held() const { return filled; }

private:
    int length;              // values held when full: 25 ms of stereo frames
    std::vector<float> held; // ring, `length` values
    int position = 0;        // next slot to write; the oldest when full
    int filled = 0;          // values held
    int fadeInLeft = 0;      // values of the fade-in still to come
};

} // namespace quorvane
