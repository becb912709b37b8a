// The flash-update stage on a model with separate boot partitions, inside the appliance: the boot
// files go onto the boot device "/dev/kestboot2" (here the appliance's sda4 under that name), which
// the stage unlocks (takes the boot semaphore and mounts at "/tmp/bootmnt") only around its writes,
// with a settle between the install and each verification. Each outcome of the path is driven with
// the run's boot-partitions answer set to yes.
//
// This binary is linked with --wrap for KESTBootUnlock, KESTBootLock and sleep (tests/CMakeLists.txt,
// tests/support/sleep_seam.h): while a test here watches, each call is written to a trace with the
// progress line in force, a chosen call can be made to fail, and the settle is recorded instead of
// waited for. Every other caller gets the real functions.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emmc_boot.h"
#include "emmc_model.h"
#include "flash_stage.h"
#include "flash_table.h"
#include "kest/boot.h"
#include "kest/cksum.h"
#include "sleep_seam.h"
#include "status_files.h"
#include "updater_appliance_fixture.h"

namespace {

// What the stage did to the boot lock and the settle, while a test watches.
struct BootLockWatch {
    bool watching = false;
    int failUnlockCall = 0;  // 1-based; 0: none fails
    int failLockCall = 0;    // 1-based; 0: none fails (the real lock runs first)
    int unlocks = 0;
    int locks = 0;
    std::vector<std::string> trace;
};
BootLockWatch gWatch;

// The progress line in force: "P:60" of "P:60:      ".
std::string ProgressNow()
{
    const std::string text = kest::test::FileOrMissing(UPDT_PROGRESS_FILE);
    const size_t end = text.find(':', text.find(':') + 1);
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

extern "C" {
int __real__Z14KESTBootUnlockv();
int __real__Z12KESTBootLockv();

int __wrap__Z14KESTBootUnlockv()
{
    if (!gWatch.watching) return __real__Z14KESTBootUnlockv();
    gWatch.trace.push_back("unlock after " + ProgressNow());
    if (++gWatch.unlocks == gWatch.failUnlockCall) return -1;
    return __real__Z14KESTBootUnlockv();
}

int __wrap__Z12KESTBootLockv()
{
    if (!gWatch.watching) return __real__Z12KESTBootLockv();
    gWatch.trace.push_back("lock after " + ProgressNow());
    const int result = __real__Z12KESTBootLockv();
    return ++gWatch.locks == gWatch.failLockCall ? -1 : result;
}
}  // extern "C"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::kBootFiles;
using kest::test::kPatchDir;
using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::SemValue;
using Lines = std::vector<std::string>;

const char *const kSeen = "/tmp/seen";

Lines JoinLines(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Lines Repeat(const Lines &part, int times)
{
    Lines all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Progress lines of the path up to its attempts, and what follows a verified attempt.
const Lines kToAttempts = {"A:10", "P:0", "P:10", "P:30", "P:40"};
const Lines kFinish = {"P:70", "P:80", "P:100"};
// The lock calls of one attempt that is verified after its settle.
const Lines kSettle = {"lock after P:60", "sleep 5", "unlock after P:60"};

// Which boot files the device holds afterwards, each 'N' (the patch's) or 'O' (as installed before),
// in the order of kBootFiles, and which list.
struct BootState {
    const char *files;
    char list;
};

struct BootStageCase {
    const char *what;
    void (*patch)(kest::sim::PatchDecl &);  // null: the default patch
    bool group;
    bool small;
    bool noBootDevice;   // no "/dev/kestboot2": the first unlock fails
    bool backupBlocked;  // a file where the backup directory goes
    int failUnlockCall;
    int failLockCall;
    int result;
    UPDT_STAGE_NEXT next;
    Lines progress;
    Lines trace;
    BootState boot;
    bool backedUp;
    std::vector<const char *> logged;
    std::vector<const char *> absent;
};

void NoRamdisk(kest::sim::PatchDecl &d) { d.images.rd_bin.present = false; }
void RamdiskUnlisted(kest::sim::PatchDecl &d) { d.checksum.unlisted = {"rd.bin"}; }
void RamdiskLineWrong(kest::sim::PatchDecl &d) { d.checksum.wrong = {"rd.bin"}; }

// clang-format off
const BootStageCase kBootStageCases[] = {
    {"installed and verified", nullptr, false, false, false, false, 0, 0,
     0, UPDT_NEXT_POST_ACTION, JoinLines({kToAttempts, {"P:60"}, kFinish}),
     JoinLines({{"unlock after P:0"}, kSettle, {"lock after P:70"}}), {"NNN", 'N'}, true,
     {"The KestBoot partitions exist.", "==== Finish flash update ===="}, {"failed to verify images"}},
    {"group update: no backup", nullptr, true, false, false, false, 0, 0,
     0, UPDT_NEXT_POST_ACTION, JoinLines({kToAttempts, {"P:60"}, kFinish}),
     JoinLines({{"unlock after P:0"}, kSettle, {"lock after P:70"}}), {"NNN", 'N'}, false,
     {"==== Finish flash update ===="}, {}},
    {"small update: no settle, no verification, the boot list kept", nullptr, false, true, false, false, 0, 0,
     0, UPDT_NEXT_POST_ACTION, JoinLines({kToAttempts, {"P:60"}, kFinish}),
     {"unlock after P:0", "lock after P:70"}, {"NNN", 'O'}, true,
     {"==== Finish flash update ===="}, {}},
    {"the first unlock fails", nullptr, false, false, true, false, 0, 0,
     21, UPDT_NEXT_CLEANUP, {"A:10", "P:0"},
     {"unlock after P:0"}, {"OOO", 'O'}, false,
     {"fail to unlock boot partition"}, {"==== Finish flash update ===="}},
    {"the patch table fails", NoRamdisk, false, false, false, false, 0, 0,
     19, UPDT_NEXT_CLEANUP, {"A:10", "P:0", "P:10"},
     {"unlock after P:0", "lock after P:10"}, {"OOO", 'O'}, false,
     {"fail to initialize patch info"}, {}},
    {"the backup fails", nullptr, false, false, false, true, 0, 0,
     15, UPDT_NEXT_CLEANUP, {"A:10", "P:0", "P:10", "P:30"},
     {"unlock after P:0", "lock after P:30"}, {"OOO", 'O'}, false,
     {"failed to backup images"}, {}},
    {"the install fails and is undone", RamdiskUnlisted, false, false, false, false, 0, 0,
     16, UPDT_NEXT_CLEANUP, kToAttempts,
     {"unlock after P:0", "lock after P:40"}, {"OOO", 'O'}, true,
     {"failed to install images", "Copying file [/volume1/kestb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"},
     {}},
    {"group update: a row without its checksum lines fails before any file is copied", RamdiskUnlisted, true, false,
     false, false, 0, 0, 16, UPDT_NEXT_CLEANUP, kToAttempts,
     {"unlock after P:0", "lock after P:40"}, {"OOO", 'O'}, false,
     {"failed to install images"}, {"Restoring ["}},
    {"the unlock after the settle fails", nullptr, false, false, false, false, 2, 0,
     21, UPDT_NEXT_CLEANUP, JoinLines({kToAttempts, {"P:60"}}),
     JoinLines({{"unlock after P:0"}, kSettle}), {"NNN", 'N'}, true,
     {"fail to unlock boot partition"}, {"failed to verify images"}},
    {"five failed verifications go to the rollback", RamdiskLineWrong, false, false, false, false, 0, 0,
     21, UPDT_NEXT_ROLLBACK, JoinLines({kToAttempts, Repeat({"P:60"}, 5)}),
     JoinLines({{"unlock after P:0"}, Repeat(kSettle, 5), {"lock after P:60"}}), {"NNN", 'N'}, true,
     {"failed to verify images, retry 0", "failed to verify images, retry 4"},
     {"failed to verify images, retry 5", "==== Finish flash update ===="}},
    {"group update: one failed verification ends the stage", RamdiskLineWrong, true, false, false, false, 0, 0,
     21, UPDT_NEXT_CLEANUP, JoinLines({kToAttempts, {"P:60"}}),
     JoinLines({{"unlock after P:0"}, kSettle, {"lock after P:60"}}), {"NNN", 'N'}, false,
     {"failed to verify images, retry 0"}, {"failed to verify images, retry 1"}},
    {"the final lock fails: finished with 21", nullptr, false, false, false, false, 0, 2,
     21, UPDT_NEXT_POST_ACTION, JoinLines({kToAttempts, {"P:60"}, kFinish}),
     JoinLines({{"unlock after P:0"}, kSettle, {"lock after P:70"}}), {"NNN", 'N'}, true,
     {"fail to lock boot partition", "==== Finish flash update ===="}, {"failed to verify images"}},
};
// clang-format on

// "P:60" of "P:60:      ", one entry per write: repeated lines are the stage's own.
Lines ProgressWrites(const kest::sim::Result &r)
{
    Lines lines;
    for (const std::string &write : r.progress) {
        const size_t end = write.find(':', write.find(':') + 1);
        lines.push_back(write.substr(0, end));
    }
    return lines;
}

// The patch list's lines of the boot files, in their order: the list an install writes.
std::string PatchLinesOfBootFiles()
{
    return kest::test::ChecksumLinesOf(std::string(kPatchDir) + "/checksum.kest", kBootFiles);
}

// The boot device's files, read through a mount of its own once the stage has let go of it.
std::map<std::string, std::string> BootDevice()
{
    std::map<std::string, std::string> content;
    mkdir(kSeen, 0755);
    if (mount("/dev/sda4", kSeen, "ext2", MS_RDONLY, nullptr) != 0) {
        kest::sim::ReportFailure("cannot mount /dev/sda4 to look at it");
        return content;
    }
    for (const std::string &name : kBootFiles) content[name] = ReadFile(std::string(kSeen) + "/" + name);
    content["checksum.kest"] = ReadFile(std::string(kSeen) + "/checksum.kest");
    umount(kSeen);
    return content;
}

TEST_F(ApplianceTest, TheBootPartitionPathUnlocksAroundEachWriteAndEndsAsEachOutcomeSays)
{
    const std::vector<kest::sim::FileSpec> installed = kest::sim::InstalledBootFiles();
    std::map<std::string, std::string> before;
    for (const kest::sim::FileSpec &f : installed) before[f.path.substr(1)] = f.content;

    for (const BootStageCase &c : kBootStageCases) {
        SCOPED_TRACE(c.what);
        kest::sim::PatchDecl decl = kest::test::PatchForAppliance();
        if (c.patch) c.patch(decl);
        ApplianceSpec setup;
        setup.disk.Find(4)->files = installed;
        setup.record_progress = true;
        const kest::sim::Result r = Inside(setup, [&c, &decl, &before] {
            gIsEmmcBoot = 0;
            gIsGroupUpdate = c.group ? 1 : 0;
            snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
            ASSERT_TRUE(kest::test::InstallPatch(decl, kPatchDir));
            if (!c.noBootDevice) {
                struct stat sda4 {};
                ASSERT_EQ(0, stat("/dev/sda4", &sda4));
                ASSERT_EQ(0, mknod("/dev/kestboot2", S_IFBLK | 0600, sda4.st_rdev));
            }
            if (c.backupBlocked) kest::test::WriteFile("/volume1/kestb@ckup", "in the way\n");

            UPDT_RUN run;
            // The directory as the run's entry found it; the stage comes back to it.
            snprintf(gszPatchDir, sizeof gszPatchDir, "%s", kPatchDir);
            run.isSmallUpdate = c.small ? 1 : 0;
            run.bootPartitionsExist = 1;
            LogCapture log;
            gWatch = BootLockWatch{};
            gWatch.failUnlockCall = c.failUnlockCall;
            gWatch.failLockCall = c.failLockCall;
            UPDT_STAGE_NEXT next;
            {
                const kest::test::SleepStandIn settle([](unsigned seconds) {
                    gWatch.trace.push_back("sleep " + std::to_string(seconds));
                    return 0u;
                });
                gWatch.watching = true;
                next = UPDTFlashUpdateStage(&run);
                gWatch.watching = false;
            }

            EXPECT_EQ(c.next, next);
            EXPECT_EQ(c.result, run.result);
            if (c.result != 0) {
                EXPECT_EQ('P', run.stage);
            }
            EXPECT_EQ(nullptr, run.pRecords);
            EXPECT_EQ(0, run.recordCount);
            EXPECT_EQ(c.trace, gWatch.trace);
            EXPECT_TRUE(log.Contains("==== Start flash update ====")) << log.Dump();
            for (const char *text : c.logged) EXPECT_TRUE(log.Contains(text)) << text << "\n" << log.Dump();
            for (const char *text : c.absent) EXPECT_FALSE(log.Contains(text)) << text << "\n" << log.Dump();

            // Every unlock was paired with a lock: nothing is left mounted, the boot semaphore is free.
            EXPECT_FALSE(kest::test::Mounted("/tmp/bootmnt"));
            EXPECT_EQ(1, SemValue());
            EXPECT_EQ(c.backedUp, access("/volume1/kestb@ckup/zImage", F_OK) == 0);

            // What reached the boot device itself, not the bare mount point.
            const std::map<std::string, std::string> boot = BootDevice();
            for (size_t i = 0; i < kBootFiles.size(); ++i) {
                const std::string &name = kBootFiles[i];
                const std::string expected =
                    c.boot.files[i] == 'N' ? ReadFile(std::string(kPatchDir) + "/" + name) : before.at(name);
                EXPECT_TRUE(expected == boot.at(name)) << name << " is not " << c.boot.files[i];
            }
            const std::string list = c.boot.list == 'N' ? PatchLinesOfBootFiles() : before.at("checksum.kest");
            EXPECT_EQ(list, boot.at("checksum.kest"));
        });
        EXPECT_EQ(c.progress, ProgressWrites(r));
    }
}

}  // namespace
