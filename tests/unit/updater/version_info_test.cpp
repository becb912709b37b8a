// The system and patch version records read from fixture files: the values, the validity rules and
// the result codes.
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"
#include "version_info.h"

namespace {

using kest::test::LogCapture;
using kest::test::TempDir;
using kest::test::WriteFile;

const char *const kGoodVersion =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"3\"\nproductversion=\"5.2\"\nbuildnumber=\"5644\"\n";

// An installed system under a root: its settings and its version file (null: file absent).
void WriteSystem(const TempDir &root, const char *conf, const char *version)
{
    mkdir((root / "etc.defaults").c_str(), 0755);
    if (conf) WriteFile(root / "etc.defaults/kestinfo.conf", conf);
    if (version) WriteFile(root / "etc.defaults/VERSION", version);
}

struct SysCase {
    const char *name;
    const char *conf;
    const char *version;
    int result;
    int err;          // result code when it fails
    const char *log;  // a text the system log must show, or null
    struct Record {
        int major, minor, versionCombined, build, phase;
        const char *product, *unique, *osName;
    } expect;
};

void PrintTo(const SysCase &c, std::ostream *os) { *os << c.name; }

class SysInfo : public testing::TestWithParam<SysCase> {};

TEST_P(SysInfo, ReadsRecordOrReportsCode)
{
    const SysCase &c = GetParam();
    TempDir root;
    WriteSystem(root, c.conf, c.version);
    LogCapture log;
    UPDT_SYS_INFO info{};
    int err = -7;
    int ret = UPDTGetSysInfo(root.path().c_str(), &info, &err);
    ASSERT_EQ(ret, c.result) << log.Dump();
    if (c.log) {
        EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
    }
    if (ret != 0) {
        EXPECT_EQ(err, c.err);
        return;
    }
    EXPECT_EQ(err, -7);
    const SysCase::Record &e = c.expect;
    EXPECT_EQ(info.major, e.major);
    EXPECT_EQ(info.minor, e.minor);
    EXPECT_EQ(info.version, e.versionCombined);
    EXPECT_EQ(info.buildnumber, e.build);
    EXPECT_EQ(info.buildphase, e.phase);
    EXPECT_STREQ(info.productversion, e.product);
    EXPECT_STREQ(info.unique, e.unique);
    EXPECT_STREQ(info.os_name, e.osName);
}

// clang-format off
const SysCase kSysCases[] = {
    {"Complete", "unique=\"kest_nv2arm\"\nos_name=\"NVX\"\n", kGoodVersion, 0, 0, nullptr,
     {5, 2, 502, 5644, 3, "5.2", "kest_nv2arm", "NVX"}},
    {"NoOsNameMeansNVX", "unique=u1\n", kGoodVersion, 0, 0, nullptr, {5, 2, 502, 5644, 3, "5.2", "u1", "NVX"}},
    {"OsNameTooLongMeansNVX", "unique=u1\nos_name=ABCDEFGHI\n", kGoodVersion, 0, 0, nullptr,
     {5, 2, 502, 5644, 3, "5.2", "u1", "NVX"}},
    {"BlankOsNameIsEmpty", "unique=u1\nos_name=   \n", kGoodVersion, 0, 0, nullptr,
     {5, 2, 502, 5644, 3, "5.2", "u1", ""}},
    {"MajorOneMinor99Passes", "unique=u1\n", "majorversion=1\nminorversion=99\nbuildphase=0\nbuildnumber=100\n", 0, 0,
     nullptr, {1, 99, 199, 100, 0, "", "u1", "NVX"}},
    {"MinorAbove99KeepsItsLastTwoDigits", "unique=u1\n",
     "majorversion=6\nminorversion=123\nbuildphase=0\nbuildnumber=7000\n", 0, 0, nullptr,
     {6, 123, 623, 7000, 0, "", "u1", "NVX"}},
    {"NonNumericBuildPhaseIsZero", "unique=u1\n", "majorversion=6\nminorversion=0\nbuildphase=beta\nbuildnumber=7000\n",
     0, 0, nullptr, {6, 0, 600, 7000, 0, "", "u1", "NVX"}},
    {"DigitsFollowedByTextGiveTheirNumber", "unique=u1\n",
     "majorversion= 6x\nminorversion=1rc\nbuildphase=12abc\nbuildnumber=7001-2\n", 0, 0, nullptr,
     {6, 1, 601, 7001, 12, "", "u1", "NVX"}},
    {"HugeBuildPhaseIsClampedNotOverflowed", "unique=u1\n",
     "majorversion=6\nminorversion=0\nbuildphase=9999999999999999\nbuildnumber=7000\n", 0, 0, nullptr,
     {6, 0, 600, 7000, INT_MAX, "", "u1", "NVX"}},
    {"ProductVersionTooLongIsLoggedAndEmpty", "unique=u1\n",
     "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=7000\nproductversion=1234567890123456789012345678901234567890\n",
     0, 0, "fail to read porduct version in ", {6, 0, 600, 7000, 0, "", "u1", "NVX"}},
    {"NoUniqueIs8", "os_name=NVX\n", kGoodVersion, -1, 8, "fail to read company in ", {}},
    {"NoSettingsFileIs8", nullptr, kGoodVersion, -1, 8, "fail to read company in ", {}},
    {"NoVersionFileIs6", "unique=u1\n", nullptr, -1, 6, "fail to read major version in ", {}},
    {"MajorOfFiveCharactersIs6", "unique=u1\n", "majorversion=10000\nminorversion=0\nbuildphase=0\nbuildnumber=7000\n",
     -1, 6, "fail to read major version in ", {}},
    {"NoMinorIs6", "unique=u1\n", "majorversion=6\nbuildphase=0\nbuildnumber=7000\n", -1, 6,
     "fail to read minor version in ", {}},
    {"NoBuildPhaseIs6", "unique=u1\n", "majorversion=6\nminorversion=0\nbuildnumber=7000\n", -1, 6,
     "fail to read buildphase in ", {}},
    {"NoBuildNumberIs6", "unique=u1\n", "majorversion=6\nminorversion=0\nbuildphase=0\n", -1, 6,
     "fail to read buildnumber in ", {}},
    {"EmptyBuildNumberValueIsAbsent", "unique=u1\n", "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=\n", -1,
     6, "fail to read buildnumber in ", {}},
    {"MajorZeroIsInvalid", "unique=u1\n", "majorversion=0\nminorversion=99\nbuildphase=0\nbuildnumber=7000\n", -1, 6,
     "bad buildnumber or version of system in [", {}},
    {"BuildZeroIsInvalid", "unique=u1\n", "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=abc\n", -1, 6,
     ": abc, 6, 0", {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, SysInfo, testing::ValuesIn(kSysCases),
                         [](const testing::TestParamInfo<SysCase> &info) { return std::string(info.param.name); });

TEST(SysInfo, SettingsPathDoublesTheSlashAfterTheRoot)
{
    TempDir root;
    LogCapture log;
    UPDT_SYS_INFO info{};
    int err = 0;
    ASSERT_EQ(UPDTGetSysInfo(root.path().c_str(), &info, &err), -1);
    EXPECT_TRUE(log.Contains("fail to read company in " + root.path() + "//etc.defaults/kestinfo.conf")) << log.Dump();
}

TEST(SysInfo, MissingArgumentsLeaveTheCodeAlone)
{
    LogCapture log;
    UPDT_SYS_INFO info{};
    int err = 99;
    EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
    EXPECT_EQ(err, 99);
    EXPECT_TRUE(log.Contains("bad parameters"));
}

const char *const kGoodPatch =
    "unique=\"kest_nv2arm\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7321\"\nextractsize=\"204800\"\npackageextractsize=\"1024\"\nindexdbextractsize=\"12\"\n"
    "kesthdpackimgextractsize=\"34\"\n";

// The good patch with one key's line replaced (or removed when replacement is empty).
std::string PatchWith(const std::string &key, const std::string &replacement)
{
    std::string text = kGoodPatch;
    size_t at = text.find("\n" + key + "=");
    size_t start = at == std::string::npos ? 0 : at + 1;
    if (at == std::string::npos && text.compare(0, key.size() + 1, key + "=") != 0) return text + replacement;
    size_t end = text.find('\n', start);
    return text.substr(0, start) + replacement + text.substr(end + 1);
}

struct PatchCase {
    const char *name;
    std::string version;
    int result;
    int err;
    const char *log;  // expected line text, or null; "" means nothing may be logged
};

void PrintTo(const PatchCase &c, std::ostream *os) { *os << c.name; }

class PatchInfo : public testing::TestWithParam<PatchCase> {};

TEST_P(PatchInfo, ReportsCodeForEachDefect)
{
    const PatchCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "VERSION", c.version);
    LogCapture log;
    UPDT_PATCH_VERSION info{};
    int err = -7;
    ASSERT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &info, &err), c.result) << log.Dump();
    EXPECT_EQ(err, c.result == 0 ? -7 : c.err);
    if (c.log && c.log[0] == '\0') {
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
    } else if (c.log) {
        EXPECT_TRUE(log.Contains(c.log)) << log.Dump();
    }
}

