#include "kill_steps_boot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "emmc_model.h"
#include "sim_support.h"

namespace kest::killsteps {

namespace {

// The files the board loads from its boot partition: the kernel and the RAM disk.
bool Loaded(const std::string &name) { return name == "zImage" || name == "rd.bin"; }

constexpr const char *kList = "checksum.kest";

long long SizeOf(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

long long InstalledSize(const std::string &name)
{
    for (const kest::sim::FileSpec &f : kest::sim::InstalledBootFiles())
        if (f.path.substr(f.path.find_last_of('/') + 1) == name) return static_cast<long long>(f.content.size());
    return -1;
}

std::string Quoted(const std::string &text)
{
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

const char *CutFileTool() { return KEST_CUT_FILE_PATH; }

std::vector<KillPoint> BootFileCopyPoints()
{
    std::vector<KillPoint> points;
    std::vector<std::string> files = kest::sim::kInstalledBootFiles;
    files.push_back(kList);
    for (const std::string &name : files) {
        KillPoint p;
        p.name = "boot files: " + name + " torn inside its copy";
        p.torn_file = name + ":1";
        points.push_back(p);
    }
    return points;
}

std::string CutFileCommand(const KillPoint &point, const std::string &patch_dir, const std::string &snap)
{
    std::string cut = point.torn_file;
    const size_t first = cut.find(':');
    if (first == std::string::npos) throw std::runtime_error("no copy in the torn file \"" + cut + "\"");
    if (cut.find(':', first + 1) == std::string::npos) {
        const std::string name = cut.substr(0, first);
        const long copy = atol(cut.c_str() + first + 1);
        const long long size = copy == 1 && name != kList ? SizeOf(patch_dir + "/" + name) : InstalledSize(name);
        if (size < 2) throw std::runtime_error("no size known for the copy of " + name);
        cut += ":" + std::to_string(size / 2);
    }
    return Quoted(KEST_CUT_FILE_PATH) + " --device " + kBootDevice + " --log " + Quoted(snap + "/boot-writes") +
           " --cut " + Quoted(cut) + " --";
}

kest::sim::Result RunNotingBootWrites(kest::sim::UpdateAppliance &a, std::string *writes,
                                      const std::vector<std::string> &options)
{
    const std::string notes = a.dir / "boot-writes";
    std::error_code ec;
    std::filesystem::create_directories(notes, ec);
    if (ec) throw std::runtime_error("cannot make " + notes + ": " + ec.message());
    a.setup.binds.push_back({notes, "/kill-writes", false, false});
    std::vector<std::string> argv = {
        KEST_CUT_FILE_PATH, "--device", kBootDevice, "--log", "/kill-writes/log", "--", a.patch_path + "/updater"};
    argv.insert(argv.end(), options.begin(), options.end());
    const kest::sim::Result r = a.RunCommand(argv);
    a.setup.binds.pop_back();
    if (!kest::sim::ReadWholeFile(notes + "/log", *writes)) writes->clear();
    return r;
}

std::map<std::string, long> CopiesOf(const std::string &writes)
{
    std::map<std::string, long> copies;
    std::istringstream in(writes);
    std::string name;
    long copy = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (fields >> name >> copy && name != "cut") copies[name] = std::max(copies[name], copy);
    }
    return copies;
}

void CountBootFileWrites(const std::string &writes, const std::map<std::string, long> &skip, BootWindow *window)
{
    std::istringstream in(writes);
    std::string name;
    long copy = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (!(fields >> name >> copy) || name == "cut") continue;
        const auto passed = skip.find(name);
        if (passed != skip.end() && copy <= passed->second) continue;
        ++window->file_total;
        window->file_calls += Loaded(name);
    }
}

}  // namespace kest::killsteps
