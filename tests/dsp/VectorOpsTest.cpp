/*
 * Runs vector operations through two implementations, the one chosen for the build and the plain
 * one, on the same pseudo-random lanes, and demands bit-equal results apart from NaN. A macro
 * compiles one expression twice with the alias v bound to either namespace, and a table carries
 * the resulting pairs of function pointers into a parameterised test. A generator with a fixed
 * start supplies the operands, so a failure comes back on the next run. Agreement alone would not
 * show a rule that both paths break in the same way, so further tests hold rounding to the
 * standard library and the plain path to literal lane values.
 */
#include "dsp/VectorOps.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// One operation written once per path: `v` names the vector path in force, the body reads
// the vectors a and b and yields a Float4.
struct Operation {
    // Printed first in the failure message, so a wrong lane can be traced to its row of the table.
    const char* name;
    // Each array holds four floats on a 16-byte boundary, as they go straight to v::Load and
    // v::Store and not to the unaligned forms.
    void (*selected)(const float* a, const float* b, float* out);
    // The same expression on simd::plain, the reference that the selected path is measured
    // against.
    void (*plain)(const float* a, const float* b, float* out);
};

// The lambda captures nothing, which lets it convert to the plain function pointer in Operation.
// The namespace alias is local to the lambda, so the same body text resolves v to a different path
// in each expansion. The casts to void keep bodies that read just one operand, such as v::Abs(a),
// free of warnings about unused variables.
#define QUORVANE_OPERATION_ON(path, body)                                                          \
    [](const float* pa, const float* pb, float* out) {                                             \
        namespace v = path;                                                                        \
        const v::Float4 a = v::Load(pa);                                                           \
        const v::Float4 b = v::Load(pb);                                                           \
        (void)a;                                                                                   \
        (void)b;                                                                                   \
        v::Store(out, body);                                                                       \
    }
// The body is one macro argument, and the preprocessor splits at commas that stand outside round
// brackets; angle brackets do not protect them. A body such as v::Shuffle<0, 2, 1, 3>(a, b)
// therefore needs a pair of brackets around the whole expression.
#define QUORVANE_OPERATION(name, body)                                                             \
    Operation {                                                                                    \
        name, QUORVANE_OPERATION_ON(::quorvane::simd, body),                                       \
            QUORVANE_OPERATION_ON(::quorvane::simd::plain, body)                                   \
    }

// The integer lanes of a vector back as float bits, for the comparison.
#define QUORVANE_INT_RESULT(expression)                                                            \
    [&] {                                                                                          \
        alignas(16) std::int32_t lanes[4];                                                         \
        v::StoreInt4(lanes, expression);                                                           \
        alignas(16) float bits[4];                                                                 \
        std::memcpy(bits, lanes, sizeof bits);                                                     \
        return v::Load(bits);                                                                      \
    }()

// Accesses at `offset` floats into a 16-byte aligned scratch array holding b: 1 for the
// unaligned ones, 2 for those that need 8-byte alignment.
#define QUORVANE_FROM_B(offset, expression)                                                        \
    [&] {                                                                                          \
        alignas(16) float scratch[6] = {};                                                         \
        v::StoreUnaligned(scratch + (offset), b);                                                  \
        const float* p = scratch + (offset);                                                       \
        (void)p;                                                                                   \
        return expression;                                                                         \
    }()
// The scratch array is filled with b before the store, so lanes that a pair store leaves alone
// still hold b when all four are read back. A store that touches too many or too few lanes thus
// shows up as a wrong lane. Six floats are enough for the largest offset: 2 + 4 = 6.
#define QUORVANE_INTO_SCRATCH(offset, statement)                                                   \
    [&] {                                                                                          \
        alignas(16) float scratch[6] = {};                                                         \
        v::StoreUnaligned(scratch + (offset), b);                                                  \
        float* p = scratch + (offset);                                                             \
        statement;                                                                                 \
        return v::LoadUnaligned(p);                                                                \
    }()

// The two lanes of a Double2 stored one by one, read back swapped, as floats.
#define QUORVANE_DOUBLE_LANES_SWAPPED(expression)                                                  \
    [&] {                                                                                          \
        double lanes[2];                                                                           \
        v::StoreLow(lanes, expression);                                                            \
        v::StoreHigh(lanes + 1, expression);                                                       \
        return v::ToFloat4(v::MakeDouble2(lanes[1], lanes[0]));                                    \
    }()

