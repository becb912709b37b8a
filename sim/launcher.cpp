#include "launcher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "emmc_model.h"
#include "flash_appliance.h"
#include "flash_fixture.h"
#include "flash_model.h"
#include "sim_support.h"

namespace kest::sim {

namespace fs = std::filesystem;

namespace {

bool ParseAddress(const std::string &text, uint32_t &value)
{
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// The control lines are run once on a scratch copy of the flash, so that a mistyped line is
// reported before an appliance is built for nothing.
std::string CheckFlash(const LauncherRun &run)
{
    std::vector<uint8_t> image;
    if (run.flash_image.empty()) {
        if (run.flash_base > UINT32_MAX - 0x800000u) return "--flash-base: the default flash does not fit above it";
        image = flashsim::BuildImage(flashsim::DefaultFlashSpec(run.flash_base));
    } else {
        std::error_code ec;
        const auto size = fs::file_size(run.flash_image, ec);
        if (ec) return "--flash-image: cannot read " + run.flash_image + ": " + ec.message();
        if (size == 0)
            return "--flash-image: " + run.flash_image + " is empty: a flash holds at least its FIS directory block";
        image = flashsim::ReadImage(run.flash_image);
        if (image.size() != size) return "--flash-image: cannot read " + run.flash_image;
    }
    flashsim::Geometry geometry;
    geometry.base = run.flash_base;
    flashsim::Flash flash(image.data(), image.size(), geometry);
    std::string error;
    if (!flash.Start(false, &error)) return "--flash-image: " + run.flash_image + ": " + error;
    for (const auto &line : run.flash_controls)
        if (!flash.Control(line, &error)) return "--flash-control: " + error;
    return "";
}

std::string Absolute(const std::string &path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

void Copy(const std::string &from, const std::string &to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot copy " + from + " to " + to + ": " + ec.message());
}

// A scratch directory of this machine for the launcher's own files; gone with its scope.
struct Scratch {
    ~Scratch()
    {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    const std::string &Get()
    {
        if (path.empty()) path = MakeTempDir("kest-appliance-XXXXXX");
        return path;
    }
    std::string path;
};

}  // namespace

std::string ProgressBar(const std::string &write)
{
    char letter = 0;
    int value = 0;
    if (sscanf(write.c_str(), "%c:%d:", &letter, &value) != 2) return write;
    constexpr int kWidth = 40;
    const int filled = value <= 0 ? 0 : value >= 100 ? kWidth : value * kWidth / 100;
    char line[96];
    if (value < 0) {
        snprintf(line, sizeof line, "  %c %4d  failed with result %d", letter, value, -value);
    } else {
        snprintf(line, sizeof line, "  %c %4d [%s%s]", letter, value, std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str());
    }
    return line;
}

std::string LauncherUsage()
{
    return Usage(
        "The boot flash (/dev/mtd0 ... /dev/mtd5, served by kest-flashsim):\n"
        "  --flash                  the default 8 MiB flash (RedBoot, zImage, rd.gz, vendor,\n"
        "                           RedBoot Config, FIS Directory), built afresh for the run\n"
        "  --flash-image FILE       this flash image instead; the run changes the file in place\n"
        "  --flash-base ADDR        flash address of the image's first byte (default 0, as\n"
        "                           kest-flashsim fixture builds it; e.g. 0xF8000000)\n"
        "  --flash-control LINE     a line of the simulator's control file, run before the command\n"
        "                           (repeatable): 'stuck OFFSET MASK', 'fault mtdN OP COUNT[+] ERRNO',\n"
        "                           'fault mtdN OP COUNT[+] short=BYTES', 'kill mtdN OP COUNT' (a power\n"
        "                           cut: the caller's process group is killed), 'signal mtdN OP COUNT[+]\n"
        "                           SIG', 'lock-all', 'unlock-all', 'clear-faults', 'clear-log'\n"
        "  --lock-all               every block of the flash locked at start\n"
        "  --keep-flash             with --out: DIR/flash-before.img, DIR/flash-after.img and the\n"
        "                           simulator's windows and operation log (DIR/flash/windows, log)\n"
        "  --show-progress          print each progress line to standard error as it is written\n"
        "                           (a line the same as the one before it is not printed again);\n"
        "                           the command's output is kept and follows the bars at its end\n"
        "Models:\n"
        "  --emmc                   boots from eMMC: support_emmc_boot=\"yes\", and /dev/sda4 holds the\n"
        "                           installed zImage, rd.bin, vendor and their checksum.kest\n");
}

std::string ParseLauncherCommandLine(const std::vector<std::string> &args, LauncherRun &run)
{
    run.setup.record_progress = true;
    bool base_given = false;
    auto flag = [](bool &target) {
        return [&target](const std::string &) {
            target = true;
            return std::string();
        };
    };
    // clang-format off
    std::vector<CommandLineOption> extra = {
        {"--emmc", false, flag(run.emmc)},
        {"--flash", false, flag(run.flash)},
        {"--lock-all", false, flag(run.lock_all)},
        {"--keep-flash", false, flag(run.keep_flash)},
        {"--show-progress", false, flag(run.show_progress)},
        {"--flash-image", true,
         [&run](const std::string &value) {
             if (value.empty()) return std::string("empty file name");
             run.flash = true;
             run.flash_image = Absolute(value);
             return std::string();
         }},
        {"--flash-base", true,
         [&run, &base_given](const std::string &value) {
             if (!ParseAddress(value, run.flash_base)) return "bad address \"" + value + "\"";
             base_given = true;
             return std::string();
         }},
        {"--flash-control", true,
         [&run](const std::string &value) {
             run.flash_controls.push_back(value);
             return std::string();
         }},
    };
    // clang-format on
    std::string error = ParseCommandLine(args, run.setup, run.command, extra);
    if (!error.empty()) return error;
    if (!run.flash && (base_given || run.lock_all || run.keep_flash || !run.flash_controls.empty()))
        return "the flash options need --flash or --flash-image";
    if (run.keep_flash && run.setup.output_dir.empty()) return "--keep-flash needs --out";
    if (run.show_progress && !run.setup.record_progress)
        return "--show-progress shows the progress record, which --no-progress-record turns off";
    if (run.flash && !(error = CheckFlash(run)).empty()) return error;
    if (run.emmc) {
        try {
            SetEmmcModel(run.setup);
        } catch (const std::exception &e) {
            return std::string("--emmc: ") + e.what();
        }
    }
    return "";
}

std::string FailureNote(const LauncherRun &run, const Result &result, size_t lines)
{
    if (result.status < 0 && result.signal == 0) return "";
    if (result.ExitCode() == 0) return "";
    const std::string ended = result.signal != 0 ? "the command was ended by signal " + std::to_string(result.signal)
                                                 : "the command ended with status " + std::to_string(result.status);
    if (!run.setup.output_dir.empty())
        return "appliance: " + ended + "; its system log is in " + Absolute(run.setup.output_dir) + "/syslog\n";
    std::vector<std::string> log;
    size_t start = 0;
    while (start < result.syslog.size()) {
        size_t end = result.syslog.find('\n', start);
        if (end == std::string::npos) end = result.syslog.size();
        if (end > start) log.push_back(result.syslog.substr(start, end - start));
        start = end + 1;
    }
    if (log.empty()) return "appliance: " + ended + "; its system log is empty\n";
    const size_t first = log.size() > lines ? log.size() - lines : 0;
    std::string note = "appliance: " + ended + "; the last lines of its system log (--out DIR keeps it all):\n";
    for (size_t i = first; i < log.size(); ++i) note += "  " + log[i] + "\n";
    return note;
}

Result RunLauncher(const LauncherRun &run, const RunOptions &options)
{
    ApplianceSpec setup = run.setup;
    Scratch scratch;
    std::string image, out, kept_before, kept_after;
    try {
        if (run.flash) {
            flashsim::ApplianceFlash flash;
            flash.geometry.base = run.flash_base;
            flash.lock_all = run.lock_all;
            if (run.keep_flash) {
                out = Absolute(setup.output_dir);
                fs::create_directories(out + "/flash");
                flash.state_dir = out + "/flash";
                kept_before = out + "/flash-before.img";
                kept_after = out + "/flash-after.img";
            }
            if (run.flash_image.empty()) {
                // The fixture is built for this run; kept, it is served as the after image.
                const std::vector<uint8_t> bytes = flashsim::BuildImage(flashsim::DefaultFlashSpec(run.flash_base));
                image = run.keep_flash ? kept_after : scratch.Get() + "/flash.img";
                if (!flashsim::WriteImage(image, bytes)) throw std::runtime_error("cannot write " + image);
                if (run.keep_flash && !flashsim::WriteImage(kept_before, bytes))
                    throw std::runtime_error("cannot write " + kept_before);
            } else {
                image = run.flash_image;
                if (run.keep_flash) Copy(image, kept_before);
            }
            flash.image = image;
            if (!run.flash_controls.empty()) {
                flash.script = scratch.Get() + "/control";
                std::ofstream script(flash.script);
                for (const auto &line : run.flash_controls) script << line << '\n';
                script.close();
                if (!script) throw std::runtime_error("cannot write " + flash.script);
            }
            setup.setup_hooks.push_back(flashsim::FlashDevices(flash));
        }
    } catch (const std::exception &e) {
        Result r;
        r.error = std::string("preparing the boot flash: ") + e.what();
        return r;
    }
    RunOptions shown = options;
    if (run.show_progress) {
        // The bars stand alone on the terminal: the command's output is kept and comes after them.
        shown.capture_output = true;
        // The flash write reports after every chunk: a line the same as the one before adds
        // nothing for the reader.
        shown.on_progress = [last = std::string()](const std::string &write) mutable {
            const std::string line = ProgressBar(write);
            if (line == last) return;
            last = line;
            fprintf(stderr, "%s\n", line.c_str());
            fflush(stderr);
        };
    }
    Result r = Run(setup, run.command, shown);
    if (run.keep_flash && !run.flash_image.empty()) {
        try {
            Copy(image, kept_after);
        } catch (const std::exception &e) {
            r.error += (r.error.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    return r;
}

}  // namespace kest::sim
