#include "frontend/RunLoop.h"

#include "frontend/ConsoleReport.h"
#include "frontend/Dither.h"
#include "frontend/PcmStream.h"
#include "frontend/SettingsSummary.h"
#include "frontend/WavHeader.h"
#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitInput = 1;
constexpr int kExitOutput = 2;

// Silent values that settle every stage before the first input value.
constexpr int kPrerollPairs = 10000;

void Erase(std::FILE* console, int backspaces, int spaces, int backspacesAgain) {
    for (int i = 0; i < backspaces; ++i)
        std::fputc(8, console);
    for (int i = 0; i < spaces; ++i)
        std::fputc(' ', console);
    for (int i = 0; i < backspacesAgain; ++i)
        std::fputc(8, console);
}

bool IsStream(const char* name) {
    return std::strcmp(name, "-") == 0;
}

} // namespace

void PrintUsage(std::FILE* console) {
    static const char* const lines[] = {
        "Usage: quorvane.exe [infile] [outfile] <[qvpfile]>\n",
        "  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n",
        "  - outfile will get the same format as infile\n",
        "  - if qvpfile is specified, the data from this qvpfile is read,\n",
        "    otherwise default settings are used.\n",
        "  - infile and outfile can be - for pipe input/output.\n",
        "  - infile and outfile must be smaller than 2 GB. For larger files, use pipes:\n",
        "    quorvane - - qvpfile < input_file.wav > output_file.wav\n",
        "\n",
        "Examples:\n",
        "  Normal usage:\n",
        "    quorvane infile.wav outfile.wav C:\\settings.qvp\n",
        "  Piping, here using LAME to decode from and encode to MP3 format:\n",
        "    lame --decode in.mp3 - | quorvane - - C:\\settings.qvp | lame - out.mp3\n",
        "\n",
        "For more information, visit https://quorvane.example.org/\n",
    };
    for (const char* line : lines) {
        std::fputs(line, console);
    }
}

int ProcessStreams(Processor& processor, const StreamJob& job, std::FILE* console, int& outputFd) {
    outputFd = -1;
    PcmReader reader(job.inputFd);
    const InputHeader header = ScanInputHeader(reader, console, job.inputName, job.inputFileSize);
    if (reader.Failed()) {
        std::fprintf(console, "Error reading file %s\n", job.inputName.c_str());
        return kExitInput;
    }
    if (!header.error.empty()) {
        std::fprintf(console, "Error: %s\n", header.error.c_str());
        return kExitInput;
    }

    outputFd = job.openOutput();
    if (outputFd < 0) {
        return kExitOutput;
    }
    PcmWriter writer(outputFd);
    writer.WriteBytes(header.copiedBytes.data(), header.copiedBytes.size());

    const float sampleRate = header.sampleRate;
    float primer = 0.0f;
    processor.ProcessSample(primer, sampleRate, true);
    processor.ProcessSample(primer, sampleRate, false);
    for (int i = 1; i < kPrerollPairs; ++i) {
        processor.ProcessSample(primer, sampleRate, false);
        processor.ProcessSample(primer, sampleRate, false);
    }
    const std::int64_t delay = processor.Latency();
    std::fprintf(console, "DELAY: %" PRId64 " samples (%" PRId64 " stereo samples)\n", delay,
                 delay / 2);

    // Counts are 64-bit: neither files nor pipes have a size limit.
    const std::int64_t inputLength =
        job.inputFileSize ? static_cast<std::int64_t>(*job.inputFileSize / 2) : 0;
    ConsoleReport report(console, processor);
    report.PrintLevelHeader(inputLength);

    std::int64_t limit = job.inputFileSize ? inputLength : INT64_MAX;
    if (header.audioBytes) {
        limit = static_cast<std::int64_t>(*header.audioBytes / 2);
    }

    DitherSource dither;
    bool replay = !header.isWave; // hand the probed values out again as audio
    std::int64_t processed = 0;
    // Values go through the chain in batches, and the batch is then dithered and written in
    // a loop of its own: the conversion's arithmetic overlaps instead of waiting on each call.
    constexpr int kBatch = 1024; // divides 4096, so level-line points start a batch
    float batch[kBatch];
    bool inputEnded = false;
    while (processed < limit && !inputEnded) {
        int count = 0;
        while (count < kBatch && processed + count < limit) {
            std::int16_t sample;
            if (!reader.Read(sample, replay)) {
                inputEnded = true;
                break;
            }
            replay = false;
            batch[count++] = sample;
        }
        for (int i = 0; i < count; ++i) {
            processor.ProcessSample(batch[i], sampleRate, false);
        }
        const int firstWritten =
            static_cast<int>(std::clamp<std::int64_t>(delay - processed, 0, count));
        for (int i = firstWritten; i < count; ++i) {
            writer.Write(ConvertToPcm16(batch[i], dither.Next()));
        }
        if (count > 0 && (processed & 4095) == 0) {
            if (report.levelClock >= 1.0f) {
                report.PrintLevelLine(processed);
            }
            report.levelClock += job.screenRefreshSpeed;
        }
        processed += count;
        if (writer.Failed()) {
            break;
        }
    }
    if (reader.Failed()) {
        std::fprintf(console, "Error reading file %s\n", job.inputName.c_str());
        return kExitInput;
    }
    if (writer.Failed()) {
        std::fprintf(console, "Error writing file %s\n", job.outputName.c_str());
        return kExitOutput;
    }

    // Drain: bring the chain to `delay` inputs, then collect every value still inside it.
    const std::int64_t n = processed;
    for (std::int64_t pad = n; pad < delay; ++pad) {
        float silence = 0.0f;
        processor.ProcessSample(silence, sampleRate, true);
    }
    const std::int64_t flushCount = std::min(delay, n);
    for (std::int64_t i = 0; i < flushCount; ++i) {
        float silence = 0.0f;
        processor.ProcessSample(silence, sampleRate, true);
        writer.Write(ConvertToPcm16(silence, dither.Next()));
    }
    writer.Flush();
    // Chunks after the audio (LIST, id3, ...) leave the program exactly as they came.
    if (header.audioBytes) {
        reader.CopyRemainder(writer);
        if (reader.Failed()) {
            std::fprintf(console, "Error reading file %s\n", job.inputName.c_str());
            return kExitInput;
        }
    }
    if (!writer.Flush()) {
        std::fprintf(console, "Error writing file %s\n", job.outputName.c_str());
        return kExitOutput;
    }
    report.PrintLevelLine(n);
    return kExitDone;
}

