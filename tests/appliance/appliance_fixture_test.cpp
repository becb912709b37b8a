// The default appliance and the default patch are made for each other: an end-to-end test that
// changes neither starts from an update that may go on.
#include <cstdlib>
#include <string>

#include "appliance_test.h"
#include "patch_fixture.h"
#include "test_support.h"

namespace kest::sim {
namespace {

using test::ApplianceTest;

// The value of `key` in a key=value text, its quotes taken off.
std::string ValueOf(const std::string &text, const std::string &key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind(key + "=", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

TEST_F(ApplianceTest, DefaultPatchFitsTheDefaultAppliance)
{
    kest::test::TempDir patch;
    PatchDecl decl;
    WritePatch(patch.path(), decl);
    std::string version = kest::test::ReadFile(patch / "VERSION");
    SystemFiles system = SystemFiles::Default();

    EXPECT_EQ(system.kestinfo.Get("unique").value_or(""), ValueOf(version, "unique"));
    EXPECT_LT(std::stol(system.version.Get("buildnumber").value_or("0")), std::stol(ValueOf(version, "buildnumber")));

    // The system partition holds the system archive with room to spare, and the data volume the
    // staged files.
    long long extract_kb = std::stoll(ValueOf(version, "extractsize"));
    long long staged_kb = extract_kb + std::stoll(ValueOf(version, "packageextractsize")) +
                          std::stoll(ValueOf(version, "indexdbextractsize")) +
                          std::stoll(ValueOf(version, "kesthdpackimgextractsize"));
    ApplianceSpec setup;
    setup.binds = {{patch.path(), "/volume1/upd@te", false, true}};
    Result r = test::Shell(setup,
                           "sfdisk -l -uS -N1 /dev/sda | head -1 | tr -s ' ' | cut -d' ' -f4; "
                           "df -k /volume1 | tail -1 | tr -s ' ' | cut -d' ' -f4");
    ASSERT_EQ(0, r.status) << r.Describe();
    long long partition_sectors = 0, volume_free_kb = 0;
    ASSERT_EQ(2, sscanf(r.out.c_str(), "%lld %lld", &partition_sectors, &volume_free_kb)) << r.out;
    EXPECT_LT(extract_kb + 10239, partition_sectors / 2);
    EXPECT_LT(staged_kb + 10240, volume_free_kb);
}

}  // namespace
}  // namespace kest::sim
