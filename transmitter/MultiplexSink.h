#pragma once

// Where the transmitter stage hands the composite when the direct output is on: a sound
// device, a file or a pipe. The stage knows only this interface; the front end implements
// it (the stage never opens anything itself).
//
// Threading: called from the thread that runs the transmitter stage, inside its calls.
// Real-time contract: deliver must not block for long, allocate, or throw; an
// implementation that writes a stream buffers and keeps its own error state for the owner
// to check afterwards.

namespace quorvane {

class MultiplexSink {
public:
    virtual ~MultiplexSink() = default;

    // One composite value on the 16-bit scale, left and right alternately (left first), at
    // the composite rate. The stage has applied the output volume and bounded the value to
    // [-32766, 32767]; converting it to the device's format is the sink's.
    virtual void deliver(float value) = 0;
    // `count` values in order, as `count` calls of deliver would hand them over; a sink that
    // takes a run at once more cheaply overrides it.
    virtual void deliverSpan(const float* values, int count) {
        for (int i = 0; i < count; ++i) {
            deliver(values[i]);
        }
    }
};

} // namespace quorvane
