// The flash fault campaign of a whole update, one test per scenario (the list is shared with the
// kest-update-campaign report): every kind of failing flash call at each partition the patch
// writes and at each attempt, stuck bits, faults met by the rollback itself, and staging failures
// after a good flash write. Each run must end with the right exit status and last progress line, the
// flash byte for byte old (rolled back) or new (written), the FIS directory agreeing with the
// driver's windows, and "b@ckup" kept only where it is the last good copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_paths.h"
#include "appliance_test.h"
#include "update_campaign.h"

namespace {

namespace campaign = kest::campaign;

class FlashFaultCampaign : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { KEST_REQUIRE_APPLIANCE(); }
};

// The system log's lines about the flash, enough to see where the run went.
std::string FlashLines(const std::string &syslog)
{
    std::string lines;
    size_t from = 0;
    while (from < syslog.size()) {
        size_t end = syslog.find('\n', from);
        if (end == std::string::npos) end = syslog.size();
        const std::string line = syslog.substr(from, end - from);
        for (const char *word : {"fail", "Try to", "Finish updating", "Failed", "rror"}) {
            if (line.find(word) != std::string::npos) {
                lines += "  " + line + "\n";
                break;
            }
        }
        from = end + 1;
    }
    return lines;
}

TEST_P(FlashFaultCampaign, EndsAsExpected)
{
    const campaign::Scenario &scenario = campaign::Scenarios().at(GetParam());
    const campaign::Seen seen = campaign::RunScenario(scenario, KEST_UPDATER_PATH);
    const std::vector<std::string> problems = campaign::Problems(scenario, seen);
    std::string control;
    for (const std::string &line : seen.control) control += "  " + line + "\n";
    EXPECT_TRUE(problems.empty()) << campaign::TableHeader() << campaign::TableRow(scenario, seen, problems)
                                  << "simulator control:\n"
                                  << control << "system log (flash):\n"
                                  << FlashLines(seen.syslog);
}

std::vector<size_t> AllScenarios()
{
    std::vector<size_t> indices(campaign::Scenarios().size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
}

std::string ScenarioName(const ::testing::TestParamInfo<size_t> &info)
{
    std::string name = campaign::Scenarios().at(info.param).name;
    for (char &c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FlashFaultCampaign, ::testing::ValuesIn(AllScenarios()), ScenarioName);

}  // namespace
