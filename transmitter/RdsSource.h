#pragma once

// What the transmitter stage needs from an RDS encoder: one data bit per RDS bit period and
// the shaped biphase symbols it plays on the 57 kHz subcarrier. The stage does the
// differential coding (IEC 62106) and the symbol playback itself.
//
// Threading: called only from the thread that runs the transmitter stage, inside its calls
// (nextBit, waveTable) or inside the pipeline's refresh path (buildWaveTables). Real-time
// contract: nextBit and waveTable allocate nothing, take no lock and throw nothing;
// buildWaveTables runs on the refresh path and may rebuild tables in storage it owns.

namespace quorvane {

class RdsSource {
public:
    virtual ~RdsSource() = default;

    // Called every 16 pilot cycles (1187.5 bit/s): the next data bit, 0 or 1. A period
    // without data to send carries a 0 bit.
    virtual int nextBit() = 0;

    // Called by the refresh path whenever the composite rate changes, and once at start.
    virtual void buildWaveTables(float mpxSampleRate) = 0;

    // Sample `index` of the shaped symbol for the three-bit differential history `history`
    // (newest coded bit in bit 0), about +-32768, at the rate of the last buildWaveTables.
    // history is 0..7; index runs from 0 at the start of a bit period and may pass the end
    // of the table by a sample or two (a bit period is not a whole number of samples), where
    // the source returns its last value or 0.
    virtual float waveTable(int history, int index) const = 0;

    // The same samples as one block, for a caller that reads many: the eight tables back to
    // back, `length` samples each (history h at h x length), what waveTable returns within
    // them. Null, and length 0, for a source that has them only through waveTable.
    virtual const float* waveTableBlock(unsigned& length) const {
        length = 0;
        return nullptr;
    }
};

} // namespace quorvane
