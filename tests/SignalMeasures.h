#pragma once

// Spectral measurements shared by the tests: the amplitude of a tone at a known frequency,
// the worst sideband around it, and band powers of a Welch spectrum. They run in double
// precision on a textbook transform of their own, so nothing of the code under test takes
// part in measuring it.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace quorvane::test {

// Four-term Nuttall window: sidelobes 98 dB down and falling fast, so a tone's own leakage
// lies far below every level the tests look for, a few main-lobe widths from the tone.
inline double Nuttall(std::size_t n, std::size_t length) {
    const double t = 2.0 * M_PI * static_cast<double>(n) / static_cast<double>(length);
    return 0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2.0 * t) -
           0.012604 * std::cos(3.0 * t);
}

// One channel (0 left, 1 right) of interleaved stereo, frames [from, from + count).
inline std::vector<double> Channel(const std::vector<float>& stereo, int channel, std::size_t from,
                                   std::size_t count) {
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = stereo[2 * (from + i) + static_cast<std::size_t>(channel)];
    }
    return out;
}

// A signal with the Nuttall window applied once, so that its spectrum can be evaluated at
// any number of exact frequencies (no scalloping) for the cost of one rotation each.
class WindowedSignal {
public:
    explicit WindowedSignal(const std::vector<double>& signal) : weighted_(signal.size()) {
        for (std::size_t n = 0; n < signal.size(); ++n) {
            const double w = Nuttall(n, signal.size());
            weighted_[n] = w * signal[n];
            weight_ += w;
        }
    }

    // Amplitude of the sinusoid at `hz`.
    double Amplitude(double hz, double rate) const {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * hz / rate);
        std::complex<double> rotor = 1.0, sum = 0.0;
        for (std::size_t n = 0; n < weighted_.size(); ++n) {
            sum += weighted_[n] * rotor;
            rotor *= step;
            if ((n & 1023) == 1023) {
                rotor /= std::abs(rotor); // keep the recurrence on the unit circle
            }
        }
        return 2.0 * std::abs(sum) / weight_;
    }

    std::size_t size() const { return weighted_.size(); }

private:
    std::vector<double> weighted_;
    double weight_ = 0.0;
};

inline double ToneAmplitude(const std::vector<double>& signal, double hz, double rate) {
    return WindowedSignal(signal).Amplitude(hz, rate);
}

// The largest of the sidebands at tone +- k * spacing (k = 1 .. count), relative to the
// tone, in dB. Lower sidebands below 0 Hz fold back; places within six bins of the signal's
// length (1.5 main-lobe widths of the window) of 0 Hz, of the tone or of one of its
// harmonics are skipped, since what lies there belongs to the tone (a level control shapes
// a steady tone's waveform, which only adds harmonics). NaN when no place was left to
// measure, so that a check of the result fails instead of passing on nothing.
inline double WorstSidebandDb(const std::vector<double>& signal, double hz, double spacing,
                              int count, double rate) {
    const WindowedSignal windowed(signal);
    const double tone = windowed.Amplitude(hz, rate);
    const double guard = 6.0 * rate / static_cast<double>(signal.size());
    double worst = -1.0;
    for (int k = 1; k <= count; ++k) {
        for (const double sign : {-1.0, 1.0}) {
            const double place = std::fabs(hz + sign * k * spacing);
            const double harmonic = std::round(place / hz);
            if (place < guard || place > 0.5 * rate - guard ||
                std::fabs(place - harmonic * hz) < guard) {
                continue;
            }
            worst = std::max(worst, windowed.Amplitude(place, rate));
        }
    }
    if (worst < 0.0) {
        return std::nan("");
    }
    return 20.0 * std::log10(std::max(worst, 1e-300) / tone);
}

// In-place radix-2 transform of a power-of-two length.
inline void Transform(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> root =
            std::polar(1.0, -2.0 * M_PI / static_cast<double>(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> a = data[start + k];
                const std::complex<double> b = data[start + k + length / 2] * w;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
                w *= root;
            }
        }
    }
}

// Welch power spectrum of `signal`: Nuttall-windowed segments of `size` values (a power of
// two), half overlapping, averaged. Bin k (0 .. size/2) stands for k * rate / size Hz and
// holds the power of that bin, scaled so that a sinusoid of amplitude A sums to about A^2/2
// over its main lobe.
inline std::vector<double> PowerSpectrum(const std::vector<double>& signal, std::size_t size) {
    std::vector<double> power(size / 2 + 1, 0.0);
    double windowEnergy = 0.0;
    for (std::size_t n = 0; n < size; ++n) {
        windowEnergy += Nuttall(n, size) * Nuttall(n, size);
    }
    std::vector<std::complex<double>> data(size);
    int segments = 0;
    for (std::size_t start = 0; start + size <= signal.size(); start += size / 2, ++segments) {
        for (std::size_t n = 0; n < size; ++n) {
            data[n] = signal[start + n] * Nuttall(n, size);
        }
        Transform(data);
        for (std::size_t k = 0; k <= size / 2; ++k) {
            const double scale = (k == 0 || k == size / 2) ? 1.0 : 2.0;
            power[k] += scale * std::norm(data[k]) / (windowEnergy * static_cast<double>(size));
        }
    }
    for (double& p : power) {
        p /= std::max(segments, 1);
    }
    return power;
}

// Sum of the spectrum's bins whose frequency lies in [fromHz, toHz).
inline double BandPower(const std::vector<double>& power, double fromHz, double toHz, double rate) {
    const double binHz = rate / (2.0 * static_cast<double>(power.size() - 1));
    double sum = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * binHz;
        if (hz >= fromHz && hz < toHz) {
            sum += power[k];
        }
    }
    return sum;
}

} // namespace quorvane::test
