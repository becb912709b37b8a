// Not a test: the time of a whole update (flash and staging, with -x and a 16 MiB system archive) on
// the default MTD model, beside the sum of its floors measured in the same appliance right after it:
// "dd" writing the same images onto the same simulated partitions and reading them back, "xz -dc" of
// the same archive onto the same volume, and the checksum program over the staged archive. Prints
// each figure (the median of the rounds, after a warm-up round) and the ratio of the update to the
// floors. Then the other work the update cannot skip (verifying the patch, checking the files it
// writes or stages against the patch's list with one run of the checksum program, comparing the
// bootloader, the flash backup and erase, the system-migration copy, the moves), each timed with
// the commands the update runs for it, shell lines included, and the ratio to all floors together.
// The first three leave that work out, and on the default patch it takes about twice as long as
// they do, so no update can come within 1.1 times of them alone: the limit of 1.1 is held against
// all floors (the update's fastest round against the floors' fastest, with the ratio round by round
// and its spread beside it), and the bench exits with 1 when the update takes longer. A failed step
// prints as -1.
//
// Where the rest of the time goes: the updater's own process, apart from the programs it starts
// (read from its /proc entry once it has ended, before it is reaped): its time on a processor
// (the flash write and read-back are its own work, not a command's), and its time waiting for one,
// which is what a busy machine adds. What belongs to the simulated appliance is kept out of both sides: the
// progress file is a plain file here (no record of its writes is kept), and the simulated flash
// answers before the programs it serves when the processors are busy, as a driver in the kernel
// would.
//
//   kest-update-bench [--updater PATH] [--patch DIR] [--flash IMAGE] [ROUNDS]
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mtd/mtd-abi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "kest/raii.h"
#include "sim_support.h"
#include "update_campaign.h"