// Row `row` (row0 .. row3) of the transpose of the rows a, b, a + b, a * b.
#define QUORVANE_TRANSPOSED(row)                                                                   \
    [&] {                                                                                          \
        v::Float4 row0 = a;                                                                        \
        v::Float4 row1 = b;                                                                        \
        v::Float4 row2 = v::Add(a, b);                                                             \
        v::Float4 row3 = v::Mul(a, b);                                                             \
        v::Transpose(row0, row1, row2, row3);                                                      \
        return row;                                                                                \
    }()

// Built on the first call, which comes from the instantiation of the test suite below, and handed
// out by reference to the one static table.
const std::vector<Operation>& Operations() {
    // A row has to end in a Float4, as that is what v::Store takes. Integer vectors get there with
    // their bits unchanged through QUORVANE_INT_RESULT, while Double2 results are narrowed by
    // v::ToFloat4 and so are compared in float precision.
    static const std::vector<Operation> operations = {
        QUORVANE_OPERATION("Add", v::Add(a, b)),
        QUORVANE_OPERATION("Sub", v::Sub(a, b)),
        QUORVANE_OPERATION("Mul", v::Mul(a, b)),
        QUORVANE_OPERATION("Div", v::Div(a, b)),
        QUORVANE_OPERATION("Sqrt", v::Sqrt(a)),
        QUORVANE_OPERATION("Min", v::Min(a, b)),
        QUORVANE_OPERATION("Max", v::Max(a, b)),
        QUORVANE_OPERATION("And", v::And(a, b)),
        QUORVANE_OPERATION("Or", v::Or(a, b)),
        QUORVANE_OPERATION("Xor", v::Xor(a, b)),
        QUORVANE_OPERATION("AndNot", v::AndNot(a, b)),
        QUORVANE_OPERATION("GreaterThan", v::GreaterThan(a, b)),
        QUORVANE_OPERATION("LessThan", v::LessThan(a, b)),
        QUORVANE_OPERATION("GreaterOrEqual", v::GreaterOrEqual(a, b)),
        QUORVANE_OPERATION("Select", v::Select(v::GreaterThan(a, b), a, b)),
        QUORVANE_OPERATION("Abs", v::Abs(a)),
        QUORVANE_OPERATION("Shuffle0213", (v::Shuffle<0, 2, 1, 3>(a, b))),
        QUORVANE_OPERATION("Shuffle3102", (v::Shuffle<3, 1, 0, 2>(a, b))),
        QUORVANE_OPERATION("SwapPairs", v::SwapPairs(a)),
        QUORVANE_OPERATION("LowHalves", v::LowHalves(a, b)),
        QUORVANE_OPERATION("HighHalves", v::HighHalves(a, b)),
        QUORVANE_OPERATION("InterleaveLow", v::InterleaveLow(a, b)),
        QUORVANE_OPERATION("InterleaveHigh", v::InterleaveHigh(a, b)),
        QUORVANE_OPERATION("PairHighToLow", v::PairHighToLow(a)),
        QUORVANE_OPERATION("TransposeRow1", QUORVANE_TRANSPOSED(row1)),
        QUORVANE_OPERATION("TransposeRow3", QUORVANE_TRANSPOSED(row3)),
        QUORVANE_OPERATION("Make", v::Add(a, v::Make(1.0f, -2.0f, 0.5f, -0.0f))),
        QUORVANE_OPERATION("Broadcast", v::Mul(a, v::Broadcast(3.0f))),
        QUORVANE_OPERATION("Zero", v::Or(a, v::Zero())),
        QUORVANE_OPERATION("LaneMask", (v::And(a, v::LaneMask<1, 0, 0, 1>()))),
        QUORVANE_OPERATION("MaskIfOn", v::Select(v::MaskIf(true), a, b)),
        QUORVANE_OPERATION("MaskIfOff", v::Select(v::MaskIf(false), a, b)),
        QUORVANE_OPERATION("SubInt4", QUORVANE_INT_RESULT(v::Sub(v::AsInt4(a), v::AsInt4(b)))),
        QUORVANE_OPERATION("TruncateToInt4", QUORVANE_INT_RESULT(v::TruncateToInt4(a))),
        QUORVANE_OPERATION("ToFloat4", v::ToFloat4(v::AsInt4(a))),
        QUORVANE_OPERATION("MakeInt4",
                           QUORVANE_INT_RESULT(v::Sub(v::AsInt4(a), v::MakeInt4(1, -2, 3, -4)))),
        QUORVANE_OPERATION(
            "Double2Arithmetic",
            v::ToFloat4(v::Add(v::Mul(v::ToDouble2(a), v::ToDouble2(b)), v::BroadcastDouble(0.1)))),
        QUORVANE_OPERATION("Double2Sub",
                           v::ToFloat4(v::Sub(v::ToDouble2(a), v::MakeDouble2(1e-3, -2.5)))),
        QUORVANE_OPERATION("Double2StoreLowHigh",
                           QUORVANE_DOUBLE_LANES_SWAPPED(v::Mul(v::ToDouble2(a), v::ToDouble2(b)))),
        QUORVANE_OPERATION("LoadInt4StoreInt4", QUORVANE_INT_RESULT([&] {
                               alignas(16) std::int32_t lanes[4];
                               // Copies the bits of the vector, not its values: 1.0f becomes the
                               // integer 0x3F800000. A cast would convert the numbers, and reading
                               // the floats through an integer pointer would break the aliasing
                               // rules.
                               std::memcpy(lanes, &a, sizeof lanes);
                               return v::LoadInt4(lanes);
                           }())),
        QUORVANE_OPERATION("LoadUnaligned", QUORVANE_FROM_B(1, v::LoadUnaligned(p))),
        QUORVANE_OPERATION("LoadLowPair", QUORVANE_FROM_B(1, v::LoadLowPair(a, p))),
        QUORVANE_OPERATION("LoadHighPair", QUORVANE_FROM_B(1, v::LoadHighPair(a, p))),
        QUORVANE_OPERATION("LoadPair", QUORVANE_FROM_B(2, v::LoadPair(p))),
        QUORVANE_OPERATION("StoreLowPair", QUORVANE_INTO_SCRATCH(1, v::StoreLowPair(p, a))),
        QUORVANE_OPERATION("StoreHighPair", QUORVANE_INTO_SCRATCH(1, v::StoreHighPair(p, a))),
        QUORVANE_OPERATION("StorePair", QUORVANE_INTO_SCRATCH(2, v::StorePair(p, a))),
    };
    return operations;
}

