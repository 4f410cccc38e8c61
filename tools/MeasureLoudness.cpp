// Measures a 16-bit stereo WAV (or raw PCM) file as a broadcast engineer would judge a
// processed programme: integrated loudness and loudness range (EBU R128, BS.1770 K-weighted
// and gated), sample peak and true peak (4x oversampled), the values that sit at the 16-bit
// limits (and their longest run), and the share of the energy above 5 kHz (brightness).
// With --bands it adds the octave-band balance (63 Hz to 16 kHz, each band's energy against
// the whole) and the stereo picture (side against mid energy, left-right correlation), to
// see whether a stage leaves the programme duller, boomier or narrower than it came in.
// A development tool: it links libebur128, which the processor itself never does.
//
//   quorvane-measure [--raw] [--rate HZ] [--skip SECONDS] [--bands] FILE...

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Load keeps the number of values even, so the parity of an index gives its channel. Both
// measuring loops rely on that.
struct Pcm {
    std::vector<std::int16_t> values; // interleaved left, right
    unsigned rate = 44100;
};

// Works from the last byte down to the first, whatever the machine's byte order. The bytes 44 AC
// 00 00 (hex) give 0xAC44, which is 44100. The result holds at most 4 bytes.
std::uint32_t Little(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Finds the sample bytes and decodes them into pcm. Raw input starts at byte 0 and keeps the
// caller's rate; a WAV fmt chunk replaces that rate. A RIFF file without a data chunk returns true
// with no values.
bool Load(const char* name, bool raw, Pcm& pcm) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::size_t begin = 0;
    std::size_t length = bytes.size();
    if (!raw) {
        if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) {
            return false;
        }
        std::size_t p = 12;
        length = 0;
        while (p + 8 <= bytes.size()) {
            const std::uint32_t size = Little(&bytes[p + 4], 4);
            // The rate sits 12 bytes into the chunk, so 16 bytes must be present before it is
            // read.
            if (std::memcmp(&bytes[p], "fmt ", 4) == 0 && p + 16 <= bytes.size()) {
                pcm.rate = Little(&bytes[p + 12], 4);
            }
            if (std::memcmp(&bytes[p], "data", 4) == 0) {
                begin = p + 8;
                // A header may claim more than the file holds, so the size is cut to the bytes
                // present. The loop condition keeps begin within the file, so the subtraction
                // cannot wrap.
                length = std::min<std::size_t>(size, bytes.size() - begin);
                break;
            }
            // Chunks are padded to an even length: one of 5 bytes moves p by 8 + 5 + 1 = 14.
            p += 8 + size + (size & 1);
        }
    }
    pcm.values.resize(length / 2);
    for (std::size_t i = 0; i < pcm.values.size(); ++i) {
        pcm.values[i] = static_cast<std::int16_t>(Little(&bytes[begin + 2 * i], 2));
    }
    // Drops a last left value that has no right partner: 7 values become 6.
    pcm.values.resize(pcm.values.size() & ~std::size_t{1});
    return true;
}

