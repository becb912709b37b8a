// Prints how long starting and tearing down one default appliance takes (a run of /bin/true),
// best and median of a few runs.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "appliance.h"

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    if (std::string why = kest::sim::Unavailable(); !why.empty()) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    kest::sim::ApplianceSpec setup;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        kest::sim::Result r = kest::sim::Run(setup, {"/bin/true"});
        if (!r.Ok()) {
            fprintf(stderr, "run %d failed: %s\n", i, r.Describe().c_str());
            return 1;
        }
        times.push_back(r.seconds);
    }
    std::sort(times.begin(), times.end());
    printf("appliance start and teardown: best %.3f s, median %.3f s, worst %.3f s (%d runs)\n", times.front(),
           times[times.size() / 2], times.back(), runs);
    return times[times.size() / 2] < 1.0 ? 0 : 1;
}
