#include "frontend/RunLoop.h"

#include "frontend/ControlServer.h"
#include "frontend/LiveRun.h"
#include "frontend/LiveSettings.h"
#include "frontend/MetricsServer.h"
#include "frontend/MultiplexOutput.h"
#include "frontend/OutputFile.h"
#include "frontend/PathClash.h"
#include "frontend/RunExit.h"
#include "frontend/RunMonitor.h"
#include "frontend/RunReport.h"
#include "frontend/ScriptFiles.h"
#include "frontend/ServiceNotifier.h"
#include "frontend/SettingsSummary.h"
#include "frontend/StartupWarnings.h"
#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "pipeline/StartupConfiguration.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

void Erase(std::FILE* console, int backspaces, int spaces, int backspacesAgain) {
    for (int i = 0; i < backspaces; ++i)
        std::fputc(8, console);
    for (int i = 0; i < spaces; ++i)
        std::fputc(' ', console);
    for (int i = 0; i < backspacesAgain; ++i)
        std::fputc(8, console);
}

} // namespace

int WriteSettingsTemplate(const char* outputName, const char* settingsName, std::FILE* console) {
    auto processor = std::make_unique<Processor>();
    // The template carries the built-in settings, the RDS scripts included.
    ConfigureAtStartup(*processor, ReadStartupEnvironment());
    SettingsReport report;
    if (settingsName &&
        (!LoadSettingsFile(*processor, settingsName, &report) || report.noSettings)) {
        std::fprintf(console, "Error reading settings file %s: %s\n", settingsName,
                     report.noSettings ? ("no settings found (" + report.reason + ")").c_str()
                                       : report.reason.c_str());
        return kExitInput;
    }
    for (const std::string& warning : report.warnings) {
        std::fputs(warning.c_str(), console);
    }
    // The station's comments stay where they were, above their sections and keys.
    std::optional<IniFile> merged;
    if (settingsName) {
        merged = IniFile::Load(settingsName);
    }
    errno = 0;
    if (!WriteSettingsFile(*processor, outputName, merged ? &*merged : nullptr)) {
        std::fprintf(console, "Error writing file %s: %s\n", outputName,
                     std::strerror(errno != 0 ? errno : EIO));
        return kExitOutput;
    }
    return kExitDone;
}