// clang-format off
const PatchCase kPatchCases[] = {
    {"Complete", kGoodPatch, 0, 0, ""},
    {"NoProductVersionIsSilent", PatchWith("productversion", ""), 0, 0, ""},
    {"LongProductVersionIsLogged", PatchWith("productversion", "productversion=" + std::string(33, '9') + "\n"), 0, 0,
     "Fail to read new product version"},
    {"NonNumericSizesAreAccepted", PatchWith("extractsize", "extractsize=none\n"), 0, 0, ""},
    {"NoUniqueIs9WithoutMessage", PatchWith("unique", ""), -1, 9, ""},
    {"NoMajorIs7", PatchWith("majorversion", ""), -1, 7, "Fail to read new major version"},
    {"NoMinorIs7", PatchWith("minorversion", ""), -1, 7, "Fail to read new minor version"},
    {"NoBuildPhaseIs7", PatchWith("buildphase", ""), -1, 7, "Fail to read new build phase"},
    {"NoBuildNumberIs7", PatchWith("buildnumber", ""), -1, 7, "Fail to read new build number"},
    {"NoExtractSizeIs7", PatchWith("extractsize", ""), -1, 7, "Fail to get patch size"},
    {"NoPackageSizeIs7", PatchWith("packageextractsize", ""), -1, 7, "Fail to get package size"},
    {"NoIndexdbSizeIs7", PatchWith("indexdbextractsize", ""), -1, 7, "Fail to get indexdb size"},
    {"NoHdpackSizeIs7", PatchWith("kesthdpackimgextractsize", ""), -1, 7, "Fail to get kesthdpack size"},
    {"MajorZeroIs7", PatchWith("majorversion", "majorversion=0\n"), -1, 7, "bad buildnumber or version of patch in ["},
    {"BuildZeroIs7", PatchWith("buildnumber", "buildnumber=0\n"), -1, 7, "bad buildnumber or version of patch in ["},
    {"EmptyFileIs7", "", -1, 7, "the file ["},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PatchInfo, testing::ValuesIn(kPatchCases),
                         [](const testing::TestParamInfo<PatchCase> &info) { return std::string(info.param.name); });

