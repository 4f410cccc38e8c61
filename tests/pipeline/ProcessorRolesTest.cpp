/*
 * Checks how a freshly built Processor connects its stages to the filters, clippers and dynamics
 * objects they run on. One test walks the role tables and compares each row with the object its
 * role leads to. The other collects the addresses held by the stages in a single map and reports
 * an address that turns up twice. Neither pushes a sample through the chain, so both see the
 * wiring exactly as construction leaves it.
 */
#include "pipeline/Processor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace quorvane {
namespace {

// Every sized object is built at the size its role's row gives: a role wired to another
// row's object shows up as the other size.
TEST(ProcessorRoles, EveryObjectHasTheSizeOfItsRole) {
    const auto p = std::make_unique<Processor>();
    for (const RoleRow<DynamicsRole>& row : kDynamicsRoles) {
        const MultibandDynamics& dynamics = *p->multibandObjects[row.role];
        // The cast prints the role as its number in the failure message, which identifies the
        // table row at fault.
        EXPECT_EQ(dynamics.fftSizeLog2, row.log2Size) << static_cast<int>(row.role);
        EXPECT_EQ(dynamics.bandLayout, row.layout) << static_cast<int>(row.role);
    }
    for (const RoleRow<ClipPairRole>& row : kClipPairRoles) {
        // Clippers are looked up by pair, so one row vouches for two objects and both must have
        // its size.
        const ClipperPair pair = p->ClipPair(row.role);
        EXPECT_EQ(pair.first->fftSizeLog2, row.log2Size) << static_cast<int>(row.role);
        EXPECT_EQ(pair.second->fftSizeLog2, row.log2Size) << static_cast<int>(row.role);
    }
    for (const RoleRow<RestorerRole>& row : kRestorerRoles) {
        EXPECT_EQ(p->spectralRestorers[row.role]->fftSizeLog2, row.log2Size)
            << static_cast<int>(row.role);
    }
}

// No object plays two parts: two stages sharing one filter or clipper would each run it at
// their own rate and on their own signal, corrupting both without any error.
TEST(ProcessorRoles, NoObjectIsWiredToTwoParts) {
    const auto p = std::make_unique<Processor>();
    // Keyed by plain address because the objects have unrelated types; the value is the part that
    // claimed the address first.
    std::map<const void*, std::string> wired;
    // A failed ASSERT leaves only this lambda, so a null part is reported and the parts after it
    // are still examined.
    const auto wire = [&wired](const void* object, const std::string& part) {
        ASSERT_NE(object, nullptr) << part;
        // emplace leaves an existing entry as it is, so on a clash the message can name both the
        // new part and the earlier one.
        const auto [at, fresh] = wired.emplace(object, part);
        EXPECT_TRUE(fresh) << part << " shares its object with " << at->second;
    };
    const auto wirePair = [&wire](const ClipperPair& pair, const std::string& part) {
        wire(pair.first, part + " (first)");
        wire(pair.second, part + " (second)");
    };
    wire(p->outputFilter, "output filter");
    wire(p->preLowpass, "pre low-pass");
    wire(p->decimationFilter, "decimation");
    wire(p->interpolationFilter, "interpolation");
    // A smart pointer does not convert to const void*, hence get() here and for the level guard.
    wire(p->multiplexBandLimiter.get(), "multiplex band limit");
    const TransmitterObjects& t = p->transmitter.objects;
    wire(t.hardLimitUpsampler, "hard-limit upsampler");
    wire(t.reBandLimiter, "re-band limiter");
    wire(t.soundcardUpsampler, "soundcard upsampler");
    wire(t.overdriveUpsampler, "overdrive upsampler");
    wire(t.rdsLowpass, "RDS low-pass");
    wire(t.hardLimitClipPair[0], "hard-limit pair (first)");
    wire(t.hardLimitClipPair[1], "hard-limit pair (second)");
    wire(t.hardLimiter1, "hard limiter 1");
    wire(t.hardLimiter2, "hard limiter 2");
    wire(t.hardLimiter3, "hard limiter 3");
    wire(t.overdriveLimiter, "overdrive limiter");
    wire(p->preLimiter, "pre-limiter");
    wire(p->peakRemover, "peak remover");
    wire(p->levelGuard.get(), "level guard");
    const BassProtection& bass = *p->bassProtection;
    wire(bass.bassSplit, "bass split");
    wire(bass.bassSplit2, "bass split 2");
    wire(bass.deepBassSplit, "deep-bass split");
    wire(bass.deepBassSmooth, "deep-bass smoothing");
    wire(bass.dbpSplit, "deep-bass protection split");
    wire(bass.dbpSmooth, "deep-bass protection smoothing");
    wirePair(bass.bassClipPair, "bass pair");
    wirePair(bass.bassClipPair2, "bass pair 2");
    wire(bass.deepBassDelay, "deep-bass delay");
    wire(bass.dbpDelay, "deep-bass protection delay");
    const FinalLimiter& limiter = *p->finalLimiter;
    wire(limiter.lowSplit, "limiter low split");
    wire(limiter.lowSmooth, "limiter low smoothing");
    wire(limiter.midSplit, "limiter mid split");
    wire(limiter.midSmooth, "limiter mid smoothing");
    wire(limiter.highSmooth, "limiter high smoothing");
    wirePair(limiter.clipPair1, "limiter pair 1");
    wirePair(limiter.clipPair2, "limiter pair 2");
    wirePair(limiter.clipPair3, "limiter pair 3");
    const ExtraLoudnessClipper& extra = *p->extraLoudnessClipper;
    // Only the first element spells out std::pair: it fixes the element type, with the label as
    // const char*, and the braced lists after it convert to that type.
    for (const auto& [filter, part] : {std::pair{extra.topSplit, "top split"},
                                       {extra.bassA, "bass A"},
                                       {extra.bassB, "bass B"},
                                       {extra.bassC, "bass C"},
                                       {extra.bassD, "bass D"},
                                       {extra.highSmooth, "high smoothing"},
                                       {extra.highSmooth2, "high smoothing 2"},
                                       {extra.topLowpass, "top low-pass"}}) {
        wire(filter, std::string("extra loudness ") + part);
    }
    // The bound comes from the container, so a pair added to it is covered without touching this
    // test.
    for (std::size_t i = 0; i < extra.clipPairs.size(); ++i) {
        wirePair(extra.clipPairs[i], "extra loudness pair " + std::to_string(i + 1));
    }
    wire(p->imageProcessor, "image");
    wire(p->imageProcessor2, "image after the boost");
    wire(p->reverbReference, "reverb reference");
    wire(p->reverbRestorer, "reverb restorer");
    wire(p->preCompressor, "pre compressor");
    wire(p->multibandCompressor, "multiband compressor");
    wire(p->stereoBoost, "stereo boost");
    wire(p->noiseGate, "noise gate");
    // The monitor's compressors go into the same map as the main ones, so a monitor stage
    // borrowing a main compressor fails too.
    wire(p->monitorPreCompressor, "monitor pre compressor");
    wire(p->monitorMultiband, "monitor multiband");
    wire(p->blockEmphasis, "block emphasis");
    wire(p->deEmphasis, "de-emphasis");
}

} // namespace
} // namespace quorvane