// Random bit patterns cover every class of float (NaN, infinities, denormals, both zeros);
// a share of lanes is taken from a list of edge values and from ordinary programme levels,
// so that ties, equal lanes and signed zeros meet often.
class LaneSource {
public:
    // A linear congruential step on 64 bits, where unsigned overflow is defined to wrap. The upper
    // half of the state is used because the low bits of such a generator repeat after short
    // periods.
    float Next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto bits = static_cast<std::uint32_t>(state >> 32);
        // The two lowest bits pick the kind of lane: a quarter are edge values, a quarter
        // programme levels, and the remaining half scrambled bit patterns.
        switch (bits % 4) {
        case 0: {
            static const float edges[] = {0.0f,
                                          -0.0f,
                                          1.0f,
                                          -1.0f,
                                          0.5f,
                                          std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(),
                                          std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::denorm_min(),
                                          -std::numeric_limits<float>::min(),
                                          std::numeric_limits<float>::max()};
            // The low byte is shifted out because its two lowest bits are 0 in this case and would
            // skew the choice. With bits = 0xC00 the shift leaves 12, and 12 % 11 = 1 picks -0.0f.
            return edges[(bits >> 8) % std::size(edges)];
        }
        // bits >> 8 has 24 bits, so the difference lies in -8388608 .. 8388607 and a float holds
        // it exactly. For example 8388736 - 8388608 = 128, and 128 / 256 gives 0.5.
        case 1:
            // -32768 .. 32767 in steps of 1/256
            return static_cast<float>(static_cast<std::int32_t>(bits >> 8) - (1 << 23)) / 256.0f;
        default:
            // The product wraps at 32 bits, and as the multiplier is odd, different values of bits
            // give different patterns. The two lowest bits are never both clear here, so this
            // branch yields NaN, denormals and ordinary numbers, while zeros and infinities come
            // from the edge list.
            return std::bit_cast<float>(bits * 2654435761u);
        }
    }

private:
    // The start value is fixed and each test makes its own LaneSource, so the operations all meet
    // the same sequence of operands.
    std::uint64_t state = 0x5EEDu;
};

