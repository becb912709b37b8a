// Stage C inside the appliance: the system-migration copy on "/dev/sda1" mounted at "/tmpRoot", and
// the staging of the system archive and the package set on "/volume1".
#include "post_action.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "kest/cksum.h"
#include "patch_fixture.h"
#include "test_support.h"
#include "update_run_fixture.h"
#include "updater.h"
#include "updater_appliance_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::Exists;
using kest::test::Inside;
using kest::test::LargeStream;
using kest::test::ListDir;
using kest::test::LogCapture;
using kest::test::Mounted;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

const std::string kPatchInTmp = "/tmp/upd@te";
const std::string kCopy = "/tmpRoot/.kest/patch";

// The system archive's content: text that xz packs small, so that a large extract size needs no
// large patch.
std::string ArchiveContent()
{
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "usr/lib/file" + std::to_string(i) + " system archive content\n";
    return text;
}

kest::sim::PatchDecl DefaultPatch()
{
    kest::sim::PatchDecl decl;
    decl.hda1.content = ArchiveContent();
    return decl;
}

// A patch written on this machine and copied into the appliance at kPatchInTmp.
class PatchOnHost {
public:
    explicit PatchOnHost(const kest::sim::PatchDecl &decl) { kest::sim::WritePatch(dir_.path(), decl); }
    const TempDir &dir() const { return dir_; }
    kest::sim::BindSpec Copy() const { return {dir_.path(), kPatchInTmp, false, true}; }

private:
    TempDir dir_;
};

// As the update run leaves things for stage C: the patch directory is current and absolute.
void EnterPatchForStageC()
{
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", kPatchInTmp.c_str());
    snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    ASSERT_EQ(0, chdir(kPatchInTmp.c_str()));
}

UPDT_PATCH_VERSION Sizes(int64_t extract, int64_t packages = 0, int64_t indexdb = 0, int64_t image = 0)
{
    UPDT_PATCH_VERSION v{};
    v.extractsize = extract;
    v.packageextractsize = packages;
    v.indexdbextractsize = indexdb;
    v.kesthdpackimgextractsize = image;
    return v;
}

int64_t FreeKb(const char *path)
{
    struct statfs fs {};
    if (statfs(path, &fs) != 0) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail) >> 10);
}

std::string Progress() { return Exists("/tmp/update.progress") ? ReadFile("/tmp/update.progress") : ""; }

// --- Free space -----------------------------------------------------------------------------------

TEST_F(ApplianceTest, DecompressSpaceNeedsTenMegabytesBeyondTheExtractSizes)
{
    Inside({}, [] {
        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
        const int64_t free = FreeKb("/volume1");
        ASSERT_GT(free, 20000);
        const struct {
            const char *what;
            UPDT_PATCH_VERSION sizes;
            int expected;
            std::string logged;
            // clang-format off
        } cases[] = {
            {"a KB below the threshold", Sizes(free - 10241 - 30, 10, 10, 10), 1, ""},
            {"at the threshold", Sizes(free - 10240 - 3, 1, 1, 1), 1, ""},
            {"a KB beyond the threshold", Sizes(free - 10239 - 3, 1, 1, 1), 0,
             "Require " + std::to_string(free + 1) + " KB > free space " + std::to_string(free) + " KB"},
            {"sizes summing to 0", Sizes(0), 0, "Bad parameters 0"},
            {"sizes summing below 0", Sizes(5, -10), 0, "Bad parameters -5"},
            {"sizes beyond any volume", Sizes(INT64_MAX, INT64_MAX, 1, 1), 0, "Require "},
        };
        // clang-format on
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            LogCapture log;
            EXPECT_EQ(c.expected, UPDTHasDecompressSpace(&c.sizes));
            if (!c.logged.empty()) {
                EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
            }
        }

        snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume9");
        LogCapture log;
        const UPDT_PATCH_VERSION small = Sizes(1);
        EXPECT_EQ(0, UPDTHasDecompressSpace(&small));
        EXPECT_TRUE(log.Contains("Failed to statfs /volume9 [No such file or directory]")) << log.Dump();
    });
}