// Second-order Butterworth high-pass (bilinear transform), one channel.
struct HighPass {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    HighPass(double hz, double rate) {
        // The tangent prewarps the corner so that it lands on hz after the transform. For 5000 Hz
        // at 44100 Hz, k is about 0.372 and b0 about 0.601.
        const double k = std::tan(M_PI * hz / rate);
        const double q = std::sqrt(0.5);
        const double norm = 1.0 / (1.0 + k / q + k * k);
        b0 = norm;
        b1 = -2.0 * norm;
        b2 = norm;
        a1 = 2.0 * (k * k - 1.0) * norm;
        a2 = (1.0 - k / q + k * k) * norm;
    }
    // The history belongs to one channel, so left and right need an instance each. The older
    // values must be shifted first, or x1 and y1 would be lost.
    double Step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Constant-peak band-pass biquad (bilinear transform), one octave wide.
struct BandPass {
    double b0, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    BandPass(double hz, double rate) {
        const double w = 2.0 * M_PI * hz / rate;
        // This is sin(w) / 2Q with Q = sqrt(2), the ratio of centre to width for a band one octave
        // wide.
        const double alpha = std::sin(w) / (2.0 * std::sqrt(2.0));
        const double norm = 1.0 / (1.0 + alpha);
        b0 = alpha * norm;
        b2 = -alpha * norm;
        a1 = -2.0 * std::cos(w) * norm;
        a2 = (1.0 - alpha) * norm;
    }
    double Step(double x) {
        const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

constexpr double kOctaves[] = {63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

void MeasureBands(const Pcm& pcm, std::size_t skip) {
    constexpr int kBands = static_cast<int>(std::size(kOctaves));
    std::vector<BandPass> filters;
    // The nine left filters come first, so the right one for band b is at kBands + b. The centre
    // is held below half the rate: at 32000 Hz the top one becomes 14400 Hz.
    for (int c = 0; c < 2; ++c) {
        for (const double hz : kOctaves) {
            filters.emplace_back(std::min(hz, 0.45 * pcm.rate), pcm.rate);
        }
    }
    double bandEnergy[kBands] = {};
    double total = 0.0, mid = 0.0, side = 0.0, cross = 0.0, left = 0.0, right = 0.0;
    for (std::size_t i = skip; i + 1 < pcm.values.size(); i += 2) {
        const double l = pcm.values[i] / 32768.0;
        const double r = pcm.values[i + 1] / 32768.0;
        total += l * l + r * r;
        // Mid is (l + r) / 2 and side is (l - r) / 2, hence 0.25 on the squares. With l = 0.5 and
        // r = -0.5, mid gains 0 and side 0.25.
        mid += 0.25 * (l + r) * (l + r);
        side += 0.25 * (l - r) * (l - r);
        cross += l * r;
        left += l * l;
        right += r * r;
        for (int b = 0; b < kBands; ++b) {
            const double fl = filters[b].Step(l);
            const double fr = filters[kBands + b].Step(r);
            bandEnergy[b] += fl * fl + fr * fr;
        }
    }
    std::printf("%40s ", "octaves (dB of the whole):");
    for (int b = 0; b < kBands; ++b) {
        // The tiny terms keep the logarithm defined on silence, which prints 0 dB. Neighbouring
        // bands overlap, so their shares need not add up to the whole.
        std::printf(" %g:%6.1f", kOctaves[b],
                    10.0 * std::log10((bandEnergy[b] + 1e-20) / (total + 1e-20)));
    }
    // Correlation is 1 for identical channels, -1 for inverted ones and 0 on silence.
    std::printf("   side/mid %6.1f dB  correlation %5.2f\n",
                10.0 * std::log10((side + 1e-20) / (mid + 1e-20)),
                cross / (std::sqrt(left * right) + 1e-20));
}

void Measure(const char* name, const Pcm& pcm, double skipSeconds, bool bands) {
    // Whole frames are counted before doubling, so skip is even and the loop starts on a left
    // value. Half a second at 44100 Hz skips 44100 values.
    const std::size_t skip =
        std::min(pcm.values.size(), 2 * static_cast<std::size_t>(skipSeconds * pcm.rate));
    const std::size_t frames = (pcm.values.size() - skip) / 2;
    ebur128_state* state = ebur128_init(2, pcm.rate,
                                        EBUR128_MODE_I | EBUR128_MODE_LRA |
                                            EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> block;
    long atLimits = 0;
    long longestRun = 0;
    long run[2] = {0, 0};
    double energy = 0.0;
    double highEnergy = 0.0;
    HighPass high[2] = {HighPass(5000.0, pcm.rate), HighPass(5000.0, pcm.rate)};
    for (std::size_t i = skip; i < pcm.values.size(); ++i) {
        const std::int16_t v = pcm.values[i];
        const int c = static_cast<int>(i & 1);
        // Both -32768 and -32767 count as the lower limit. Runs are kept per channel, because
        // neighbours in the array belong to different channels.
        if (v >= 32767 || v <= -32767) {
            ++atLimits;
            longestRun = std::max(longestRun, ++run[c]);
        } else {
            run[c] = 0;
        }
        const double x = v / 32768.0;
        energy += x * x;
        const double h = high[c].Step(x);
        highEnergy += h * h;
        block.push_back(static_cast<float>(x));
        // An even block size keeps pairs together: 8192 values are 4096 frames. The remainder goes
        // in after the loop, before the results are read.
        if (block.size() == 8192) {
            ebur128_add_frames_float(state, block.data(), block.size() / 2);
            block.clear();
        }
    }
    ebur128_add_frames_float(state, block.data(), block.size() / 2);
    double integrated = 0.0, range = 0.0;
    ebur128_loudness_global(state, &integrated);
    ebur128_loudness_range(state, &range);
    double samplePeak = 0.0, truePeak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0.0;
        ebur128_sample_peak(state, c, &p);
        samplePeak = std::max(samplePeak, p);
        ebur128_true_peak(state, c, &p);
        truePeak = std::max(truePeak, p);
    }
    ebur128_destroy(&state);
    // The 1e-12 prints a silent peak as -240 dB instead of minus infinity, and the max avoids
    // dividing by zero when no frames are left.
    std::printf("%-40s %8.2f LUFS  LRA %5.2f LU  sample peak %6.2f dBFS  true peak %6.2f dBTP  "
                "at limits %ld (%.4f %%, longest run %ld)  above 5 kHz %6.2f dB\n",
                name, integrated, range, 20.0 * std::log10(samplePeak + 1e-12),
                20.0 * std::log10(truePeak + 1e-12), atLimits,
                100.0 * static_cast<double>(atLimits) /
                    std::max(1.0, 2.0 * static_cast<double>(frames)),
                longestRun, 10.0 * std::log10((highEnergy + 1e-20) / (energy + 1e-20)));
    if (bands) {
        MeasureBands(pcm, skip);
    }
}

} // namespace

// Arguments are handled in order, so an option affects only the files named after it. An
// unrecognised argument is taken as a file name. Returns 1 if nothing was measured and 2 at the
// first unreadable file.
int main(int argc, char** argv) {
    bool raw = false;
    unsigned rate = 44100;
    double skip = 0.0;
    bool bands = false;
    int measured = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if (arg == "--rate" && i + 1 < argc) {
            rate = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--bands") {
            bands = true;
        } else if (arg == "--skip" && i + 1 < argc) {
            skip = std::atof(argv[++i]);
        } else {
            Pcm pcm;
            pcm.rate = rate;
            if (!Load(argv[i], raw, pcm)) {
                std::fprintf(stderr, "Cannot read %s\n", argv[i]);
                return 2;
            }
            Measure(argv[i], pcm, skip, bands);
            ++measured;
        }
    }
    if (measured == 0) {
        std::fputs(
            "Usage: quorvane-measure [--raw] [--rate HZ] [--skip SECONDS] [--bands] FILE...\n",
            stderr);
        return 1;
    }
    return 0;
}