bool SameResult(float x, float y) {
    // NaN payloads may differ between processors and never reach the output (the PCM
    // conversion maps NaN to 0); every other result must match bit for bit.
    if (std::isnan(x) && std::isnan(y)) {
        // Both sides must be NaN for this; a NaN on one side alone falls through to the bit
        // comparison and fails there.
        return true;
    }
    // Comparing with == would let a wrong sign of zero pass, since 0.0f == -0.0f although their
    // bits are 0x00000000 and 0x80000000.
    return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

class VectorPathTest : public testing::TestWithParam<Operation> {};

// The selected vector path gives the plain path's results on every lane.
TEST_P(VectorPathTest, MatchesPlainPath) {
    // Without SSE2 both function pointers would run the plain code, and comparing it with itself
    // would prove nothing, so the test reports itself as skipped instead of passed.
    if (!QUORVANE_VECTORS_SSE2) {
        GTEST_SKIP() << "this build's vector path is the plain one";
    }
    const Operation& operation = GetParam();
    LaneSource source;
    // 20000 rounds of four lanes give 80000 operand pairs for each operation.
    for (int round = 0; round < 20000; ++round) {
        alignas(16) float a[4];
        alignas(16) float b[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = source.Next();
            b[i] = source.Next();
        }
        if (round % 8 == 0) {
            // Two random patterns are hardly ever equal, so ties are forced in every eighth round.
            // The lane moves along with the rounds: round 8 ties lane 1, round 24 lane 3 and round
            // 32 lane 0 again.
            b[round / 8 % 4] = a[round / 8 % 4]; // equal lanes for the comparisons
        }
        alignas(16) float selected[4];
        alignas(16) float plain[4];
        operation.selected(a, b, selected);
        operation.plain(a, b, plain);
        for (int i = 0; i < 4; ++i) {
            // ASSERT leaves the test at the first wrong lane, so a broken operation gives one
            // message with its operands and not thousands.
            ASSERT_TRUE(SameResult(selected[i], plain[i]))
                << operation.name << " lane " << i << ": a = " << a[i] << ", b = " << b[i] << ": "
                << simd::kVectorPath << " gives " << selected[i] << ", plain gives " << plain[i];
        }
    }
}

// Turns each row of the table into a test of its own. GoogleTest requires the names that the last
// argument produces to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Operations, VectorPathTest, testing::ValuesIn(Operations()),
                         test::CaseName());

// The conversion of the PCM output: nearest, ties to even, on both paths.
TEST(VectorRoundingTest, RoundToIntMatchesPlainPath) {
    // A step of 1/8 is exact in binary, and so is each sum up to 40000, so x does not drift and
    // the halves are met exactly. The range runs past both ends of 16 bits, which covers values
    // that are still to be clipped.
    for (float x = -40000.0f; x <= 40000.0f; x += 0.125f) {
        ASSERT_EQ(simd::RoundToInt(x), simd::plain::RoundToInt(x)) << x;
    }
    // The loop above shows just that the paths agree; here std::nearbyint gives the expected
    // answer. In the default rounding mode 0.5 goes to 0, 1.5 and 2.5 both go to 2, and -32767.5
    // goes to -32768.
    for (const float tie : {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 32766.5f, -32767.5f}) {
        EXPECT_EQ(simd::RoundToInt(tie), static_cast<std::int32_t>(std::nearbyint(tie))) << tie;
    }
}