TEST(PatchInfo, FillsEveryField)
{
    TempDir dir;
    WriteFile(dir / "VERSION", PatchWith("extractsize", "extractsize=99999999999999999999999\n"));
    UPDT_PATCH_VERSION info{};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &info, &err), 0);
    EXPECT_STREQ(info.unique, "kest_nv2arm");
    EXPECT_STREQ(info.productversion, "6.0");
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 0);
    EXPECT_EQ(info.buildphase, 1);
    EXPECT_EQ(info.buildnumber, 7321);
    EXPECT_EQ(info.version, 600);
    EXPECT_EQ(info.extractsize, INT64_MAX);  // clamped, not overflowed
    EXPECT_EQ(info.packageextractsize, 1024);
    EXPECT_EQ(info.indexdbextractsize, 12);
    EXPECT_EQ(info.kesthdpackimgextractsize, 34);
}

struct FileStateCase {
    const char *name;
    void (*arrange)(const TempDir &dir);
};

void PrintTo(const FileStateCase &c, std::ostream *os) { *os << c.name; }

class PatchVersionFile : public testing::TestWithParam<FileStateCase> {};

TEST_P(PatchVersionFile, UnusableFileIs7)
{
    TempDir dir;
    GetParam().arrange(dir);
    LogCapture log;
    UPDT_PATCH_VERSION info{};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchInfo(dir.path().c_str(), &info, &err), -1);
    EXPECT_EQ(err, 7);
    EXPECT_TRUE(log.Contains("the file [" + dir.path() + "/VERSION]")) << log.Dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchVersionFile,
    testing::Values(FileStateCase{"Missing", [](const TempDir &) {}},
                    FileStateCase{"Directory", [](const TempDir &d) { mkdir((d / "VERSION").c_str(), 0755); }},
                    FileStateCase{"NoOwnerReadBit",
                                  [](const TempDir &d) {
                                      WriteFile(d / "VERSION", kGoodPatch);
                                      chmod((d / "VERSION").c_str(), 0244);
                                  }}),
    [](const testing::TestParamInfo<FileStateCase> &info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
