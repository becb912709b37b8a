#include "appliance_test.h"

#include "build_paths.h"
#include "test_support.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kest::test {

namespace {

// Installed in the forked child: passes every failed assertion to the calling test.
class ForwardFailures : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed()) return;
        std::string where = result.file_name() ? result.file_name() : "?";
        sim::ReportFailure(where + ":" + std::to_string(result.line_number()) + ": " + result.message());
    }
};

// What every row of a table makes alike (the patch's xz streams, the flash log of a clean update)
// is kept for the rows after it in the build's test cache (sim_support.h); a new build of the
// updater or of this program makes it anew. A cache named in the environment is kept.
const bool kCacheNamed = setenv("KEST_SIM_CACHE", KEST_TEST_CACHE, 0) == 0;

void ReportAppliance(const sim::Result &r)
{
    if (!r.error.empty()) ADD_FAILURE() << "appliance: " << r.error;
}

}  // namespace

bool InCi()
{
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

sim::Result Inside(const sim::ApplianceSpec &setup, const std::function<void()> &fn)
{
    sim::Result r = sim::RunInside(setup, [&fn] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new ForwardFailures);
        fn();
        return 0;
    });
    ReportAppliance(r);
    if (r.signal != 0)
        ADD_FAILURE() << "the function inside the appliance was ended by signal " << r.signal << " ("
                      << strsignal(r.signal) << ")\n"
                      << r.err;
    else if (r.error.empty() && r.status != 0)
        ADD_FAILURE() << "the function inside the appliance exited with status " << r.status << "\n" << r.err;
    if (!r.failures.empty()) ADD_FAILURE() << "inside the appliance:\n" << r.failures;
    return r;
}

sim::Result Command(const sim::ApplianceSpec &setup, const std::vector<std::string> &argv)
{
    sim::Result r = sim::Run(setup, argv);
    ReportAppliance(r);
    return r;
}

sim::Result Shell(const sim::ApplianceSpec &setup, const std::string &script)
{
    return Command(setup, {"/bin/sh", "-c", script});
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string Contents(const char *path) { return access(path, F_OK) == 0 ? ReadFile(path) : std::string(); }

int SemValue()
{
    const int id = semget(0x09335808, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

}  // namespace kest::test