namespace {

constexpr double kLimit = 1.1;
constexpr uint64_t kArchiveBytes = 16 * kest::sim::MiB;
const std::string kPatch = kest::sim::kPatchPath;
const std::string kStaged = "/volume1/KestUpgrade.tar";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs a program to its end with its output sent to `out` (or /dev/null); its seconds, or -1 when
// it could not run or did not exit with 0. `on_end` sees the ended program before it is reaped.
double Timed(const std::vector<std::string> &args, const std::string &out = "/dev/null",
             std::function<void(pid_t)> on_end = nullptr)
{
    const kest::UniqueFd output(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const kest::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!output || !null) return -1;
    kest::sim::ProgramIo io;
    io.out = output.get();
    io.err = null.get();
    io.on_end = std::move(on_end);
    const double start = Now();
    const int status = kest::sim::RunProgram(args, io);
    const double seconds = Now() - start;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The total, or -1 when a step failed.
double Sum(const std::vector<double> &steps)
{
    double total = 0;
    for (double s : steps) {
        if (s < 0) return -1;
        total += s;
    }
    return total;
}

off_t SizeOf(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Erases every block of the partition through the driver, as the update does before writing.
double EraseTimed(const std::string &dev)
{
    const double start = Now();
    const int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    mtd_info_user info{};
    bool ok = ioctl(fd, MEMGETINFO, &info) == 0 && info.erasesize != 0;
    for (uint32_t at = 0; ok && at < info.size; at += info.erasesize) {
        erase_info_user range{at, info.erasesize};
        ok = ioctl(fd, MEMERASE, &range) == 0;
    }
    close(fd);
    return ok ? Now() - start : -1;
}

// The processor time of every process this one has reaped so far, with what they reaped.
double ChildrenCpu()
{
    struct rusage use {};
    getrusage(RUSAGE_CHILDREN, &use);
    const auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// What the ended process `pid` spent itself, apart from the programs it started: its time on a
// processor and waiting for one (seconds), and how often it gave the processor up by itself (to
// wait for a child, the flash or a sleep) or was made to.
void OwnFigures(pid_t pid, std::map<std::string, double> &t)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string text;
    if (kest::sim::ReadWholeFile(proc + "/schedstat", text)) {
        std::istringstream fields(text);
        double run = 0, wait = 0;
        if (fields >> run >> wait) {
            t["own-cpu"] = run / 1e9;
            t["own-wait-for-cpu"] = wait / 1e9;
        }
    }
    if (kest::sim::ReadWholeFile(proc + "/status", text)) {
        std::istringstream lines(text);
        std::string key;
        double value = 0;
        while (lines >> key) {
            if (key == "voluntary_ctxt_switches:" && lines >> value) t["own-switches"] = value;
            if (key == "nonvoluntary_ctxt_switches:" && lines >> value) t["own-preempted"] = value;
        }
    }
}

// Inside the appliance: the update, then its floors, printed as "NAME SECONDS" lines.
int UpdateAndFloors()
{
    std::map<std::string, double> t;
    const double cpuBefore = ChildrenCpu();
    t["update"] = Timed({kest::sim::kProgram, "-x"}, "/dev/null", [&t](pid_t pid) { OwnFigures(pid, t); });
    t["cpu-update"] = ChildrenCpu() - cpuBefore;
    if (t["update"] < 0) {
        printf("error the update failed\n");
        return 1;
    }

    const double cpuFloors = ChildrenCpu();
    // The flash: each written image onto its partition (the same bytes again, which NOR programs
    // without change) and read back.
    double flash = 0;
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) {
        const std::string image = kPatch + "/" + w.file;
        const std::string dev = "/dev/" + w.device;
        const off_t size = SizeOf(image);
        const double write = Timed({"/bin/dd", "if=" + image, "of=" + dev, "bs=16384"});
        const double read =
            Timed({"/bin/dd", "if=" + dev, "of=/dev/null", "bs=8192", "count=" + std::to_string((size + 8191) / 8192)});
        if (size < 0 || write < 0 || read < 0) {
            printf("error dd on %s\n", dev.c_str());
            return 1;
        }
        flash += write + read;
    }
    t["dd"] = flash;
    t["xz"] = Timed({"/usr/bin/xz", "-dc", kPatch + "/hda1.tgz"}, "/volume1/floor.tar");
    unlink("/volume1/floor.tar");
    t["cksum"] = Timed({"/usr/bin/cksum", "-o", "3", kStaged});

    // Work the update cannot skip beyond those floors, each with the commands the update runs for it.
    t["analysis"] =
        Sum({Timed({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}),
             Timed({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"}),
             Timed({"/usr/bin/cksum", "-o", "3", kPatch + "/VERSION", kPatch + "/zImage", kPatch + "/rd.bin",
                    kPatch + "/vendor", kPatch + "/RedBoot.msys", kPatch + "/hda1.tgz", kPatch + "/updater"})});
    // The check of the files the update writes or stages against the patch's list: at the least,
    // one run of the checksum program over all of them, as the update runs it.
    std::vector<std::string> checked = {"/usr/bin/cksum", "-o", "3"};
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites()) checked.push_back(kPatch + "/" + w.file);
    for (const char *name : {"hda1.tgz", "indexdb.txz", "kesthdpack_img.txz"}) {
        if (SizeOf(kPatch + "/" + name) >= 0) checked.push_back(kPatch + "/" + name);
    }
    t["checks"] = Timed(checked);
    t["bootloader-compare"] = Sum({Timed({"/usr/bin/cksum", "/dev/mtd0"}),
                                   Timed({"/bin/sh", "-c", "/bin/cp " + kPatch + "/RedBoot.msys /tmp/floor.img"}),
                                   Timed({"/usr/bin/cksum", "/tmp/floor.img"})});
    unlink("/tmp/floor.img");
    std::vector<double> backup = {Timed({"/bin/mkdir", "-p", "/volume1/floor.bak"})};
    for (int dev = 0; dev < 6; ++dev) {
        const std::string path = "/dev/mtd" + std::to_string(dev);
        backup.push_back(
            Timed({"/bin/dd", "if=" + path, "of=/volume1/floor.bak/mtd" + std::to_string(dev), "bs=16384"}));
    }
    for (const kest::sim::WrittenPartition &w : kest::sim::DefaultWrites())
        backup.push_back(EraseTimed("/dev/" + w.device));
    backup.push_back(Timed({"/bin/rm", "-rf", "/volume1/floor.bak"}));
    t["flash-backup-erase"] = Sum(backup);
    const std::string copy = "/tmpRoot/.kest/floor";
    std::vector<double> migration = {Timed({"/bin/sh", "-c", "/bin/mkdir -p /tmpRoot > /dev/null 2>&1"}),
                                     Timed({"/bin/mount", "/dev/sda1", "/tmpRoot"}), Timed({"/bin/mkdir", "-p", copy})};
    for (const char *name : {"updater", "vendor", "rd.bin", "zImage", "VERSION", "checksum.kest"}) {
        migration.push_back(Timed({"/bin/cp", "-f", kPatch + "/" + name, copy}));
    }
    migration.push_back(Timed({"/bin/rm", "-rf", copy}));
    migration.push_back(Timed({"/bin/umount", "-R", "/tmpRoot"}));
    t["migration-copy"] = Sum(migration);
    // The staged packages and archives are moved back and forth: each move is a rename on the volume.
    std::vector<double> moves;
    for (const char *name : {"KestUpgradePackages", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz"}) {
        const std::string from = std::string("/volume1/") + name;
        moves.push_back(Timed({"/bin/mv", "-f", from, from + ".floor"}));
        rename((from + ".floor").c_str(), from.c_str());
    }
    t["moves"] = Sum(moves);
    t["cpu-floors"] = ChildrenCpu() - cpuFloors;
    // Not a floor: what starting the program itself costs (it links the platform library's ICU and
    // json-c), for reading the rest of the difference.
    t["program-start"] = Timed({kest::sim::kProgram, "-h"});

    for (const auto &[name, seconds] : t) printf("%s %.6f\n", name.c_str(), seconds);
    return 0;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

constexpr const char *kUsage =
    "usage: kest-update-bench [--updater PATH] [--patch DIR] [--flash IMAGE] [ROUNDS]\n"
    "Times a whole update beside the commands it cannot do without (ROUNDS rounds, default 15);\n"
    "exits with 1 when its fastest round takes more than 1.1 times as long as theirs, 128+N when\n"
    "signal N stopped it (its scratch directory gone with it).\n"
    "  --updater PATH  the program to update with (default: the one built beside this)\n"
    "  --patch DIR     a patch directory of your own (e.g. written by kest-patch --image) instead\n"
    "                  of the default one; the program is put in as its updater\n"
    "  --flash IMAGE   a dump of your own boot flash (8 MiB, FIS directory in its last block)\n"
    "                  instead of the default one; each round works on a copy\n";

int Refuse(const std::string &why)
{
    fprintf(stderr, "kest-update-bench: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string updater = KEST_UPDATER_PATH, patch, flash, roundsGiven;
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--updater" || arg == "--patch" || arg == "--flash") {
            if (i + 1 >= argc) return Refuse(arg + " needs a value");
            (arg == "--updater" ? updater : arg == "--patch" ? patch : flash) = argv[++i];
            continue;
        }
        char *end = nullptr;
        const long n = strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0' || n < 1 || n > 1000) return Refuse("bad option or number of rounds " + arg);
        if (!roundsGiven.empty()) return Refuse("one number of rounds, not " + roundsGiven + " and " + arg);
        roundsGiven = arg;
        rounds = static_cast<int>(n);
    }
    if (access(updater.c_str(), X_OK) != 0) return Refuse("--updater " + updater + ": " + strerror(errno));
    if (const std::string own = kest::sim::UseOwnPatch(patch); !own.empty()) return Refuse("--patch " + own);
    if (const std::string own = kest::sim::UseOwnFlash(flash); !own.empty()) return Refuse("--flash " + own);
    const std::string why = kest::sim::Unavailable();
    if (!why.empty()) {
        fprintf(stderr, "kest-update-bench: %s\n", why.c_str());
        return 2;
    }
    // A stop request ends the running round at once; the bench then ends, and the round's scratch
    // directory with it.
    kest::sim::StopRunsOnSignals();

    std::map<std::string, std::vector<double>> figures;
    off_t ownArchive = -1;  // the size of the system archive of a patch of the user's own
    // Round 0 is a warm-up, not counted: the first run reads the programs and the patch from disk.
    for (int round = 0; round <= rounds; ++round) {
        kest::sim::UpdateAppliance a(updater);
        a.patch.hda1 = kest::sim::GeneratedXz(kArchiveBytes);
        std::string error;
        const kest::sim::ApplianceSpec declared = a.Prepare(&error);
        if (!error.empty()) {
            fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        if (!patch.empty()) ownArchive = SizeOf(a.PatchFile("hda1.tgz"));
        const kest::sim::Result r = kest::sim::RunInside(declared, UpdateAndFloors, kest::sim::StoppableRun());
        if (kest::sim::StoppedBy()) return kest::sim::StoppedStatus("kest-update-bench");
        if (!r.Ok()) {
            fprintf(stderr, "round %d failed: %s\n%s%s\n", round, r.Describe().c_str(), r.out.c_str(),
                    r.syslog.c_str());
            return 2;
        }
        if (round == 0) continue;
        std::istringstream lines(r.out);
        std::string name;
        double seconds = 0;
        while (lines >> name >> seconds) figures[name].push_back(seconds);
    }

    // Each round's update against the floors measured right after it in the same appliance.
    const char *const kAllFloors[] = {
        "dd",   "xz", "cksum", "analysis", "checks", "bootloader-compare", "flash-backup-erase", "migration-copy",
        "moves"};
    // A round where a floor failed (-1) counts on neither side, and fails the bench.
    std::vector<double> ratios, allFloors, updates;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> steps;
        for (const char *name : kAllFloors) steps.push_back(figures[name].at(static_cast<size_t>(round)));
        const double all = Sum(steps);
        if (all <= 0) continue;
        allFloors.push_back(all);
        updates.push_back(figures["update"].at(static_cast<size_t>(round)));
        ratios.push_back(updates.back() / all);
    }
    if (ratios.empty()) {
        fprintf(stderr, "kest-update-bench: a floor failed in every round\n");
        return 1;
    }
    std::sort(ratios.begin(), ratios.end());
    // The middle half of the rounds' ratios: what a figure of this machine can be trusted to.
    const auto quartile = [&ratios](size_t q) { return ratios[(ratios.size() - 1) * q / 4]; };
    const double update = Median(figures["update"]);
    const double dd = Median(figures["dd"]), xz = Median(figures["xz"]), cksum = Median(figures["cksum"]);
    const double floors = dd + xz + cksum;
    // The header names what the figures are of: the flash dump and the system archive of the user's own.
    const std::string model = flash.empty() ? "default MTD model" : "MTD model on the flash dump " + flash;
    if (patch.empty()) {
        printf("whole update, %s, -x, %llu MiB system archive; medians of %d rounds\n", model.c_str(),
               static_cast<unsigned long long>(kArchiveBytes / kest::sim::MiB), rounds);
    } else {
        printf("whole update, %s, -x, the system archive of %s (hda1.tgz, %lld bytes); medians of %d rounds\n",
               model.c_str(), patch.c_str(), static_cast<long long>(ownArchive), rounds);
    }
    printf("  update                          %8.3f s\n", update);
    printf("  floor: dd write + read-back     %8.3f s\n", dd);
    printf("  floor: xz -dc to the volume     %8.3f s\n", xz);
    printf("  floor: cksum of staged archive  %8.3f s\n", cksum);
    printf("  floors together                 %8.3f s\n", floors);
    printf("  ratio update / floors           %8.3f\n", floors > 0 ? update / floors : 0.0);
    printf("other work the update cannot skip, with the same commands:\n");
    double rest = 0;
    for (const char *name :
         {"analysis", "checks", "bootloader-compare", "flash-backup-erase", "migration-copy", "moves"}) {
        const double seconds = Median(figures[name]);
        printf("  %-31s %8.3f s\n", name, seconds);
        rest += seconds;
    }
    printf("  all floors together             %8.3f s\n", floors + rest);
    // A busy machine only ever adds time, and more to one round than to the next: each side's
    // fastest round is the nearest to its own cost, and their ratio is the figure held to the limit.
    // Round by round the ratio moves with the load; its median and spread say how much.
    const double ratio =
        *std::min_element(updates.begin(), updates.end()) / *std::min_element(allFloors.begin(), allFloors.end());
    printf("  ratio update / all floors       %8.3f (the fastest round of each; limit %.1f)\n", ratio, kLimit);
    printf("  ratio round by round            %8.3f median, %.3f .. %.3f (the middle half %.3f .. %.3f)\n",
           Median(ratios), quartile(0), quartile(4), quartile(1), quartile(3));
    printf("  spread of the update            %8.3f .. %.3f s\n", *std::min_element(updates.begin(), updates.end()),
           *std::max_element(updates.begin(), updates.end()));
    printf("not a floor: the updater starting and ending (-h) %8.3f s\n", Median(figures["program-start"]));
    printf("processor time of every process, the update's against all floors' %8.3f s / %.3f s\n",
           Median(figures["cpu-update"]), Median(figures["cpu-floors"]));
    printf("the updater's own process, apart from the programs it starts:\n");
    printf("  on a processor                  %8.3f s\n", Median(figures["own-cpu"]));
    printf("  waiting for a processor         %8.3f s\n", Median(figures["own-wait-for-cpu"]));
    printf("  gave it up / was made to        %8.0f / %.0f times\n", Median(figures["own-switches"]),
           Median(figures["own-preempted"]));
    return static_cast<int>(ratios.size()) == rounds && ratio <= kLimit ? 0 : 1;
}
