// The built `updater` run as a whole inside the simulated appliance: what it leaves in the flash, on
// the boot partition and on the volume, its progress lines, exit status and update log.
#include <string>
#include <vector>

#include "update_run_fixture.h"

namespace {

using kest::sim::test::ApplianceTest;
using updt_test::UpdateAppliance;

TEST_F(ApplianceTest, FullUpdateOnMtdModelWritesFlashAndStagesArchive)
{
    UpdateAppliance a;
    kest::sim::Result r = a.Run();
    EXPECT_EQ(0, r.status) << r.Describe() << r.syslog;
    EXPECT_EQ("R:0", updt_test::LastProgress(r));
    EXPECT_TRUE(a.WindowProblems().empty());
    EXPECT_TRUE(a.CollectedExists("/volume1/KestUpgrade.tar.gz") || a.CollectedExists("/volume1/KestUpgrade.tar"));
    EXPECT_FALSE(a.CollectedExists("/volume1/upd@te/b@ckup"));
}

}  // namespace