// --- Staging --------------------------------------------------------------------------------------

struct DecompressOrMoveCase {
    const char *name;
    int64_t beyondThreshold;  // KB the extract sizes lie beyond what still decompresses
    int decompressFlag;
    bool decompressed;
};

void PrintTo(const DecompressOrMoveCase &c, std::ostream *os) { *os << c.name; }

class Staging : public ApplianceTest, public testing::WithParamInterface<DecompressOrMoveCase> {};

TEST_P(Staging, MovesOrDecompressesAndListsTheArchive)
{
    const DecompressOrMoveCase &c = GetParam();
    const PatchOnHost patch(DefaultPatch());
    const std::string archive = ReadFile(patch.dir() / "hda1.tgz");
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    Inside(setup, [&c, &archive] {
        EnterPatchForStageC();
        const int64_t free = FreeKb("/volume1");
        const UPDT_PATCH_VERSION sizes = Sizes(free - 10240 - 30 + c.beyondThreshold, 10, 10, 10);
        LogCapture log;
        ASSERT_EQ(0, UPDTStageUpgradeFiles(&sizes, c.decompressFlag)) << log.Dump();

        if (c.decompressed) {
            EXPECT_EQ(ArchiveContent(), ReadFile("/volume1/KestUpgrade.tar"));
            EXPECT_FALSE(Exists("/volume1/KestUpgrade.tar.gz"));
            EXPECT_TRUE(Exists(kPatchInTmp + "/hda1.tgz"));
            EXPECT_TRUE(log.Contains("Decompress hda1.tgz to KestUpgrade.tar")) << log.Dump();
        } else {
            EXPECT_EQ(archive, ReadFile("/volume1/KestUpgrade.tar.gz"));
            EXPECT_FALSE(Exists("/volume1/KestUpgrade.tar"));
            EXPECT_FALSE(Exists(kPatchInTmp + "/hda1.tgz"));
            EXPECT_TRUE(log.Contains("Move hda1.tgz to KestUpgrade.tar.gz")) << log.Dump();
        }
        // One line for the one staged archive, which the installer verifies after the reboot.
        const std::string list = ReadFile("/volume1/checksum.kest");
        EXPECT_EQ(1, std::count(list.begin(), list.end(), '\n')) << list;
        EXPECT_NE(std::string::npos, list.find(c.decompressed ? " KestUpgrade.tar " : " KestUpgrade.tar.gz "));
        EXPECT_EQ(0, ZEMRACksumVerify("/volume1")) << list;

        EXPECT_EQ((std::vector<std::string>{"base.spk", "media.spk", "web.spk"}),
                  ListDir("/volume1/KestUpgradePackages"));
        EXPECT_TRUE(Exists("/volume1/KestUpgradeIndexdb.txz"));
        EXPECT_TRUE(Exists("/volume1/KestUpgradeKesthdpackImg.txz"));
        EXPECT_FALSE(Exists(kPatchInTmp + "/packages"));
        EXPECT_EQ("C:70:      ", Progress());
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Threshold, Staging,
    testing::Values(DecompressOrMoveCase{"AKilobyteWithinDecompresses", -1, 0, true},
                    DecompressOrMoveCase{"AtTheThresholdDecompresses", 0, 0, true},
                    DecompressOrMoveCase{"AKilobyteBeyondMoves", 1, 0, false},
                    DecompressOrMoveCase{"FlagDecompressesWithoutRoom", 1000000000, 1, true}),
    [](const testing::TestParamInfo<DecompressOrMoveCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ApplianceTest, StagingWithoutSystemArchiveMovesThePackagesOnly)
{
    kest::sim::PatchDecl decl = DefaultPatch();
    decl.hda1.present = false;
    decl.kesthdpack_img.present = false;
    const PatchOnHost patch(decl);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    Inside(setup, [] {
        EnterPatchForStageC();
        const UPDT_PATCH_VERSION sizes = Sizes(0, 10, 10, 0);
        EXPECT_EQ(0, UPDTStageUpgradeFiles(&sizes, 1));
        EXPECT_EQ("C:70:      ", Progress());
        EXPECT_EQ((std::vector<std::string>{"KestUpgradeIndexdb.txz", "KestUpgradePackages"}), ListDir("/volume1"))
            << "nothing else staged, no checksum file";
    });
}

// A package set left on the volume by an earlier run must be replaced, not receive the new one.
TEST_F(ApplianceTest, StagingReplacesPackagesLeftByAnEarlierRun)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    setup.volumes[0].files = {{"KestUpgradePackages/old.spk", "old package"}};
    Inside(setup, [] {
        EnterPatchForStageC();
        const UPDT_PATCH_VERSION sizes = Sizes(0);
        EXPECT_EQ(0, UPDTStageUpgradeFiles(&sizes, 0));
        EXPECT_EQ((std::vector<std::string>{"base.spk", "media.spk", "web.spk"}),
                  ListDir("/volume1/KestUpgradePackages"));
        EXPECT_EQ(std::string(3000, 'b'), ReadFile("/volume1/KestUpgradePackages/base.spk"));
    });
}

TEST_F(ApplianceTest, StagingACorruptArchiveFails)
{
    kest::sim::PatchDecl decl = DefaultPatch();
    decl.hda1.stream = std::string(
                           "\xFD"
                           "7zXZ") +
                       std::string(300, 'x');
    const PatchOnHost patch(decl);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    const kest::sim::Result r = Inside(setup, [] {
        EnterPatchForStageC();
        const UPDT_PATCH_VERSION sizes = Sizes(100);
        EXPECT_EQ(-1, UPDTStageUpgradeFiles(&sizes, 1));
        EXPECT_FALSE(Exists("/volume1/checksum.kest"));
        EXPECT_FALSE(Exists("/volume1/KestUpgradePackages")) << "the stage ends at the archive";
        EXPECT_NE("C:70:      ", Progress());
    });
    EXPECT_NE(std::string::npos,
              r.syslog.find("UPDTExecute(/usr/bin/xz -cd /tmp/upd@te/hda1.tgz > /volume1/KestUpgrade.tar) fail."))
        << r.syslog;
}

// The patch lies on another file system than the volume, so mv copies and xz writes every byte
// there. A staged file that the volume could not take whole fails the staging: the next boot would
// otherwise install a package set or an archive cut short.
struct NoRoomCase {
    const char *name;
    std::function<void(kest::sim::PatchDecl &)> enlarge;  // makes one item larger than the volume
    int decompressFlag;
    std::string logged;
};

void PrintTo(const NoRoomCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const NoRoomCase kNoRoomCases[] = {
    {"PackageSet", [](kest::sim::PatchDecl &d) { d.packages.files["large.spk"] = std::string(3 << 20, 'l'); }, 0,
     "mv packages to /volume1/KestUpgradePackages fail."},
    {"Indexdb", [](kest::sim::PatchDecl &d) { d.indexdb = LargeStream(); }, 0,
     "mv indexdb.txz to /volume1/KestUpgradeIndexdb.txz fail."},
    {"HdpackImage", [](kest::sim::PatchDecl &d) { d.kesthdpack_img = LargeStream(); }, 0,
     "mv kesthdpack_img.txz to /volume1/KestUpgradeKesthdpackImg.txz fail."},
    {"MovedArchive", [](kest::sim::PatchDecl &d) { d.hda1 = LargeStream(); }, 0,
     "UPDTExecute(/bin/mv -f /tmp/upd@te/hda1.tgz /volume1/KestUpgrade.tar.gz) fail."},
    {"DecompressedArchive", [](kest::sim::PatchDecl &d) { d.hda1.content = std::string(3 << 20, 'a'); }, 1,
     "UPDTExecute(/usr/bin/xz -cd /tmp/upd@te/hda1.tgz > /volume1/KestUpgrade.tar) fail."},
};
// clang-format on

class StagingWithoutRoom : public ApplianceTest, public testing::WithParamInterface<NoRoomCase> {};

TEST_P(StagingWithoutRoom, FailsWhenAStagedFileIsCutShort)
{
    const NoRoomCase &c = GetParam();
    kest::sim::PatchDecl decl = DefaultPatch();
    c.enlarge(decl);
    const PatchOnHost patch(decl);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    setup.volumes[0].size = 2 * kest::sim::MiB;
    const kest::sim::Result r = Inside(setup, [&c] {
        EnterPatchForStageC();
        const UPDT_PATCH_VERSION sizes = Sizes(0);
        EXPECT_EQ(-1, UPDTStageUpgradeFiles(&sizes, c.decompressFlag));
    });
    EXPECT_NE(std::string::npos, r.syslog.find(c.logged)) << r.syslog;
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingWithoutRoom, testing::ValuesIn(kNoRoomCases),
                         [](const testing::TestParamInfo<NoRoomCase> &info) { return std::string(info.param.name); });

// --- Decompression with a stand-in xz that writes slowly ------------------------------------------

// Writes 100 KB, waits until the progress line shows the first expected text, writes 80 KB more,
// waits for the second; notes what it saw at each step in /tmp/seen. Its arguments are xz's.
const char kSlowXz[] = R"(#!/bin/sh
expect1=$(sed -n 1p /tmp/expect); expect2=$(sed -n 2p /tmp/expect)
wait_for() {
  i=0
  while [ $i -lt 150 ]; do
    p=$(head -c 5 /tmp/update.progress 2>/dev/null)
    case "$p" in "$1"*) break;; esac
    sleep 0.1; i=$((i+1))
  done
  echo "$p" >> /tmp/seen
}
head -c 102400 /dev/zero
wait_for "$expect1"
head -c 81920 /dev/zero
wait_for "$expect2"
)";

struct SlowCase {
    const char *name;
    int64_t extractsize;
    const char *expected;  // what the stand-in saw, one line per step
    // A kernel that cannot give a descriptor for the child's end: the wait looks at the child instead.
    bool without_child_descriptor = false;
};

void PrintTo(const SlowCase &c, std::ostream *os) { *os << c.name; }

class SlowDecompression : public ApplianceTest, public testing::WithParamInterface<SlowCase> {};

TEST_P(SlowDecompression, ReportsProgressFromTheTargetsSize)
{
    const SlowCase &c = GetParam();
    TempDir tools;
    WriteFile(tools / "xz", kSlowXz);
    ASSERT_EQ(0, chmod((tools / "xz").c_str(), 0755));
    const PatchOnHost patch(DefaultPatch());
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy(), {tools / "xz", "/usr/bin/xz", true, false}};
    setup.AddFile("/tmp/expect", c.expected);
    if (c.without_child_descriptor) setup.faults.push_back({SYS_pidfd_open, ENOSYS});
    Inside(setup, [&c] {
        EnterPatchForStageC();
        EXPECT_EQ(0, UPDTDecompressSystemArchive((kPatchInTmp + "/hda1.tgz").c_str(), "/volume1/KestUpgrade.tar",
                                                 c.extractsize));
        EXPECT_EQ(c.expected, ReadFile("/tmp/seen"));
        EXPECT_EQ(180 * 1024, static_cast<int>(ReadFile("/volume1/KestUpgrade.tar").size()));
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ExtractSizes, SlowDecompression,
    // 100 of 200 KB: 50 % of 70; 180 of 200 KB: 90 % times 0.7 lies just below 63.
    testing::Values(SlowCase{"TwoHundredKilobytes", 200, "C:35:\nC:62:\n"},
                    SlowCase{"NoExtractSize", 0, "C:0: \nC:0: \n"},
                    SlowCase{"ExtractSizeBelowTheOutput", 90, "C:77:\nC:100\n"},
                    SlowCase{"TwoHundredKilobytesWithoutAChildDescriptor", 200, "C:35:\nC:62:\n", true}),
    [](const testing::TestParamInfo<SlowCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ApplianceTest, DecompressionEndedBySignalFails)
{
    TempDir tools;
    WriteFile(tools / "xz", "#!/bin/sh\nhead -c 1000 /dev/zero\nkill -9 $$\n");
    ASSERT_EQ(0, chmod((tools / "xz").c_str(), 0755));
    kest::sim::ApplianceSpec setup;
    setup.binds = {{tools / "xz", "/usr/bin/xz", true, false}};
    setup.AddFile("/tmp/archive", "not read");
    Inside(setup, [] { EXPECT_EQ(-1, UPDTDecompressSystemArchive("/tmp/archive", "/volume1/KestUpgrade.tar", 100)); });
}

// With SIGCHLD ignored the child is reaped by the kernel and cannot be waited for: the poll must
// end, with a failure, instead of polling for ever.
TEST_F(ApplianceTest, DecompressionThatCannotBeWaitedForFails)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    Inside(setup, [] {
        signal(SIGCHLD, SIG_IGN);
        LogCapture log;
        EXPECT_EQ(-1,
                  UPDTDecompressSystemArchive((kPatchInTmp + "/hda1.tgz").c_str(), "/volume1/KestUpgrade.tar", 100));
        EXPECT_TRUE(log.Contains("failed to wait for /usr/bin/xz -cd")) << log.Dump();
        signal(SIGCHLD, SIG_DFL);
    });
}

// --- The staged archive's checksum file -------------------------------------------------------------

struct CksumToolCase {
    const char *name;
    std::string script;
};

void PrintTo(const CksumToolCase &c, std::ostream *os) { *os << c.name; }

class ChecksumFileTool : public ApplianceTest, public testing::WithParamInterface<CksumToolCase> {};

// A list written from a checksum run that failed or printed nothing could never verify: no list.
TEST_P(ChecksumFileTool, FailingChecksumProgramWritesNoList)
{
    TempDir tools;
    WriteFile(tools / "cksum", GetParam().script);
    ASSERT_EQ(0, chmod((tools / "cksum").c_str(), 0755));
    kest::sim::ApplianceSpec setup;
    setup.cksum_tool = tools / "cksum";
    setup.volumes[0].files = {{"KestUpgrade.tar", "archive"}};
    Inside(setup, [] {
        ASSERT_EQ(0, chdir("/tmp"));
        EXPECT_EQ(-1, UPDTWriteChecksumFile("/volume1/KestUpgrade.tar"));
        EXPECT_FALSE(Exists("/volume1/checksum.kest"));
        char cwd[256];
        EXPECT_STREQ("/tmp", getcwd(cwd, sizeof cwd)) << "the current directory is given back";
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Tools, ChecksumFileTool,
    testing::Values(CksumToolCase{"ExitsNonZero", "#!/bin/sh\necho \"1 7 $3\"\nexit 1\n"},
                    CksumToolCase{"PrintsNothing", "#!/bin/sh\nexit 0\n"},
                    CksumToolCase{"KilledBySignal", "#!/bin/sh\necho \"1 7 $3\"\nkill -9 $$\n"}),
    [](const testing::TestParamInfo<CksumToolCase> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ApplianceTest, ChecksumFileOfAnArchiveGivenByARelativePath)
{
    kest::sim::ApplianceSpec setup;
    setup.volumes[0].files = {{"KestUpgrade.tar", "archive bytes"}};
    Inside(setup, [] {
        ASSERT_EQ(0, chdir("/"));
        EXPECT_EQ(0, UPDTWriteChecksumFile("volume1/KestUpgrade.tar"));
        const std::string list = ReadFile("/volume1/checksum.kest");
        EXPECT_EQ(
            0, list.find(kest::sim::MakeChecksumEntry("/volume1", "KestUpgrade.tar").checksum + " 13 KestUpgrade.tar "))
            << list;
        EXPECT_EQ(0, ZEMRACksumVerify("/volume1")) << list;
        char cwd[256];
        EXPECT_STREQ("/", getcwd(cwd, sizeof cwd));
    });
}

TEST_F(ApplianceTest, ChecksumFileOfAMissingArchiveFails)
{
    Inside({}, [] {
        ASSERT_EQ(0, chdir("/tmp"));
        LogCapture log;
        EXPECT_EQ(-1, UPDTWriteChecksumFile("/volume1/KestUpgrade.tar"));
        EXPECT_TRUE(log.Contains("/volume1/KestUpgrade.tar not exists!")) << log.Dump();
        EXPECT_FALSE(Exists("/volume1/checksum.kest"));
        char cwd[256];
        EXPECT_STREQ("/tmp", getcwd(cwd, sizeof cwd));
    });
}

// A list cut short on a full volume would fail the archive's verification after the reboot: the
// staging must not count it as written.
TEST_F(ApplianceTest, ChecksumFileThatDoesNotFitTheVolumeFails)
{
    kest::sim::ApplianceSpec setup;
    setup.volumes[0].size = 32 * kest::sim::MiB;
    setup.volumes[0].files = {{"KestUpgrade.tar", "archive bytes"}};
    Inside(setup, [] {
        {
            FILE *filler = fopen("/volume1/filler", "w");
            ASSERT_NE(nullptr, filler);
            const std::string block(1 << 16, 'f');
            while (fwrite(block.data(), 1, block.size(), filler) == block.size()) {
            }
            fclose(filler);
        }
        ASSERT_EQ(0, chdir("/tmp"));
        LogCapture log;
        EXPECT_EQ(-1, UPDTWriteChecksumFile("/volume1/KestUpgrade.tar"));
        EXPECT_TRUE(log.Contains("writing unequal bytes to file")) << log.Dump();
        EXPECT_FALSE(log.Contains("checksum of /volume1/KestUpgrade.tar is written")) << log.Dump();
        char cwd[256];
        EXPECT_STREQ("/tmp", getcwd(cwd, sizeof cwd));
    });
}

// --- System-migration copy --------------------------------------------------------------------------

// Mounts the system partition to look at the copy, as the recovery check's caller does.
void MountSystemPartition()
{
    ASSERT_FALSE(Mounted("/tmpRoot")) << "the copy leaves the partition unmounted";
    ASSERT_EQ(0, mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr));
}

TEST_F(ApplianceTest, MigrationCopyPassesTheRecoveryCheck)
{
    kest::sim::PatchDecl decl = DefaultPatch();
    // Names that a pattern search of the list would confuse: "hda1" occurs in the system
    // archive's line, "RD.BIN" differs from "rd.bin" only in case, and "-rf" reads as options.
    for (const auto &[name, content] : {std::pair<std::string, std::string>{"hda1", "named like the archive\n"},
                                        {"RD.BIN", "upper case\n"},
                                        {"-rf", "dash\n"}}) {
        kest::sim::ExtraFileDecl extra;
        extra.name = name;
        extra.content = content;
        decl.extra_files.push_back(extra);
    }
    const PatchOnHost patch(decl);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    Inside(setup, [] {
        EnterPatchForStageC();
        LogCapture log;
        ASSERT_EQ(0, UPDTBackupSystemPatch()) << log.Dump();
        EXPECT_TRUE(log.Contains("successfully backup image for System Migration in path (/tmpRoot/.kest/patch)."))
            << log.Dump();

        MountSystemPartition();
        EXPECT_EQ((std::vector<std::string>{"-rf", "RD.BIN", "VERSION", "checksum.kest", "hda1", "rd.bin", "vendor",
                                            "zImage"}),
                  ListDir(kCopy));
        EXPECT_EQ(ReadFile(kPatchInTmp + "/zImage"), ReadFile(kCopy + "/zImage"));
        // One line per copied file, and no other file's line.
        const std::string list = ReadFile(kCopy + "/checksum.kest");
        EXPECT_EQ(7, std::count(list.begin(), list.end(), '\n')) << list;
        EXPECT_EQ(std::string::npos, list.find("hda1.tgz")) << list;
        EXPECT_EQ(0, ZEMRACksumVerify(kCopy.c_str())) << list;
        EXPECT_EQ(std::vector<std::string>{"patch"}, ListDir("/tmpRoot/.kest")) << "nothing left beside the copy";
        ASSERT_EQ(0, umount("/tmpRoot"));
    });
}

TEST_F(ApplianceTest, MigrationCopyReplacesThePreviousCopyOnlyWhenComplete)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::PatchDecl broken = DefaultPatch();
    broken.checksum.unlisted = {"vendor"};
    const PatchOnHost brokenPatch(broken);
    kest::sim::PatchDecl changed = DefaultPatch();
    changed.images.zImage.content = "a newer kernel\n";
    const PatchOnHost changedPatch(changed);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy(),
                   {brokenPatch.dir().path(), "/tmp/broken", false, true},
                   {changedPatch.dir().path(), "/tmp/changed", false, true}};
    Inside(setup, [] {
        EnterPatchForStageC();
        ASSERT_EQ(0, UPDTBackupSystemPatch());

        // A patch whose list lacks one of its files cannot make a sound copy.
        ASSERT_EQ(0, chdir("/tmp/broken"));
        {
            LogCapture log;
            EXPECT_EQ(-1, UPDTBackupSystemPatch());
            EXPECT_TRUE(log.Contains("failed to get checksum, file(vendor), Error[1]")) << log.Dump();
            EXPECT_TRUE(log.Contains("fail to back up image to /tmpRoot/.kest/patch")) << log.Dump();
            EXPECT_FALSE(log.Contains("successfully backup image")) << log.Dump();
        }
        MountSystemPartition();
        EXPECT_EQ(0, ZEMRACksumVerify(kCopy.c_str())) << "the previous copy is still the recovery copy";
        EXPECT_EQ(std::vector<std::string>{"patch"}, ListDir("/tmpRoot/.kest"));
        ASSERT_EQ(0, umount("/tmpRoot"));

        ASSERT_EQ(0, chdir("/tmp/changed"));
        ASSERT_EQ(0, UPDTBackupSystemPatch());
        MountSystemPartition();
        EXPECT_EQ("a newer kernel\n", ReadFile(kCopy + "/zImage"));
        EXPECT_EQ(0, ZEMRACksumVerify(kCopy.c_str()));
        EXPECT_EQ(std::vector<std::string>{"patch"}, ListDir("/tmpRoot/.kest"));
        ASSERT_EQ(0, umount("/tmpRoot"));
    });
}

// What may lie at the recovery list's name in "/tmp" before the copy: never the list of this copy.
struct LeftoverCase {
    const char *name;
    std::function<void()> plant;
    const char *logged;
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

const char kNoRecoveryList[] = "failed to update recover patch checksum";

class MigrationCopyOfNothing : public ApplianceTest, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(MigrationCopyOfNothing, FailsAtTheRecoveryList)
{
    kest::sim::PatchDecl decl = DefaultPatch();
    decl.version.text = "";
    for (auto *image : {&decl.images.zImage, &decl.images.rd_bin, &decl.images.vendor}) image->present = false;
    const PatchOnHost patch(decl);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    const LeftoverCase &c = GetParam();
    Inside(setup, [&c] {
        c.plant();
        EnterPatchForStageC();
        ASSERT_EQ(0, unlink("VERSION"));
        LogCapture log;
        EXPECT_EQ(-1, UPDTBackupSystemPatch());
        EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
        EXPECT_FALSE(log.Contains("successfully backup image")) << log.Dump();
        EXPECT_FALSE(Mounted("/tmpRoot"));
        MountSystemPartition();
        EXPECT_FALSE(Exists(kCopy)) << "no copy made of another run's list";
        ASSERT_EQ(0, umount("/tmpRoot"));
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Leftovers, MigrationCopyOfNothing,
    testing::Values(LeftoverCase{"NoList", [] {}, kNoRecoveryList},
                    LeftoverCase{"ListOfAnEarlierRun",
                                 [] { WriteFile("/tmp/checksum.kest.recover", "1 5 zImage 7 300\n"); },
                                 kNoRecoveryList},
                    LeftoverCase{"LinkToAList",
                                 [] {
                                     WriteFile("/tmp/planted", "1 5 zImage 7 300\n");
                                     ASSERT_EQ(0, symlink("/tmp/planted", "/tmp/checksum.kest.recover"));
                                 },
                                 kNoRecoveryList},
                    LeftoverCase{"Directory",
                                 [] {
                                     ASSERT_EQ(0, mkdir("/tmp/checksum.kest.recover", 0755));
                                     WriteFile("/tmp/checksum.kest.recover/zImage", "planted\n");
                                 },
                                 "unlink /tmp/checksum.kest.recover fail"}),
    [](const testing::TestParamInfo<LeftoverCase> &info) { return std::string(info.param.name); });
// clang-format on

// A run cut off between setting the previous copy aside and putting the new one in place leaves
// the previous copy under its other name only; the next run keeps it, also when that run fails.
TEST_F(ApplianceTest, MigrationCopyKeepsACopyThatAnInterruptedRunSetAside)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::PatchDecl broken = DefaultPatch();
    broken.checksum.unlisted = {"vendor"};
    const PatchOnHost brokenPatch(broken);
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy(), {brokenPatch.dir().path(), "/tmp/broken", false, true}};
    Inside(setup, [] {
        EnterPatchForStageC();
        ASSERT_EQ(0, UPDTBackupSystemPatch());
        MountSystemPartition();
        ASSERT_EQ(0, rename(kCopy.c_str(), (kCopy + ".old").c_str()));
        ASSERT_EQ(0, umount("/tmpRoot"));

        ASSERT_EQ(0, chdir("/tmp/broken"));
        EXPECT_EQ(-1, UPDTBackupSystemPatch());
        MountSystemPartition();
        EXPECT_EQ(std::vector<std::string>{"patch"}, ListDir("/tmpRoot/.kest"));
        EXPECT_EQ(ReadFile(kPatchInTmp + "/zImage"), ReadFile(kCopy + "/zImage"));
        EXPECT_EQ(0, ZEMRACksumVerify(kCopy.c_str()));
        ASSERT_EQ(0, umount("/tmpRoot"));
    });
}

// On a RAID model the system partition is "/dev/md0"; without it nothing can be copied.
TEST_F(ApplianceTest, MigrationCopyWithoutItsSystemPartitionFails)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    setup.EnableSwitch("supportraid");
    setup.md0_bytes = 0;
    Inside(setup, [] {
        EnterPatchForStageC();
        LogCapture log;
        EXPECT_EQ(-1, UPDTBackupSystemPatch());
        EXPECT_TRUE(log.Contains("fail to mount root partition at /tmpRoot")) << log.Dump();
        EXPECT_FALSE(Mounted("/tmpRoot"));
    });
}

// "/tmp" is everyone's: a link planted at the recovery list's name is not written through.
TEST_F(ApplianceTest, MigrationCopyDoesNotFollowALinkAtTheRecoveryList)
{
    const PatchOnHost patch(DefaultPatch());
    kest::sim::ApplianceSpec setup;
    setup.binds = {patch.Copy()};
    setup.AddFile("/tmp/victim", "precious\n");
    Inside(setup, [] {
        ASSERT_EQ(0, symlink("/tmp/victim", "/tmp/checksum.kest.recover"));
        EnterPatchForStageC();
        EXPECT_EQ(0, UPDTBackupSystemPatch());
        EXPECT_EQ("precious\n", ReadFile("/tmp/victim"));
        MountSystemPartition();
        EXPECT_EQ(0, ZEMRACksumVerify(kCopy.c_str()));
        ASSERT_EQ(0, umount("/tmpRoot"));
    });
}

}  // namespace
