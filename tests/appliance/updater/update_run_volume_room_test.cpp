// A whole update whose patch lies on another volume than the one it stages onto, so that every
// staged byte is copied: a volume without room for one staged file fails the staging, the flash
// goes back and nothing is left staged; with room, every staged file is whole.
#include <functional>
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::test::ApplianceTest;
using kest::test::FlashAfter;
using kest::test::kStagingFailed;
using kest::test::LargeStream;
using kest::test::ListDir;
using kest::test::ReadFile;
using kest::test::UpdateAppliance;

struct RoomCase {
    const char *name;
    std::function<void(kest::sim::PatchDecl &)> enlarge;  // null: the default patch
    uint64_t volumeSize;
    std::vector<std::string> options;
    int status;
    std::string progress;
    FlashAfter flash;
    std::vector<std::string> staged;  // what "/volume1" holds afterwards, sorted
    std::vector<std::string> logged;
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.name; }

constexpr uint64_t kSmall = 2 * kest::sim::MiB;

// clang-format off
const std::vector<RoomCase> kRoomCases = {
    {"RoomForEverything", nullptr, 64 * kest::sim::MiB, {}, 0, "R:0", FlashAfter::New,
     {"KestUpgrade.tar", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz", "KestUpgradePackages",
      "checksum.kest"}, {}},
    {"RoomToMoveEverything", nullptr, kSmall, {}, 0, "R:0", FlashAfter::New,
     {"KestUpgrade.tar.gz", "KestUpgradeIndexdb.txz", "KestUpgradeKesthdpackImg.txz", "KestUpgradePackages",
      "checksum.kest"}, {}},
    {"PackageSetCutShort",
     [](kest::sim::PatchDecl &d) { d.packages.files["large.spk"] = std::string(3 << 20, 'l'); }, kSmall, {}, 26,
     "C:-26", FlashAfter::Old, {}, {"mv packages to /volume1/KestUpgradePackages fail.", kStagingFailed}},
    {"IndexdbCutShort", [](kest::sim::PatchDecl &d) { d.indexdb = LargeStream(); }, kSmall, {}, 26, "C:-26",
     FlashAfter::Old, {}, {"mv indexdb.txz to /volume1/KestUpgradeIndexdb.txz fail.", kStagingFailed}},
    {"HdpackImageCutShort", [](kest::sim::PatchDecl &d) { d.kesthdpack_img = LargeStream(); }, kSmall, {}, 26,
     "C:-26", FlashAfter::Old, {},
     {"mv kesthdpack_img.txz to /volume1/KestUpgradeKesthdpackImg.txz fail.", kStagingFailed}},
    {"MovedArchiveCutShort", [](kest::sim::PatchDecl &d) { d.hda1 = LargeStream(); }, kSmall, {}, 26, "C:-26",
     FlashAfter::Old, {}, {kStagingFailed}},
    {"DecompressedArchiveCutShort", [](kest::sim::PatchDecl &d) { d.hda1.content = std::string(3 << 20, 'a'); },
     kSmall, {"-x"}, 26, "C:-26", FlashAfter::Old, {}, {kStagingFailed}},
};
// clang-format on

class StagingRoom : public ApplianceTest, public testing::WithParamInterface<RoomCase> {};

TEST_P(StagingRoom, StatusFlashAndWhatIsStaged)
{
    const RoomCase &c = GetParam();
    UpdateAppliance a;
    if (c.enlarge) c.enlarge(a.patch);
    a.patch_path = "/volumeUSB1/upd@te";
    a.setup.volumes[0].size = c.volumeSize;
    kest::sim::VolumeSpec usb;
    usb.path = "/volumeUSB1";
    a.setup.volumes.push_back(usb);
    a.setup.collect = {"/volume1"};
    kest::sim::Result r = a.Run(c.options);
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    EXPECT_EQ(c.status, r.status) << r.syslog;
    EXPECT_EQ(c.progress, kest::sim::LastProgress(r));
    for (const std::string &line : c.logged)
        EXPECT_NE(std::string::npos, r.syslog.find(line)) << line << "\n" << r.syslog;

    EXPECT_TRUE(kest::test::UpdateLogEndsWithOutcome(r, c.status));

    if (c.flash == FlashAfter::Old) {
        EXPECT_EQ(-1, kest::flashsim::FirstDifference(a.FlashBefore(), a.Flash()));
    } else {
        EXPECT_EQ(std::vector<std::string>{}, a.NewImageProblems());
    }
    EXPECT_EQ(std::vector<std::string>{}, a.WindowProblems());

    const std::string volume = a.out() + "/volume1";
    EXPECT_EQ(c.staged, ListDir(volume));
    if (c.status != 0) return;
    // Whole: the same bytes as in the patch.
    for (const auto &[source, staged] : std::vector<std::pair<std::string, std::string>>{
             {"indexdb.txz", "KestUpgradeIndexdb.txz"}, {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}})
        EXPECT_TRUE(ReadFile(a.PatchFile(source)) == ReadFile(volume + "/" + staged)) << staged;
    EXPECT_EQ(ListDir(a.PatchFile("packages")), ListDir(volume + "/KestUpgradePackages"));
    for (const std::string &name : ListDir(a.PatchFile("packages")))
        EXPECT_TRUE(ReadFile(a.PatchFile("packages/" + name)) == ReadFile(volume + "/KestUpgradePackages/" + name))
            << name;
    if (c.staged[0] == "KestUpgrade.tar.gz") {
        EXPECT_TRUE(ReadFile(a.PatchFile("hda1.tgz")) == ReadFile(volume + "/KestUpgrade.tar.gz"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingRoom, testing::ValuesIn(kRoomCases),
                         [](const testing::TestParamInfo<RoomCase> &info) { return std::string(info.param.name); });

}  // namespace
