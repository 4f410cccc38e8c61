#pragma once

#include <array>
#include <cstddef>
#include <memory>

// Which processing object plays which part in the chain. Per class, an enumeration of the
// parts in creation order (a role's value is its object's creation number, counted from 0);
// where the objects of a class are built at different sizes, a table gives each role's size,
// and the compiler checks that it names every role once, in the enumeration's order. The
// Processor creates its objects from these and hands them out by role only, so a stage cannot
// be wired to another stage's filter by a mistyped number: an index is a role.

namespace quorvane {

// The FFT band-pass filters (all built at the default size, N = 2048).
enum class FilterRole : std::size_t {
    outputFilter,       // "Output Filter", per value at the end of the main output
    preLowpass,         // the low-pass ahead of the multiband compressor, block stage
    hardLimitUpsampler, // transmitter: the hard limiter at N times the rate
    reBandLimiter,      // transmitter: the output filter's band again after it
    decimation,         // input band limit for rates of 63 kHz and up
    interpolation,      // output band limit for those rates
    soundcardUpsampler, // transmitter: the composite rate of the direct output
    overdriveUpsampler, // transmitter: the overdrive's peaks at M times the rate
    // Extra loudness
    extraTopSplit,
    extraBassA,
    extraBassB,
    extraBassC,
    extraBassD,
    extraHighSmooth,
    extraHighSmooth2,
    extraTopLowpass,
    // Bass and deep-bass protection
    bassSplit,
    bassSplit2,
    deepBassSplit,
    deepBassSmooth,
    deepBassProtectionSplit,
    deepBassProtectionSmooth,
    // Final limiter
    limiterLowSplit,
    limiterLowSmooth,
    limiterMidSplit,
    limiterMidSmooth,
    limiterHighSmooth,
    rdsLowpass, // transmitter: RDS symbol shaping
    count
};

// The multiband dynamics objects.
enum class DynamicsRole : std::size_t {
    preCompressor,        // "Pre Compressor"
    multibandCompressor,  // "Multiband Compressor"
    stereoBoost,          // the stereo boost when it needs its own object
    noiseGate,            // "Noise Gate"
    monitorPreCompressor, // low-latency monitor copies: configured only, since a file run
    monitorMultiband,     // has no monitor output
    count
};

// The spectral clipper pairs; each role is two objects, one per pass of the pair.
enum class ClipPairRole : std::size_t {
    extraLoudness1,
    extraLoudness2,
    extraLoudness3,
    extraLoudness4,
    extraLoudness5,
    finalLimiter1,
    finalLimiter2,
    finalLimiter3,
    bass,
    bass2,
    hardLimit, // transmitter: the oversampled hard limit
    count
};

// The look-ahead limiters.
enum class LimiterRole : std::size_t {
    hardLimiter1, // transmitter
    hardLimiter2,
    hardLimiter3,
    overdriveLimiter,
    preLimiter,  // the final limiter's pre-limiter, per value
    peakRemover, // the pre compressor's "Remove remaining loud peaks"
    count
};

enum class ImageRole : std::size_t {
    image,           // azimuth correction and the image ("Stereo")
    imageAfterBoost, // the image when it must follow the stereo boost
    count
};

enum class RestorerRole : std::size_t {
    reverbReference, // reverb protection: the raised dry signal ...
    reverbRestorer,  // ... to which the boosted signal is pulled down
    count
};

enum class EmphasisRole : std::size_t {
    blockEmphasis, // pre-emphasis without the multiband compressor
    deEmphasis,    // the transmitter's de-emphasis
    count
};

enum class DelayRole : std::size_t {
    deepBass,           // bass protection's deep-bass delay
    deepBassProtection, // and the deep-bass protection's
    count
};

template <typename Role> constexpr std::size_t kRoleCount = static_cast<std::size_t>(Role::count);

// One row of a roles table: the role and what its object is built with.
template <typename Role> struct RoleRow {
    Role role;
    int log2Size = 0; // transform size log2 N where the class takes one
    int layout = 0;   // band layout of a multiband object
};

// True when the rows name every role once, in the enumeration's order: the row's position is
// then the role's creation number.
template <typename Role, std::size_t N>
constexpr bool NamesEveryRoleInOrder(const std::array<RoleRow<Role>, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].role) != i) {
            return false;
        }
    }
    return N == kRoleCount<Role>;
}

inline constexpr std::array<RoleRow<DynamicsRole>, 6> kDynamicsRoles{{
    {DynamicsRole::preCompressor, 11, 3},
    {DynamicsRole::multibandCompressor, 11, 11},
    {DynamicsRole::stereoBoost, 11, 11},
    {DynamicsRole::noiseGate, 10, 8},
    {DynamicsRole::monitorPreCompressor, 7, 3},
    {DynamicsRole::monitorMultiband, 8, 11},
}};
static_assert(NamesEveryRoleInOrder(kDynamicsRoles));

inline constexpr std::array<RoleRow<ClipPairRole>, 11> kClipPairRoles{{
    {ClipPairRole::extraLoudness1, 10},
    {ClipPairRole::extraLoudness2, 10},
    {ClipPairRole::extraLoudness3, 11},
    {ClipPairRole::extraLoudness4, 11},
    {ClipPairRole::extraLoudness5, 8},
    {ClipPairRole::finalLimiter1, 11},
    {ClipPairRole::finalLimiter2, 11},
    {ClipPairRole::finalLimiter3, 8},
    {ClipPairRole::bass, 12},
    {ClipPairRole::bass2, 12},
    {ClipPairRole::hardLimit, 11},
}};
static_assert(NamesEveryRoleInOrder(kClipPairRoles));

inline constexpr std::array<RoleRow<RestorerRole>, 2> kRestorerRoles{{
    {RestorerRole::reverbReference, 8},
    {RestorerRole::reverbRestorer, 8},
}};
static_assert(NamesEveryRoleInOrder(kRestorerRoles));

// The objects of one class, indexed by role only.
template <typename T, typename Role> class RoleObjects {
public:
    T* operator[](Role role) const { return objects[static_cast<std::size_t>(role)].get(); }
    std::unique_ptr<T>& Slot(Role role) { return objects[static_cast<std::size_t>(role)]; }
    auto begin() const { return objects.begin(); }
    auto end() const { return objects.end(); }

private:
    std::array<std::unique_ptr<T>, kRoleCount<Role>> objects;
};

} // namespace quorvane