namespace {

// One conversion as the command line asks for it.
int Convert(const CommandLine& line, const ClosedStandardStreams& closed, std::FILE* console,
            RunReport* report, const MonitorOptions& monitoring) {
    // Into a log only what stays: no transient texts taken back with backspaces.
    const bool terminal = ::isatty(::fileno(console)) == 1;
    std::fprintf(console, "%s broadcast audio processor\n", ProgramNameAndVersion());
    if (terminal) {
        std::fputs("Creating processing objects...", console);
    }
    auto processor = std::make_unique<Processor>();
    const StartupEnvironment environment = ReadStartupEnvironment();
    StartupState startup = ConfigureAtStartup(*processor, environment);
    // The console run processes on one thread, whatever the processor count.
    startup.multiProcessor = false;
    RegularScriptFiles scriptFiles;
    scriptFiles.console = console;
    processor->rdsEncoder->files = &scriptFiles;

    // The names as the arguments give them: argv[1] infile, argv[2] outfile, argv[3] qvpfile.
    std::vector<const char*> argv = {"quorvane"};
    for (const std::string& file : line.files) {
        argv.push_back(file.c_str());
    }
    const char* const multiplexName = line.multiplex ? line.multiplex->c_str() : nullptr;
    const int arguments = static_cast<int>(line.files.size());
    if (arguments != 2 && arguments != 3) {
        PrintUsage(console);
        if (report) {
            report->error = "Wrong number of arguments";
        }
        return kExitInput;
    }
    if (terminal) {
        Erase(console, 30, 31, 31);
    }

    const char* inputName = argv[1];
    const char* outputName = argv[2];
    std::fprintf(console, "Converting %s to %s", inputName, outputName);
    if (report) {
        report->inputName = inputName;
        report->outputName = outputName;
        if (arguments == 3) {
            report->settingsFile.emplace(argv[3]);
        }
    }
    SettingsReport settingsReport;
    if (multiplexName != nullptr) {
        // The main output carries the programme unless the settings file says otherwise.
        processor->parameters.hostOutput = FmTransmitterStage::hostNormal;
    }
    if (arguments == 3) {
        std::fprintf(console, " using settings from %s", argv[3]);
        LoadSettingsFile(*processor, argv[3], &settingsReport);
    }
    std::fputs("\n\n", console);
    WarnAboutEnvironment(environment, console);
    // A station's typo in the settings file name must not put an unprocessed-sounding
    // programme on air: the run stops before any output exists.
    if (settingsReport.unreadable) {
        return Fail(console, report, kExitInput, "Error reading settings file %s: %s", argv[3],
                    settingsReport.reason.c_str());
    }
    if (settingsReport.noSettings) {
        return Fail(console, report, kExitInput,
                    "Error reading settings file %s: no settings found (%s)", argv[3],
                    settingsReport.reason.c_str());
    }
    // A broken value must not pass unnoticed either.
    for (const std::string& warning : settingsReport.warnings) {
        std::fputs(warning.c_str(), console);
    }
    if (arguments == 3) {
        // \R and \F names without a folder are the station's files beside its settings.
        const std::string settingsPath = argv[3];
        const std::size_t slash = settingsPath.rfind('/');
        scriptFiles.baseDirectory = slash == std::string::npos ? std::string(".")
                                    : slash == 0               ? std::string("/")
                                                               : settingsPath.substr(0, slash);
    }
    if (line.rdsFiles) {
        const char* const rdsFilesDirectory = line.rdsFiles->c_str();
        std::string reason;
        scriptFiles.allowedDirectory = ResolveScriptDirectory(rdsFilesDirectory, reason);
        if (scriptFiles.allowedDirectory.empty()) {
            return Fail(console, report, kExitInput, "Error: --rds-files %s: %s", rdsFilesDirectory,
                        reason.c_str());
        }
    }

    if (multiplexName != nullptr) {
        processor->parameters.directOutputEnabled = true;
        // A template written without --mpx-out states "Nothing" for the main output; a station
        // that turns the transmitter on in it must hear of the silence, not find it on air.
        const int host = processor->parameters.hostOutput;
        if (arguments == 3 && processor->parameters.fmEnabled &&
            (host == FmTransmitterStage::hostSilence || host == FmTransmitterStage::hostNothing)) {
            std::fprintf(console,
                         "Warning: \"Send to Winamp\" in %s leaves %s silent; set it to "
                         "\"Normal\" for the processed programme\n",
                         argv[3], outputName);
        }
    }

    if (terminal) {
        std::fputs("Allocating memory...", console);
        Erase(console, 20, 20, 20);
    }
    PrintSettingsSummary(*processor, console);

    // A sound device among the names: the live run loop takes over.
    LiveJob live;
    live.inputName = inputName;
    live.outputName = outputName;
    if (multiplexName != nullptr) {
        live.multiplexName.emplace(multiplexName);
    }
    if (arguments == 3) {
        live.settingsPath.emplace(argv[3]);
    }
    live.report = report;

    // Reloads (SIGHUP, the polled file) and the control channel are served by a thread of
    // their own; the processing loop, file or device, takes their commands between batches.
    LiveCommandQueue commands;
    ControlServer control(commands, console);
    std::optional<MetricsServer> metrics;
    ServiceNotifier notifier;
    const std::string settingsName = arguments == 3 ? argv[3] : "";
    LiveSettings liveSettings(commands, settingsName);
    // Opens the control socket and the metrics server; a failure's exit code, else none.
    auto openServices = [&]() -> std::optional<int> {
        if (line.control) {
            std::string why;
            if (!control.Listen(*line.control, why)) {
                return Fail(console, report, kExitInput,
                            "Error: cannot open the control socket %s: %s", line.control->c_str(),
                            why.c_str());
            }
        }
        // Served from before the first value on, so that a bad address stops the run at once.
        if (monitoring.metricsAddress) {
            metrics.emplace(commands.status);
            std::string why;
            if (!metrics->Start(*monitoring.metricsAddress, why)) {
                return Fail(console, report, kExitInput, "%s", why.c_str());
            }
            std::fprintf(console, "Metrics at %smetrics, status page at %s\n",
                         metrics->Url().c_str(), metrics->Url().c_str());
        }
        control.Start(settingsName, processor->settings.dynamic.pollEnabled,
                      processor->settings.dynamic.pollFileName);
        return std::nullopt;
    };

    if (IsLiveRun(*processor, live)) {
        if (const std::optional<int> failed = openServices()) {
            return *failed;
        }
        live.live = &liveSettings;
        live.monitor = &monitoring;
        live.board = &commands.status;
        live.notifier = &notifier;
        const int code = RunLive(*processor, live, console);
        control.Stop();
        notifier.Stopping();
        return code;
    }

    const bool inputIsStream = IsStream(inputName);
    // A closed standard stream stands in as the null device: no audio may be taken from it
    // or lost into it as if the run had succeeded.
    if (inputIsStream && closed.input) {
        return Fail(console, report, kExitInput,
                    "Error reading file -: the standard input is closed: %s", std::strerror(EBADF));
    }
    if (closed.output && (IsStream(outputName) || (multiplexName && IsStream(multiplexName)))) {
        return Fail(console, report, kExitOutput,
                    "Error writing file -: the standard output is closed: %s",
                    std::strerror(EBADF));
    }
    const int inputFd = inputIsStream ? STDIN_FILENO : ::open(inputName, O_RDONLY | O_CLOEXEC);
    if (inputFd < 0) {
        return Fail(console, report, kExitInput, "Error reading file %s: %s", inputName,
                    std::strerror(errno));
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
    job.report = report;
    std::optional<MultiplexOutput> multiplex;
    if (multiplexName != nullptr) {
        multiplex.emplace(multiplexName,
                          inputStatOk ? std::optional<struct stat>(inputStat) : std::nullopt,
                          outputName, line.inPlace);
        job.multiplex = &*multiplex;
    }
    const bool outputIsStream = IsStream(outputName);
    OutputFile output;
    job.openOutput = [&]() -> int {
        if (outputIsStream) {
            // The standard output appended to the input file would read its own output until
            // the disk is full.
            struct stat out {};
            if (inputStatOk && S_ISREG(inputStat.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 &&
                out.st_dev == inputStat.st_dev && out.st_ino == inputStat.st_ino) {
                Fail(console, report, kExitOutput,
                     "Error writing file %s: it is the input file; choose another output",
                     outputName);
                return -1;
            }
            return STDOUT_FILENO;
        }
        // Truncating the input would destroy the programme being read.
        struct stat existing {};
        if (inputStatOk && ::stat(outputName, &existing) == 0 &&
            existing.st_dev == inputStat.st_dev && existing.st_ino == inputStat.st_ino) {
            Fail(console, report, kExitOutput,
                 "Error writing file %s: it is the input file; choose another output name",
                 outputName);
            return -1;
        }
        const int fd = output.Open(outputName, line.inPlace);
        if (fd < 0) {
            const std::string problem = TemporaryFileProblem(output.NoTemporary(), errno);
            Fail(console, report, kExitOutput, "Error writing file %s: %s", outputName,
                 problem.c_str());
        }
        return fd;
    };

    if (const std::optional<int> failed = openServices()) {
        if (!inputIsStream) {
            ::close(inputFd);
        }
        return *failed;
    }
    job.monitor = &monitoring;
    job.board = &commands.status;
    job.notifier = &notifier;
    job.live = &liveSettings;

    int outputFd = -1;
    int code = ProcessStreams(*processor, job, console, outputFd);
    control.Stop();
    if (code == kExitDone) {
        // Only a finished run replaces the previous output.
        if (!output.Commit()) {
            code = Fail(console, report, kExitOutput, "Error writing file %s: %s", outputName,
                        std::strerror(errno));
        }
    } else {
        // A half-written output must neither pass for a finished programme nor destroy the
        // previous one.
        output.Discard();
        if (multiplex) {
            multiplex->Discard();
        }
    }
    if (!inputIsStream) {
        ::close(inputFd);
    }
    notifier.Stopping();
    return code;
}

} // namespace

int RunCommandLine(int argc, char** argv) {
    // Started by a supervisor with a standard stream closed, the output file would otherwise
    // take its descriptor and receive the console text.
    const ClosedStandardStreams closed = OpenClosedStandardStreams();
    // A closed pipe downstream must surface as a write error, not kill the process unreported.
    std::signal(SIGPIPE, SIG_IGN);
    InstallInterruptHandlers();
    ControlServer::CatchHangups();
    std::FILE* console = stderr;

    const CommandLine line = ParseCommandLine(argc, argv);
    if (!line.error.empty()) {
        std::fprintf(console, "Error: %s\n", line.error.c_str());
        PrintUsage(console);
        return kExitInput;
    }
    if (line.help || line.version) {
        line.help ? PrintHelp(stdout) : PrintVersion(stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitDone : kExitOutput;
    }
    if (line.writeSettings) {
        if (line.files.size() > 1 || line.report || line.multiplex || line.control) {
            std::fputs("Error: --write-settings takes one settings file at most and no other "
                       "option\n",
                       console);
            PrintUsage(console);
            return kExitInput;
        }
        return WriteSettingsTemplate(line.writeSettings->c_str(),
                                     line.files.empty() ? nullptr : line.files[0].c_str(), console);
    }

    // Nothing is created before the files the run writes are known to harm no other.
    const bool runs = line.files.size() == 2 || line.files.size() == 3;
    if (runs) {
        std::vector<RunFile> files = {{line.files[0], "the input file", false}};
        if (line.files.size() == 3) {
            files.push_back({line.files[2], "the settings file", false});
        }
        files.push_back({line.files[1], "the output file", true});
        if (line.multiplex) {
            files.push_back({*line.multiplex, "the multiplex output", true});
        }
        if (line.report) {
            files.push_back({*line.report, "the report file", true, false});
        }
        const std::string clash = FindPathClash(files);
        if (!clash.empty()) {
            std::fprintf(console, "Error writing file %s; nothing was written\n", clash.c_str());
            return kExitOutput;
        }
    }
    MonitorOptions monitoring;
    std::string optionError;
    if (!ReadMonitorOptions(line, monitoring, optionError)) {
        std::fprintf(console, "%s\n", optionError.c_str());
        PrintUsage(console);
        return kExitInput;
    }
    std::unique_ptr<RunReport> report;
    if (line.report) {
        report = std::make_unique<RunReport>(*line.report);
        // Created first, so that a report that cannot be written stops the run before it
        // starts.
        if (!report->Create()) {
            std::fprintf(console, "Error writing file %s: %s\n", report->Path().c_str(),
                         report->CreateProblem().c_str());
            return kExitOutput;
        }
    }
    // The live figures (metrics, log lines) measure the output as the report does; without
    // --report its meters run for them alone.
    const bool logLines = ::isatty(::fileno(console)) != 1 && monitoring.logIntervalSeconds > 0.0;
    if (!report && (monitoring.metricsAddress || logLines)) {
        report = std::make_unique<RunReport>(std::string());
    }
    int code = kExitOutput;
    try {
        code = Convert(line, closed, console, report.get(), monitoring);
    } catch (const std::exception& error) {
        // Whatever fails inside a meter or a stage ends the run as a failed output; the
        // temporary files went with the run's objects.
        code = Fail(console, report.get(), kExitOutput, "Error: the run failed (%s)", error.what());
    }
    if (report && !report->Write(code)) {
        std::fprintf(console, "Error writing file %s: %s\n", report->Path().c_str(),
                     std::strerror(errno));
        return code == kExitDone ? kExitOutput : code;
    }
    return code;
}

} // namespace quorvane
