// Runs the flash fault campaign of a whole update with the built updater and prints it as a table:
// per scenario what was expected (exit status, last progress line, flash, b@ckup), what was seen,
// the flash state with the FIS directory's agreement with the driver's windows, and every mismatch.
//
//   kest-update-campaign [--updater PATH] [NAME-PART...]
//
// With NAME-PARTs only the scenarios whose names contain one of them run. Needs root (the simulated
// appliance). Exits with 1 when a scenario did not end as expected, 2 when none could run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "update_campaign.h"

namespace {

constexpr const char *kUsage =
    "usage: kest-update-campaign [--updater PATH] [NAME-PART...]\n"
    "Runs the flash fault campaign of a whole update and prints expected and seen per scenario.\n"
    "  --updater PATH  the program to update with (default: the one built beside this)\n"
    "  NAME-PART       only the scenarios whose names contain one of these\n";

int Refuse(const std::string &why)
{
    fprintf(stderr, "kest-update-campaign: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string updater = KEST_UPDATER_PATH;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--updater") {
            if (i + 1 >= argc) return Refuse("--updater needs a value");
            updater = argv[++i];
        } else if (arg.rfind("-", 0) == 0) {
            return Refuse("unknown option " + arg);
        } else {
            parts.push_back(arg);
        }
    }
    // Without a program every scenario would run and show as a mismatch.
    if (access(updater.c_str(), X_OK) != 0) return Refuse("--updater " + updater + ": " + strerror(errno));
    const std::string why = kest::sim::Unavailable();
    if (!why.empty()) {
        fprintf(stderr, "kest-update-campaign: %s\n", why.c_str());
        return 2;
    }

    printf("updater: %s\n", updater.c_str());
    printf("expected and seen: exit status, last progress line, flash (old/new/mixed), b@ckup (kept/gone)\n\n");
    printf("%s", kest::campaign::TableHeader().c_str());
    fflush(stdout);
    int ran = 0, mismatched = 0;
    for (const kest::campaign::Scenario &s : kest::campaign::Scenarios()) {
        bool wanted = parts.empty();
        for (const std::string &part : parts) wanted = wanted || s.name.find(part) != std::string::npos;
        if (!wanted) continue;
        const kest::campaign::Seen seen = kest::campaign::RunScenario(s, updater);
        const std::vector<std::string> problems = kest::campaign::Problems(s, seen);
        printf("%s", kest::campaign::TableRow(s, seen, problems).c_str());
        fflush(stdout);
        ++ran;
        if (!problems.empty()) ++mismatched;
    }
    printf("\n%d scenarios: %d as expected, %d not\n", ran, ran - mismatched, mismatched);
    if (ran == 0) return 2;
    return mismatched == 0 ? 0 : 1;
}
