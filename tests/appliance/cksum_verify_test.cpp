// Checksum lists verified against real files, with the appliance's "/usr/bin/cksum": the scratch
// file "/tmp/cksum.tmp" has a fixed path, so these run inside the appliance.
#include "kest/cksum.h"
#include "kest/err.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "patch_fixture.h"
#include "test_support.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::ReadFile;
using kest::test::WriteFile;

constexpr int kOk = 0;
const std::string kDir = "/tmp/listed";

// Every kind of entry a list can carry, made inside the appliance.
class ListedFiles {
public:
    ListedFiles()
    {
        Require(mkdir(kDir.c_str(), 0755) == 0, "mkdir");
        WriteFile(kDir + "/a", "ten bytes.");
        std::string twenty;
        for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<char>(0x80 + 7 * i));
        WriteFile(kDir + "/b", twenty);
        WriteFile(kDir + "/empty", "");
        Require(symlink("a", (kDir + "/link").c_str()) == 0, "symlink");
        Require(mkfifo((kDir + "/fifo").c_str(), 0644) == 0, "mkfifo");
        Require(mknod((kDir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0, "mknod blk");
        Require(mknod((kDir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0, "mknod chr");
        Require(mkdir((kDir + "/sub").c_str(), 0755) == 0, "mkdir sub");
    }

    kest::sim::ChecksumEntry Entry(const std::string &name) const { return kest::sim::MakeChecksumEntry(kDir, name); }
    std::string Line(const std::string &name) const { return kest::sim::FormatChecksumList({Entry(name)}, false); }
    std::string Lines(const std::vector<std::string> &names) const
    {
        std::string text;
        for (const std::string &name : names) text += Line(name);
        return text;
    }
    // The totals line of the names, each total moved by the deltas.
    std::string Totals(const std::vector<std::string> &names, int dSizes = 0, int dPositions = 0, int dSums = 0) const
    {
        int sizes = 0, positions = 0, sums = 0;
        for (const std::string &name : names) {
            const kest::sim::ChecksumEntry e = Entry(name);
            sizes += e.size;
            positions += e.position;
            sums += e.sum;
        }
        return "#Kestcksum " + std::to_string(sizes + dSizes) + " " + std::to_string(positions + dPositions) + " " +
               std::to_string(sums + dSums) + "\n";
    }
    // One data line with its fields given.
    static std::string Fields(const std::string &cksum, const std::string &size, const std::string &name,
                              const std::string &position, const std::string &sum)
    {
        return cksum + " " + size + " " + name + " " + position + " " + sum + "\n";
    }

private:
    static void Require(bool ok, const char *what)
    {
        if (!ok) throw std::runtime_error(std::string(what) + " failed");
    }
};

struct ListCase {
    const char *name;
    std::function<std::string(const ListedFiles &)> list;  // nullopt-like: the list is not written when null
    int nonStrict;
    int strict;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kAB = {"a", "b"};

std::string WithoutLastNewline(std::string text)
{
    text.pop_back();
    return text;
}

// A data line for the link whose spot-check offset is the given number.
std::string LinkAt(const ListedFiles &f, const std::string &offset)
{
    const int size = f.Entry("link").size;
    return ListedFiles::Fields("0", std::to_string(size), "link", std::to_string(size + std::stoll(offset)), offset);
}

// The totals line of two LinkAt(f, "1500000000") lines: wrapped to 32 bits, or as 64-bit sums.
std::string WrappedLinkTotals(const ListedFiles &f, bool unwrapped)
{
    const int64_t size = f.Entry("link").size;
    const int64_t positions = 2 * (size + 1500000000), sums = 3000000000;
    const auto text = [unwrapped](int64_t total) {
        return std::to_string(unwrapped ? total
                                        : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(total))));
    };
    return "#Kestcksum " + std::to_string(2 * size) + " " + text(positions) + " " + text(sums) + "\n";
}

// clang-format off
const ListCase kListCases[] = {
    {"ValidWithTotals", [](auto &f) { return f.Lines(kAB) + f.Totals(kAB); }, kOk, kOk},
    {"ValidWithoutTotals", [](auto &f) { return f.Lines(kAB); }, kOk, ZEMRA_ERR_CHECKSUM},
    {"LastLineWithoutNewline", [](auto &f) { return WithoutLastNewline(f.Lines(kAB)); }, kOk, ZEMRA_ERR_CHECKSUM},
    {"TotalsWithoutNewline", [](auto &f) { return WithoutLastNewline(f.Lines(kAB) + f.Totals(kAB)); }, kOk, kOk},
    {"WrongSizesTotal", [](auto &f) { return f.Lines(kAB) + f.Totals(kAB, 1, 0, 0); }, ZEMRA_ERR_CHECKSUM,
     ZEMRA_ERR_CHECKSUM},
    {"WrongPositionsTotal", [](auto &f) { return f.Lines(kAB) + f.Totals(kAB, 0, -1, 0); }, ZEMRA_ERR_CHECKSUM,
     ZEMRA_ERR_CHECKSUM},
    {"WrongSumsTotal", [](auto &f) { return f.Lines(kAB) + f.Totals(kAB, 0, 0, 1); }, ZEMRA_ERR_CHECKSUM,
     ZEMRA_ERR_CHECKSUM},
    {"TotalMissing",
     [](auto &f) {
         std::string totals = f.Totals(kAB);
         return f.Lines(kAB) + totals.substr(0, totals.rfind(' ')) + "\n";
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"TotalsWordInLowerCase",
     [](auto &f) { return f.Lines(kAB) + "#kestcksum" + f.Totals(kAB).substr(10); }, ZEMRA_ERR_CHECKSUM,
     ZEMRA_ERR_CHECKSUM},
    {"BlanksBetweenHashAndWord", [](auto &f) { return f.Lines(kAB) + "# \t " + f.Totals(kAB).substr(1); }, kOk, kOk},
    {"TotalsLineEndsTheList",
     [](auto &f) { return f.Lines(kAB) + f.Totals(kAB) + "\n# not read\nmissing 1 nothing 1 1\n"; }, kOk, kOk},
    {"OnlyZeroTotals", [](auto &) { return std::string("#Kestcksum 0 0 0\n"); }, ZEMRA_ERR_CHECKSUM,
     ZEMRA_ERR_CHECKSUM},
    {"EmptyList", [](auto &) { return std::string(); }, ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"EmptyLineBetweenDataLines", [](auto &f) { return f.Line("a") + "\n" + f.Line("b") + f.Totals(kAB); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"BlankOnlyLine", [](auto &f) { return f.Line("a") + " \t \n" + f.Line("b") + f.Totals(kAB); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"CommentLine", [](auto &f) { return "# files of the patch\n" + f.Lines(kAB) + f.Totals(kAB); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"LeadingBlanksAndTabs", [](auto &f) { return " \t " + f.Line("a") + f.Totals({"a"}); }, kOk, kOk},
    {"SixthFieldIgnored",
     [](auto &f) { return WithoutLastNewline(f.Line("a")) + " extra field\n" + f.Totals({"a"}); }, kOk, kOk},
    {"SixteenCharacterChecksum",
     [](auto &f) {
         auto e = f.Entry("a");
         return f.Fields("1234567890123456", std::to_string(e.size), "a", std::to_string(e.position),
                         std::to_string(e.sum));
     },
     // Cut after 15: "6" becomes the size and "10" the name, which does not exist.
     ZEMRA_ERR_STAT, ZEMRA_ERR_STAT},
    {"SizeWithLeadingZeros",
     [](auto &f) {
         auto e = f.Entry("a");
         return f.Fields(e.checksum, "0" + std::to_string(e.size), "a", std::to_string(e.position),
                         std::to_string(e.sum)) +
                f.Totals({"a"});
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"WrongChecksum",
     [](auto &f) {
         auto e = f.Entry("a");
         return f.Fields(std::to_string(std::stoul(e.checksum) ^ 1), std::to_string(e.size), "a",
                         std::to_string(e.position), std::to_string(e.sum));
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"WrongSize",
     [](auto &f) {
         auto e = f.Entry("a");
         return f.Fields(e.checksum, "11", "a", std::to_string(e.position + 1), std::to_string(e.sum));
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"WrongSpotSum",
     [](auto &f) {
         auto e = f.Entry("b");
         return f.Fields(e.checksum, std::to_string(e.size), "b", std::to_string(e.position),
                         std::to_string(e.sum + 1));
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"PositionBelowSize",
     [](auto &f) {
         auto e = f.Entry("b");
         return f.Fields(e.checksum, std::to_string(e.size), "b", std::to_string(e.size - 1), std::to_string(e.sum));
     },
     ZEMRA_ERR_OUT_OF_RANGE, ZEMRA_ERR_OUT_OF_RANGE},
    {"MissingField", [](auto &f) { return f.Fields("1", "10", "a", "12", "").substr(0, 9) + "\n"; },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"MissingFile", [](auto &f) { return f.Lines(kAB) + f.Fields("0", "0", "gone", "0", "2767"); }, ZEMRA_ERR_STAT,
     ZEMRA_ERR_STAT},
    {"FailureAfterPassedLines", [](auto &f) { return f.Line("a") + f.Fields("1", "20", "b", "25", "1"); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"EmptyFile", [](auto &f) { return f.Line("empty") + f.Totals({"empty"}); }, kOk, kOk},
    {"SymbolicLink", [](auto &f) { return f.Line("link") + f.Totals({"link"}); }, kOk, kOk},
    {"SymbolicLinkWithChecksum",
     [](auto &f) {
         auto e = f.Entry("link");
         return f.Fields("7", std::to_string(e.size), "link", std::to_string(e.position), std::to_string(e.sum));
     },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    // A link's offset is only recorded, never read: it can be as large as the fields allow. Two
    // offsets of 1.5e9 carry totals T2 and T3 beyond 32 bits, which wrap around.
    {"TotalsWrapAroundAtThirtyTwoBits",
     [](auto &f) { return LinkAt(f, "1500000000") + LinkAt(f, "1500000000") + WrappedLinkTotals(f, false); }, kOk,
     kOk},
    {"TotalsWrittenWithoutWrapAround",
     [](auto &f) { return LinkAt(f, "1500000000") + LinkAt(f, "1500000000") + WrappedLinkTotals(f, true); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    // Field 4 beyond 32 bits saturates, as strtol does there: the offset is INT32_MAX minus the size,
    // and the saturated value enters T2.
    {"PositionSaturates",
     [](auto &f) {
         const int size = f.Entry("link").size;
         return ListedFiles::Fields("0", std::to_string(size), "link", "99999999999",
                                    std::to_string(INT32_MAX - size)) +
                "#Kestcksum " + std::to_string(size) + " 2147483647 " + std::to_string(INT32_MAX - size) + "\n";
     },
     kOk, kOk},
    {"PositionSaturatedTotalBeyondThirtyTwoBits",
     [](auto &f) {
         const int size = f.Entry("link").size;
         return ListedFiles::Fields("0", std::to_string(size), "link", "99999999999",
                                    std::to_string(INT32_MAX - size)) +
                "#Kestcksum " + std::to_string(size) + " 99999999999 " + std::to_string(INT32_MAX - size) + "\n";
     },
     // The total saturates like the field: it reads as INT32_MAX and matches.
     kOk, kOk},
    {"Fifo", [](auto &f) { return f.Line("fifo") + f.Totals({"fifo"}); }, kOk, kOk},
    {"BlockDevice", [](auto &f) { return f.Line("blk") + f.Totals({"blk"}); }, kOk, kOk},
    {"CharacterDevice", [](auto &f) { return f.Line("chr") + f.Totals({"chr"}); }, kOk, kOk},
    {"DeviceWithWrongFixedSum", [](auto &) { return ListedFiles::Fields("0", "0", "blk", "117", "2553"); },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"EveryKindTogether",
     [](auto &f) {
         const std::vector<std::string> all = {"a", "b", "empty", "link", "fifo", "blk", "chr"};
         return f.Lines(all) + f.Totals(all);
     },
     kOk, kOk},
    {"Directory", [](auto &) { return ListedFiles::Fields("0", "0", "sub", "0", "2767"); }, ZEMRA_ERR_ACCESS,
     ZEMRA_ERR_ACCESS},
    // The second piece of a line longer than the buffer is a line of its own: here blanks only.
    {"OverlongLineSplits", [](auto &f) { return WithoutLastNewline(f.Line("a")) + std::string(600, ' ') + "\n"; },
     ZEMRA_ERR_CHECKSUM, ZEMRA_ERR_CHECKSUM},
    {"NoList", nullptr, ZEMRA_ERR_OPEN, ZEMRA_ERR_OPEN},
};
// clang-format on

class ChecksumListVerify : public ApplianceTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ChecksumListVerify, GivesTheExpectedCode)
{
    const ListCase &c = GetParam();
    kest::sim::ApplianceSpec setup;
    Inside(setup, [&c] {
        ListedFiles files;
        if (c.list) WriteFile(kDir + "/checksum.kest", c.list(files));
        ZEMRAErrSet(0x4200, "sentinel", 7);
        EXPECT_EQ(c.nonStrict, ZEMRACksumVerify(kDir.c_str())) << ReadFile(kDir + "/checksum.kest");
        EXPECT_EQ(c.nonStrict, ZEMRACksumVerifyDir(kDir.c_str(), 0));
        EXPECT_EQ(c.strict, ZEMRACksumVerifyDir(kDir.c_str(), 1));
        EXPECT_EQ(0x4200, ZEMRAErrGet()) << "the verification recorded an error";
    });
}

INSTANTIATE_TEST_SUITE_P(Lists, ChecksumListVerify, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// The default patch's list, with and without its totals line, and with a file changed after the
// list was made: what the boot-file installer and the recovery check meet.
TEST_F(ApplianceTest, ChecksumVerifyOfPatchDirectories)
{
    kest::test::TempDir sound, untotalled, wrong, removed;
    kest::sim::PatchDecl decl;
    kest::sim::WritePatch(sound.path(), decl);
    decl.checksum.totals = false;
    kest::sim::WritePatch(untotalled.path(), decl);
    decl.checksum.totals = true;
    decl.checksum.wrong = {"zImage"};
    kest::sim::WritePatch(wrong.path(), decl);
    decl.checksum.wrong = {};
    decl.checksum.removed = {"vendor"};
    kest::sim::WritePatch(removed.path(), decl);

    kest::sim::ApplianceSpec setup;
    setup.binds = {{sound.path(), "/volume1/sound", true},
                   {untotalled.path(), "/volume1/untotalled", true},
                   {wrong.path(), "/volume1/wrong", true},
                   {removed.path(), "/volume1/removed", true}};
    Inside(setup, [] {
        EXPECT_EQ(kOk, ZEMRACksumVerifyDir("/volume1/sound", 1));
        EXPECT_EQ(kOk, ZEMRACksumVerify("/volume1/untotalled"));
        EXPECT_EQ(ZEMRA_ERR_CHECKSUM, ZEMRACksumVerifyDir("/volume1/untotalled", 1));
        EXPECT_EQ(ZEMRA_ERR_CHECKSUM, ZEMRACksumVerify("/volume1/wrong"));
        EXPECT_EQ(ZEMRA_ERR_STAT, ZEMRACksumVerify("/volume1/removed"));
    });
}

// A relative directory whose name begins with "-" is still a file name to the checksum program.
TEST_F(ApplianceTest, ChecksumVerifyOfADirectoryNamedLikeAnOption)
{
    kest::sim::ApplianceSpec setup;
    Inside(setup, [] {
        ListedFiles files;
        WriteFile(kDir + "/checksum.kest", files.Lines(kAB) + files.Totals(kAB));
        ASSERT_EQ(0, chdir("/tmp"));
        ASSERT_EQ(0, rename(kDir.c_str(), "/tmp/-o"));
        EXPECT_EQ(kOk, ZEMRACksumVerifyDir("-o", 1));
    });
}

struct CompareCase {
    const char *name;
    std::string output;  // what the scratch file holds
    const char *cksum;
    const char *size;
    int expected;
};

TEST_F(ApplianceTest, ChecksumOutputCompareTakesTheFirstTwoWordsAsText)
{
    // clang-format off
    const CompareCase cases[] = {
        {"match", "3421780262 9 /x/name\n", "3421780262", "9", kOk},
        {"leading blanks and tabs", " \t3421780262\t 9\n", "3421780262", "9", kOk},
        {"two words only, no newline", "3421780262 9", "3421780262", "9", kOk},
        {"later lines are not read", "1 2 x\n3421780262 9 x\n", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"other checksum", "3421780263 9 x\n", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"other size", "3421780262 90 x\n", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"size with leading zero", "3421780262 9 x\n", "3421780262", "09", ZEMRA_ERR_CHECKSUM},
        {"no size", "3421780262\n", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"empty first line", "\n3421780262 9 x\n", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"empty file", "", "3421780262", "9", ZEMRA_ERR_CHECKSUM},
        {"checksum longer than a field", "1234567890123456 9\n", "123456789012345", "9", ZEMRA_ERR_CHECKSUM},
        {"fixed text of a device", "0 0\n", "0", "0", kOk},
    };
    // clang-format on
    kest::sim::ApplianceSpec setup;
    Inside(setup, [&cases] {
        for (const CompareCase &c : cases) {
            SCOPED_TRACE(c.name);
            WriteFile("/tmp/cksum.tmp", c.output);
            EXPECT_EQ(c.expected, ZEMRACksumOutputCompare(c.cksum, c.size));
        }
        ASSERT_EQ(0, unlink("/tmp/cksum.tmp"));
        EXPECT_EQ(ZEMRA_ERR_OPEN, ZEMRACksumOutputCompare("0", "0"));
    });
}

// "/tmp" is everyone's: what is planted at the scratch file's name is replaced by a file of root's
// for the output, never written through, never read in its place, and never makes the
// verification hang.
TEST_F(ApplianceTest, ChecksumScratchFileIsNotTakenOverByWhatIsPlantedAtItsName)
{
    kest::sim::ApplianceSpec setup;
    Inside(setup, [] {
        ListedFiles files;
        WriteFile(kDir + "/checksum.kest", files.Lines(kAB) + files.Totals(kAB));
        ASSERT_EQ(kOk, ZEMRACksumVerify(kDir.c_str()));

        const std::string victim = "/tmp/victim";
        const std::string matching = files.Entry("a").checksum + " 10\n";
        const auto replant = [](const std::function<int()> &plant) {
            ASSERT_EQ(0, unlink("/tmp/cksum.tmp"));
            ASSERT_EQ(0, plant());
        };

        WriteFile(victim, "precious\n");
        replant([&] { return symlink(victim.c_str(), "/tmp/cksum.tmp"); });
        EXPECT_EQ(kOk, ZEMRACksumVerify(kDir.c_str()));
        EXPECT_EQ("precious\n", ReadFile(victim));
        // Reading through a link to a file that holds a matching line would fake a match.
        WriteFile(victim, matching);
        replant([&] { return symlink(victim.c_str(), "/tmp/cksum.tmp"); });
        EXPECT_EQ(ZEMRA_ERR_OPEN, ZEMRACksumOutputCompare(files.Entry("a").checksum.c_str(), "10"));

        replant([] { return mkfifo("/tmp/cksum.tmp", 0666); });
        EXPECT_EQ(kOk, ZEMRACksumVerify(kDir.c_str()));
        replant([] { return mkfifo("/tmp/cksum.tmp", 0666); });
        EXPECT_EQ(ZEMRA_ERR_OPEN, ZEMRACksumOutputCompare("0", "0"));

        // A hard link to a file of root's: truncating it for the output would empty that file.
        WriteFile(victim, "precious\n");
        ASSERT_EQ(0, chmod(victim.c_str(), 0600));
        replant([&] { return link(victim.c_str(), "/tmp/cksum.tmp"); });
        EXPECT_EQ(kOk, ZEMRACksumVerify(kDir.c_str()));
        EXPECT_EQ("precious\n", ReadFile(victim));
        WriteFile(victim, matching);
        replant([&] { return link(victim.c_str(), "/tmp/cksum.tmp"); });
        EXPECT_EQ(ZEMRA_ERR_OPEN, ZEMRACksumOutputCompare(files.Entry("a").checksum.c_str(), "10"));

        // Another user's file: it neither receives the output nor passes for it.
        const auto othersFile = [&](const std::string &text) {
            return [text] {
                WriteFile("/tmp/cksum.tmp", text);
                return chown("/tmp/cksum.tmp", 1000, 1000) | chmod("/tmp/cksum.tmp", 0666);
            };
        };
        replant(othersFile("planted\n"));
        const int planted = open("/tmp/cksum.tmp", O_RDONLY);
        ASSERT_GE(planted, 0);
        EXPECT_EQ(kOk, ZEMRACksumVerify(kDir.c_str()));
        char buf[32] = {};
        EXPECT_EQ(8, pread(planted, buf, sizeof buf, 0));
        EXPECT_STREQ("planted\n", buf);
        close(planted);
        struct stat st {};
        ASSERT_EQ(0, lstat("/tmp/cksum.tmp", &st));
        EXPECT_EQ(0u, st.st_uid);
        replant(othersFile(matching));
        EXPECT_EQ(ZEMRA_ERR_OPEN, ZEMRACksumOutputCompare(files.Entry("a").checksum.c_str(), "10"));
    });
}

}  // namespace
