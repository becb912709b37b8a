// Runs the flash fault campaign of a whole update with the built updater and prints it as a table:
// per scenario what was expected (exit status, last progress line, flash, b@ckup), what was seen,
// the flash state with the FIS directory's agreement with the driver's windows, and every mismatch.
//
//   kest-update-campaign [--updater PATH] [NAME-PART...]
//
// With NAME-PARTs only the scenarios whose names contain one of them run. Needs root (the simulated
// appliance). Exits with 1 when a scenario did not end as expected, 2 when none could run.
#include <cstdio>
#include <string>
#include <vector>

#include "appliance.h"
#include "update_campaign.h"

int main(int argc, char *argv[])
{
    std::string updater = KEST_UPDATER_PATH;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--updater" && i + 1 < argc) {
            updater = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            printf("usage: %s [--updater PATH] [NAME-PART...]\n", argv[0]);
            return 0;
        } else {
            parts.push_back(arg);
        }
    }
    const std::string why = kest::sim::Unavailable();
    if (!why.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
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
