// The stream path with arbitrary bytes as the input: header scan, audio, the chunks after it
// and further tracks, through ProcessStreams with every stage switched off.
//
// Each input runs twice, once at unity gain and once with the post amplifier at 0. At 0 every
// audio value leaves as exactly 0 (the dither cannot lift 0 by a whole step), so any value of
// the second output that is not 0 was copied, not processed; the unity run must have copied
// it too. Properties:
//   - both runs agree on success or refusal;
//   - a refused input is refused at both gains, at the same point (the output opened or not),
//     and writes no more than it read;
//   - a successful run writes exactly the input's length (a final odd byte, which is not a
//     value, copied), and every value it copied is the input's, byte for byte.
//
// The two processors are built once: building them is start-up work, and after a run the
// chain holds silence again, as after the pre-roll.

#include "frontend/RunLoop.h"
#include "pipeline/Processor.h"
#include "tools/PassThrough.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Harness {
    std::unique_ptr<quorvane::Processor> unity = std::make_unique<quorvane::Processor>();
    std::unique_ptr<quorvane::Processor> muted = std::make_unique<quorvane::Processor>();
    int input = ::memfd_create("fuzz-input", 0);
    int output = ::memfd_create("fuzz-output", 0);
    std::FILE* console = std::fopen("/dev/null", "w");

    Harness() {
        quorvane::ConfigurePassThrough(*unity);
        quorvane::ConfigurePassThrough(*muted);
        muted->parameters.postAmplifier = 0.0f;
        if (input < 0 || output < 0 || console == nullptr) {
            std::abort();
        }
    }
};

Harness& TheHarness() {
    static Harness harness;
    return harness;
}

void Fill(int fd, const unsigned char* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
}

struct Run {
    int code = -1;
    bool opened = false;
    Bytes written;
};

Run RunOnce(Harness& h, quorvane::Processor& processor, const unsigned char* data,
            std::size_t size) {
    Fill(h.input, data, size);
    Fill(h.output, nullptr, 0);
    Run run;
    quorvane::StreamJob job;
    job.inputFd = h.input;
    job.inputFileSize = size;
    job.inputName = "fuzz-input";
    job.outputName = "fuzz-output";
    job.openOutput = [&] {
        run.opened = true;
        return h.output;
    };
    int outputFd = -1;
    run.code = quorvane::ProcessStreams(processor, job, h.console, outputFd);
    const off_t length = ::lseek(h.output, 0, SEEK_END);
    run.written.resize(static_cast<std::size_t>(length));
    if (length > 0 && ::pread(h.output, run.written.data(), run.written.size(), 0) != length) {
        std::abort();
    }
    return run;
}

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "stream property broken: %s\n", what);
        std::abort();
    }
}

std::int16_t ValueAt(const unsigned char* bytes, std::size_t index) {
    return static_cast<std::int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Past a few chunks and a second track nothing new happens; longer inputs only cost time.
    if (size > 1 << 16) {
        return 0;
    }
    Harness& h = TheHarness();
    const Run unity = RunOnce(h, *h.unity, data, size);
    const Run muted = RunOnce(h, *h.muted, data, size);

    Require(unity.code == muted.code, "the gain decides whether an input is refused");
    if (unity.code != 0) {
        // The first track's header is judged before the output is opened. A later track can
        // still be refused after that; the program then discards what was written.
        Require(unity.opened == muted.opened, "the gain decides when the output is opened");
        Require(unity.written.size() <= size, "a refused input wrote more than it read");
        return 0;
    }
    for (const Run* run : {&unity, &muted}) {
        Require(run->written.size() == size, "the output is not as long as the input");
    }
    Require(unity.written.size() == muted.written.size(), "the gain changed the length");
    const std::size_t values = unity.written.size() / 2;
    for (std::size_t i = 0; i < values; ++i) {
        const std::int16_t in = ValueAt(data, i);
        const std::int16_t silent = ValueAt(muted.written.data(), i);
        if (silent != 0) {
            Require(silent == in, "a copied value differs from the input (post amplifier 0)");
            Require(ValueAt(unity.written.data(), i) == in,
                    "a copied value differs from the input (unity gain)");
        }
    }
    if (unity.written.size() % 2 == 1) {
        Require(unity.written.back() == data[size - 1] && muted.written.back() == data[size - 1],
                "the final odd byte was not copied");
    }
    return 0;
}
