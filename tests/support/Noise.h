#pragma once

// Test noise that comes out the same on every standard library, compiler and processor. The
// standard distributions (std::uniform_real_distribution and its kin) leave their algorithm to
// each library, so the same seed gives other values elsewhere and a margin that holds here may
// not hold there. This generator and its conversions to float are written out in full.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::test {

// SplitMix64 (Steele, Lea and Flood, 2014): a 64-bit counter through a fixed mix. Small, fast,
// and every value follows from the seed by integer arithmetic alone.
class NoiseGenerator {
public:
    explicit NoiseGenerator(std::uint64_t seed) : state(seed) {}

    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1): the top 24 bits, so the conversion to float is exact.
    float Unit() { return static_cast<float>(Next() >> 40) * 0x1p-24f; }

    // Uniform in [low, high). The product of a float and a 24-bit fraction is exact in double,
    // so a fused multiply-add (which some targets use unasked) rounds the same as two steps.
    float Uniform(float low, float high) {
        const double fraction = static_cast<double>(Next() >> 40) * 0x1p-24;
        return static_cast<float>(static_cast<double>(low) +
                                  static_cast<double>(high - low) * fraction);
    }

    // Uniform within +-amplitude.
    float Symmetric(float amplitude) { return Uniform(-amplitude, amplitude); }

    // An integer in [0, count), by multiplying 32 random bits with the count.
    std::uint32_t Below(std::uint32_t count) {
        return static_cast<std::uint32_t>(((Next() >> 32) * count) >> 32);
    }

    // Close to normal with mean 0: the sum of twelve uniforms less six (Irwin-Hall, variance
    // 1), scaled by `deviation`. Summed in integers, so the result is exact up to the scaling.
    // Its tails end at six deviations.
    float Gaussian(float deviation) {
        std::int64_t sum = 0;
        for (int i = 0; i < 12; ++i) {
            sum += static_cast<std::int64_t>(Next() >> 40);
        }
        sum -= std::int64_t{6} << 24;
        return static_cast<float>(static_cast<double>(sum) * 0x1p-24 *
                                  static_cast<double>(deviation));
    }

private:
    std::uint64_t state;
};

// `count` values uniform within +-amplitude.
inline std::vector<float> UniformNoise(std::size_t count, std::uint64_t seed, float amplitude) {
    NoiseGenerator generator(seed);
    std::vector<float> values(count);
    for (float& value : values) {
        value = generator.Symmetric(amplitude);
    }
    return values;
}

// Interleaved stereo noise within +-amplitude around a DC offset of its own per channel, so
// that what a stage carries of the frame means takes part too.
inline std::vector<float> StereoNoise(std::size_t floats, std::uint64_t seed, float amplitude,
                                      float leftOffset, float rightOffset) {
    NoiseGenerator generator(seed);
    std::vector<float> values(floats);
    for (std::size_t i = 0; i < floats; ++i) {
        values[i] = generator.Symmetric(amplitude) + (i % 2 == 0 ? leftOffset : rightOffset);
    }
    return values;
}

} // namespace quorvane::test
