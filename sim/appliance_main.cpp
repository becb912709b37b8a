// The launcher: "appliance run [options] -- COMMAND..." runs COMMAND inside a fresh simulated
// appliance and exits with its status.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerminate(int sig) { g_stop = sig; }

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        fputs(kest::sim::Usage().c_str(), stdout);
        return 0;
    }
    kest::sim::ApplianceSpec setup;
    std::vector<std::string> command;
    std::string error = kest::sim::ParseCommandLine(args, setup, command);
    if (!error.empty()) {
        fprintf(stderr, "appliance: %s\n%s", error.c_str(), kest::sim::Usage().c_str());
        return 2;
    }
    // A terminal's interrupt reaches the command by itself, and the appliance then ends normally
    // with the results copied out; a termination request ends the appliance at once.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    kest::sim::RunOptions options;
    options.capture_output = false;
    options.stop = &g_stop;
    kest::sim::Result result = kest::sim::Run(setup, command, options);
    if (!result.error.empty()) fprintf(stderr, "appliance: %s\n", result.error.c_str());
    if (g_stop) return 128 + g_stop;
    return result.ExitCode();
}
