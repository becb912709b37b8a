// The progress lines of whole update runs, in the order written, on an MTD and an eMMC model: each
// kind of successful run and the failures of each stage.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::UpdateAppliance;
using Trail = std::vector<std::string>;

Trail Join(std::initializer_list<Trail> parts)
{
    Trail all;
    for (const Trail &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// While xz runs, the staging reports the decompressed share once a second: how many such lines a
// run writes depends only on how long xz takes. Between the staging's first line (C:0) and the end
// of the decompression (C:70) they must rise within 1..69; those are left out of the trail, anything
// else stays in it and shows.
Trail WithoutDecompressionReports(const Trail &trail)
{
    const auto first = std::find(trail.begin(), trail.end(), "C:0");
    if (first == trail.end()) return trail;
    const auto end = std::find(first, trail.end(), "C:70");
    if (end == trail.end()) return trail;
    int last = 0;
    for (auto it = first + 1; it != end; ++it) {
        if (it->compare(0, 2, "C:") != 0) return trail;
        const int value = atoi(it->c_str() + 2);
        if (value <= last || value >= 70 || *it != "C:" + std::to_string(value)) return trail;
        last = value;
    }
    Trail kept(trail.begin(), first + 1);
    kept.insert(kept.end(), end, trail.end());
    return kept;
}

// The default patch on the default flash: six partitions saved, then four written.
const Trail kBackup = {"P:30", "P:35", "P:40", "P:45", "P:50", "P:55"};
const Trail kWrite = {"P:60", "P:65", "P:71", "P:77", "P:83", "P:100"};
const Trail kMtdStart = {"A:10", "P:0", "P:10", "P:20"};
const Trail kEmmcStart = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50", "P:60", "P:70"};
const Trail kStaging = {"C:0", "C:70", "C:100"};

struct ProgressCase {
    const char *name;
    bool emmc;
    std::function<void(UpdateAppliance &)> prepare;
    std::vector<std::string> options;
    Trail trail;
    int finalRepeats;  // how often the last line is written at the end
};

void PrintTo(const ProgressCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const std::vector<ProgressCase> kProgressCases = {
    {"MtdFull", false, nullptr, {}, Join({kMtdStart, kBackup, kWrite, kStaging, {"R:0"}}), 2},
    {"MtdFinalLetterS", false, nullptr, {"-s"}, Join({kMtdStart, kBackup, kWrite, kStaging, {"S:0"}}), 2},
    {"MtdNoFlashUpdate", false, [](UpdateAppliance &a) { a.patch.noflashupdate = true; }, {},
     Join({kStaging, {"R:0"}}), 2},
    {"MtdSmall", false, nullptr, {"-r", "/volume1"}, Join({kMtdStart, kBackup, kWrite, {"C:0", "C:100", "R:0"}}), 2},
    {"MtdGroup", false, nullptr, {"-g"}, Join({kMtdStart, kWrite, {"C:0", "C:100", "R:0"}}), 2},
    {"MtdGroupWithoutFlash", false, [](UpdateAppliance &a) { a.patch.noflashupdate = true; }, {"-g"},
     {"C:0", "C:100", "R:0"}, 2},
    {"MtdAnalysisFails", false, [](UpdateAppliance &a) { a.patch.version.unique = "kest_other"; }, {}, {"A:-12"}, 1},
    {"MtdDriverBufferRefused", false, [](UpdateAppliance &a) { a.setup.faults = {{405, EPERM}}; }, {},
     {"A:10", "A:-23"}, 1},
    {"MtdFlashBackupFails", false, [](UpdateAppliance &a) { a.FlashControl("fault mtd2 read 1 EIO"); }, {},
     Join({kMtdStart, {"P:30", "P:35", "P:-15"}}), 1},
    {"MtdStagingFails", false, [](UpdateAppliance &a) { a.patch.hda1.stream = "no xz"; }, {"-x"},
     Join({kMtdStart, kBackup, kWrite, {"C:0", "C:-26"}}), 1},
    {"EmmcFull", true, nullptr, {}, Join({kEmmcStart, kBackup, {"P:80"}, kWrite, kStaging, {"R:0"}}), 2},
    {"EmmcGroup", true, nullptr, {"-g"}, Join({kEmmcStart, {"P:80"}, kWrite, {"C:0", "C:100", "R:0"}}), 2},
    {"EmmcInstallFails", true, [](UpdateAppliance &a) { a.patch.checksum.unlisted = {"rd.bin"}; }, {},
     {"A:10", "P:0", "P:10", "P:20", "P:30", "P:-16"}, 1},
    // Refused with the images, before the boot files are saved.
    {"EmmcVerificationFails", true, [](UpdateAppliance &a) { a.patch.checksum.wrong = {"zImage"}; }, {},
     {"A:10", "P:0", "P:10", "P:-21"}, 1},
};
// clang-format on

class ProgressOfARun : public ApplianceTest, public testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressOfARun, LinesInTheOrderWritten)
{
    const ProgressCase &c = GetParam();
    UpdateAppliance a;
    if (c.emmc) a.EmmcModel();
    if (c.prepare) c.prepare(a);
    kest::sim::Result r = a.Run(c.options);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.trail, WithoutDecompressionReports(kest::test::ProgressTrail(r))) << r.syslog;
    EXPECT_EQ(c.finalRepeats, kest::test::LastLineRepeats(r));
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgressOfARun, testing::ValuesIn(kProgressCases),
                         [](const testing::TestParamInfo<ProgressCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The flash stage's own lines around the engines' as they are written, repeats included: on an MTD
// model P 60 just before the write's first line (which is 60 too), and P 100 after its last (100
// too); on an eMMC model P 80 before it.
Trail Repeated(const std::string &line, size_t times) { return Trail(times, line); }

// The flash write of the default patch: four partitions written, read back and entered in the directory.
const Trail kWriteAsWritten = Join({{"P:60", "P:65", "P:71", "P:77"}, Repeated("P:83", 7), Repeated("P:100", 76)});

struct StageCase {
    const char *name;
    bool emmc;
    Trail lines;  // up to the last line of the flash stage
};

void PrintTo(const StageCase &c, std::ostream *os) { *os << c.name; }

class FlashStageProgress : public ApplianceTest, public testing::WithParamInterface<StageCase> {};

TEST_P(FlashStageProgress, LinesAsWritten)
{
    const StageCase &c = GetParam();
    UpdateAppliance a;
    if (c.emmc) a.EmmcModel();
    kest::sim::Result r = a.Run();
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    ASSERT_EQ(0, r.status) << r.syslog;
    Trail lines = kest::test::ProgressLines(r);
    const auto postAction = std::find(lines.begin(), lines.end(), "C:0");
    ASSERT_NE(lines.end(), postAction);
    lines.erase(postAction, lines.end());
    EXPECT_EQ(c.lines, lines);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, FlashStageProgress,
    testing::Values(StageCase{"Mtd", false, Join({kMtdStart, kBackup, {"P:60"}, kWriteAsWritten, {"P:100"}})},
                    StageCase{"Emmc", true, Join({kEmmcStart, kBackup, {"P:80"}, kWriteAsWritten, {"P:100"}})}),
    [](const testing::TestParamInfo<StageCase> &info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
