// Runs the flash fault campaign of a whole update with the built updater and prints it as a table:
// per scenario what was expected (exit status, last progress line, flash, b@ckup), what was seen,
// the flash state with the FIS directory's agreement with the driver's windows, and every mismatch.
//
//   kest-update-campaign [--updater PATH] [--patch DIR] [--flash IMAGE] [--list] [NAME-PART...]
//
// With NAME-PARTs only the scenarios whose names contain one of them run; a part that no name
// contains is refused. Needs root (the simulated appliance). Exits with 1 when a scenario did not
// end as expected, 2 when none could run, 128+N when signal N stopped it (its scratch directories
// gone with it).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "update_appliance.h"
#include "update_campaign.h"

namespace {

constexpr const char *kUsage =
    "usage: kest-update-campaign [--updater PATH] [--patch DIR] [--flash IMAGE] [--list] [NAME-PART...]\n"
    "Runs the flash fault campaign of a whole update and prints expected and seen per scenario.\n"
    "  --updater PATH  the program to update with (default: the one built beside this)\n"
    "  --patch DIR     a patch directory of your own (e.g. written by kest-patch --image) instead\n"
    "                  of the default one; the program is put in as its updater. The scenarios that\n"
    "                  make a patch of their own are left out, and so are those on a partition its\n"
    "                  update does not write, or whose stuck bit its images leave no room for\n"
    "  --flash IMAGE   a dump of your own boot flash (8 MiB, FIS directory in its last block) instead\n"
    "                  of the default one; each run works on a copy\n"
    "  --list          print the scenarios' names, one a line, and run none\n"
    "  NAME-PART       only the scenarios whose names contain one of these\n";

int Refuse(const std::string &why)
{
    fprintf(stderr, "kest-update-campaign: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::string updater = KEST_UPDATER_PATH, patch, flash;
    bool list = false;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--updater" || arg == "--patch" || arg == "--flash") {
            if (i + 1 >= argc) return Refuse(arg + " needs a value");
            (arg == "--updater" ? updater : arg == "--patch" ? patch : flash) = argv[++i];
        } else if (arg == "--list") {
            list = true;
        } else if (arg.rfind("-", 0) == 0) {
            return Refuse("unknown option " + arg);
        } else {
            parts.push_back(arg);
        }
    }
    const std::vector<kest::campaign::Scenario> &all = kest::campaign::Scenarios();
    for (const std::string &part : parts) {
        if (std::none_of(all.begin(), all.end(), [&](const auto &s) { return s.name.find(part) != std::string::npos; }))
            return Refuse("no scenario's name contains \"" + part + "\" (--list prints them)");
    }
    if (list) {
        for (const kest::campaign::Scenario &s : all) printf("%s\n", s.name.c_str());
        return 0;
    }
    // Without a program every scenario would run and show as a mismatch.
    if (access(updater.c_str(), X_OK) != 0) return Refuse("--updater " + updater + ": " + strerror(errno));
    if (const std::string why = kest::sim::UseOwnPatch(patch); !why.empty()) return Refuse("--patch " + why);
    if (const std::string why = kest::sim::UseOwnFlash(flash); !why.empty()) return Refuse("--flash " + why);
    const std::string why = kest::sim::Unavailable();
    if (!why.empty()) {
        fprintf(stderr, "kest-update-campaign: %s\n", why.c_str());
        return 2;
    }
    // A stop request ends the running scenario at once; the campaign then ends, and every scratch
    // directory with it.
    kest::sim::StopRunsOnSignals();

    printf("updater: %s\n", updater.c_str());
    if (!patch.empty()) printf("patch: %s\n", patch.c_str());
    if (!flash.empty()) printf("flash: %s\n", flash.c_str());
    printf("expected and seen: exit status, last progress line, flash (old/new/mixed), b@ckup (kept/gone)\n\n");
    printf("%s", kest::campaign::TableHeader().c_str());
    fflush(stdout);
    int ran = 0, mismatched = 0, left_out = 0;
    std::map<std::string, int> not_written;  // scenarios left out, by why
    for (const kest::campaign::Scenario &s : all) {
        bool wanted = parts.empty();
        for (const std::string &part : parts) wanted = wanted || s.name.find(part) != std::string::npos;
        if (!wanted) continue;
        // Such a scenario changes the patch it is run with, which is the user's here.
        if (s.adjust && kest::sim::OwnPatchInUse()) {
            ++left_out;
            continue;
        }
        // A scenario on a partition the update leaves alone (a bootloader already on the flash), or
        // whose stuck bit cannot be placed (an image the same as the flash's), proves nothing with
        // this patch.
        const std::string why = kest::campaign::LeftOut(s, updater);
        if (kest::sim::StoppedBy()) return kest::sim::StoppedStatus("kest-update-campaign");
        if (!why.empty()) {
            ++not_written[why];
            continue;
        }
        const kest::campaign::Seen seen = kest::campaign::RunScenario(s, updater);
        if (kest::sim::StoppedBy()) return kest::sim::StoppedStatus("kest-update-campaign");
        const std::vector<std::string> problems = kest::campaign::Problems(s, seen);
        printf("%s", kest::campaign::TableRow(s, seen, problems).c_str());
        fflush(stdout);
        ++ran;
        if (!problems.empty()) ++mismatched;
    }
    printf("\n%d scenarios: %d as expected, %d not\n", ran, ran - mismatched, mismatched);
    if (left_out > 0) printf("%d scenarios left out: they make a patch of their own (--patch)\n", left_out);
    for (const auto &[why, count] : not_written) printf("%d scenarios left out: %s\n", count, why.c_str());
    if (ran == 0) return 2;
    return mismatched == 0 ? 0 : 1;
}