// The plain path's lane rules, which every processor without SSE2 relies on: lane order of
// the rearrangements, the second argument of Min and Max on NaN, masks as all-ones bits.
TEST(VectorPlainPathTest, LaneRules) {
    namespace v = simd::plain;
    // Makes the lanes comparable and printable for EXPECT_EQ. The comparison is that of float, so
    // it cannot tell the sign of a zero and fails on NaN; those lanes are checked below with
    // std::signbit and std::isnan.
    const auto lanes = [](v::Float4 x) {
        return std::vector<float>{x.lane[0], x.lane[1], x.lane[2], x.lane[3]};
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const v::Float4 a = v::Make(1.0f, 2.0f, 3.0f, 4.0f);
    const v::Float4 b = v::Make(5.0f, 6.0f, 7.0f, 8.0f);
    // The first two indices pick from a and the last two from b: a[3] = 4, a[0] = 1, b[1] = 6,
    // b[2] = 7.
    EXPECT_EQ(lanes(v::Shuffle<3, 0, 1, 2>(a, b)), (std::vector<float>{4, 1, 6, 7}));
    EXPECT_EQ(lanes(v::SwapPairs(a)), (std::vector<float>{2, 1, 4, 3}));
    EXPECT_EQ(lanes(v::LowHalves(a, b)), (std::vector<float>{1, 2, 5, 6}));
    EXPECT_EQ(lanes(v::HighHalves(a, b)), (std::vector<float>{3, 4, 7, 8}));
    EXPECT_EQ(lanes(v::InterleaveLow(a, b)), (std::vector<float>{1, 5, 2, 6}));
    EXPECT_EQ(lanes(v::InterleaveHigh(a, b)), (std::vector<float>{3, 7, 4, 8}));
    // The upper lane of each pair moves down and zero takes its place, so 1, 2 | 3, 4 becomes 2, 0
    // | 4, 0.
    EXPECT_EQ(lanes(v::PairHighToLow(a)), (std::vector<float>{2, 0, 4, 0}));
    v::Float4 rows[4] = {a, b, v::Make(9, 10, 11, 12), v::Make(13, 14, 15, 16)};
    // Works in place on its four arguments: afterwards row 0 holds what was the first column, 1,
    // 5, 9, 13.
    v::Transpose(rows[0], rows[1], rows[2], rows[3]);
    EXPECT_EQ(lanes(rows[0]), (std::vector<float>{1, 5, 9, 13}));
    EXPECT_EQ(lanes(rows[3]), (std::vector<float>{4, 8, 12, 16}));
    // Truncation goes toward zero, so -2.7 gives -2. 3e9 is above the largest int32 and NaN has no
    // integer value; a bare C++ cast of either is undefined, so a fixed answer has to be produced
    // on purpose.
    const v::Int4 truncated = v::TruncateToInt4(v::Make(-2.7f, 2.7f, 3e9f, nan));
    EXPECT_EQ(truncated.lane[0], -2);
    EXPECT_EQ(truncated.lane[1], 2);
    EXPECT_EQ(truncated.lane[2], INT32_MIN) << "out of range gives the SSE2 answer";
    EXPECT_EQ(truncated.lane[3], INT32_MIN);

    // The NaN stands on the first side in lanes 0 and 2 and on the second side in lanes 1 and 3. A
    // comparison with NaN is false, and the second argument is then the result: lane 0 gives 2,
    // lane 1 gives NaN.
    const v::Float4 withNan = v::Make(nan, 1.0f, nan, -1.0f);
    const v::Float4 other = v::Make(2.0f, nan, -2.0f, nan);
    const std::vector<float> minimum = lanes(v::Min(withNan, other));
    EXPECT_EQ(minimum[0], 2.0f);
    EXPECT_TRUE(std::isnan(minimum[1]));
    EXPECT_EQ(lanes(v::Max(v::Make(0.0f, -0.0f, 1.0f, 1.0f), v::Make(-0.0f, 0.0f, 1.0f, 2.0f))),
              (std::vector<float>{0.0f, 0.0f, 1.0f, 2.0f}));
    // Neither zero is greater than the other, so the second argument, -0.0f, must come out. The
    // sign bit is read because the list comparison above accepts either zero.
    EXPECT_TRUE(std::signbit(v::Max(v::Make(0.0f, 0, 0, 0), v::Broadcast(-0.0f)).lane[0]))
        << "equal lanes give the second argument";

    // Only 3 and 4 exceed 2.5, so lanes 2 and 3 are set. A set lane is a NaN when read as a float,
    // which is why the masks are compared as integers.
    const v::Float4 mask = v::GreaterThan(a, v::Broadcast(2.5f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mask.lane[0]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mask.lane[3]), 0xFFFFFFFFu);
    // A set mask lane takes a, a clear one b: 5 and 6 from b, then 3 and 4 from a.
    EXPECT_EQ(lanes(v::Select(mask, a, b)), (std::vector<float>{5, 6, 3, 4}));
    EXPECT_EQ(lanes(v::Abs(v::Make(-1.0f, 2.0f, -0.0f, -3.5f))),
              (std::vector<float>{1, 2, 0, 3.5f}));
    // All ones read as an integer is -1, so 0 - (-1) = 1 for a set lane and 0 - 0 = 0 for a clear
    // one.
    const v::Int4 counted = v::Sub(v::AsInt4(v::Zero()), v::AsInt4(mask));
    EXPECT_EQ(counted.lane[0], 0);
    EXPECT_EQ(counted.lane[3], 1) << "subtracting a mask counts the set lanes";
}

} // namespace
} // namespace quorvane