int WriteSettingsTemplate(const char* outputName, const char* settingsName, std::FILE* console) {
    auto processor = std::make_unique<Processor>();
    if (settingsName && !LoadSettingsFile(*processor, settingsName)) {
        std::fprintf(console, "Error reading file %s\n", settingsName);
        return kExitInput;
    }
    if (!WriteSettingsFile(*processor, outputName)) {
        std::fprintf(console, "Error writing file %s\n", outputName);
        return kExitOutput;
    }
    return kExitDone;
}

int RunCommandLine(int argc, char** argv) {
    // A closed pipe downstream must surface as a write error, not kill the process unreported.
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* console = stderr;

    if (argc >= 2 && std::strcmp(argv[1], "--write-settings") == 0 && (argc == 3 || argc == 4)) {
        return WriteSettingsTemplate(argv[2], argc == 4 ? argv[3] : nullptr, console);
    }

    std::fputs("Quorvane 4.22 broadcast audio processor\n", console);
    std::fputs("Creating processing objects...", console);
    auto processor = std::make_unique<Processor>();

    const int arguments = argc - 1;
    if (arguments != 2 && arguments != 3) {
        PrintUsage(console);
        return kExitInput;
    }
    Erase(console, 30, 31, 31);

    const char* inputName = argv[1];
    const char* outputName = argv[2];
    std::fprintf(console, "Converting %s to %s", inputName, outputName);
    bool settingsRead = true;
    if (arguments == 3) {
        std::fprintf(console, " using settings from %s", argv[3]);
        settingsRead = LoadSettingsFile(*processor, argv[3]);
    }
    std::fputs("\n\n", console);
    if (!settingsRead) {
        // The broadcast goes on, but a mistyped name must not pass unnoticed.
        std::fprintf(console, "Warning: cannot read settings file %s, using defaults\n", argv[3]);
    }

    std::fputs("Allocating memory...", console);
    Erase(console, 20, 20, 20);
    PrintSettingsSummary(*processor, console);

    const bool inputIsStream = IsStream(inputName);
    const int inputFd = inputIsStream ? STDIN_FILENO : ::open(inputName, O_RDONLY | O_CLOEXEC);
    if (inputFd < 0) {
        std::fprintf(console, "Error reading file %s\n", inputName);
        return kExitInput;
    }
    struct stat inputStat {};
    const bool inputStatOk = ::fstat(inputFd, &inputStat) == 0;

    StreamJob job;
    job.inputFd = inputFd;
    // The standard input counts as a stream even when the shell redirects a file into it.
    if (!inputIsStream && inputStatOk && S_ISREG(inputStat.st_mode)) {
        job.inputFileSize = static_cast<std::uint64_t>(inputStat.st_size);
    }
    job.inputName = inputName;
    job.outputName = outputName;
    job.screenRefreshSpeed = processor->parameters.screenRefreshSpeed;
    const bool outputIsStream = IsStream(outputName);
    bool createdFile = false;
    job.openOutput = [&]() -> int {
        if (outputIsStream) {
            return STDOUT_FILENO;
        }
        // Truncating the input would destroy the programme being read.
        struct stat existing {};
        if (inputStatOk && ::stat(outputName, &existing) == 0 &&
            existing.st_dev == inputStat.st_dev && existing.st_ino == inputStat.st_ino) {
            std::fprintf(console, "Error writing file %s\n", outputName);
            std::fprintf(console, "  (it is the input file; choose another output name)\n");
            return -1;
        }
        const int fd = ::open(outputName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(console, "Error writing file %s\n", outputName);
            return -1;
        }
        struct stat created {};
        createdFile = ::fstat(fd, &created) == 0 && S_ISREG(created.st_mode);
        return fd;
    };

    int outputFd = -1;
    int code = ProcessStreams(*processor, job, console, outputFd);
    if (outputFd >= 0 && !outputIsStream && ::close(outputFd) != 0 && code == kExitDone) {
        std::fprintf(console, "Error writing file %s\n", outputName);
        code = kExitOutput;
    }
    if (code != kExitDone && createdFile) {
        // A half-written output must not pass for a finished programme.
        ::unlink(outputName);
    }
    if (!inputIsStream) {
        ::close(inputFd);
    }
    return code;
}

} // namespace quorvane
