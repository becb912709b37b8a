// The launcher: "appliance run [options] -- COMMAND..." runs COMMAND inside a fresh simulated
// appliance and exits with its status.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_interrupt = 0;

// A terminal's interrupt or quit (sent by the kernel to its whole foreground group) is the
// command's: it reaches the command by itself when the command has the terminal, and is passed on
// to it otherwise (its output kept for after the progress bars, say). An interrupt or termination
// request sent to the launcher ends the appliance at once, with the results still copied out.
void OnSignal(int sig, siginfo_t *info, void *)
{
    if ((sig == SIGINT || sig == SIGQUIT) && info && info->si_code == SI_KERNEL) {
        g_interrupt = sig;
        return;
    }
    if (sig == SIGQUIT) return;
    g_stop = sig;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is asked for anywhere before the command.
    for (const auto &arg : args) {
        if (arg == "--") break;
        if (arg == "--help" || arg == "-h") {
            fputs(kest::sim::LauncherUsage().c_str(), stdout);
            return 0;
        }
    }
    kest::sim::LauncherRun run;
    std::string error = kest::sim::ParseLauncherCommandLine(args, run);
    if (!error.empty()) {
        fprintf(stderr, "appliance: %s\nTry 'appliance --help' for the options.\n", error.c_str());
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);

    kest::sim::RunOptions options;
    options.capture_output = false;
    options.stop = &g_stop;
    options.interrupt = &g_interrupt;
    kest::sim::Result result = kest::sim::RunLauncher(run, options);
    if (run.show_progress) {
        fputs(result.out.c_str(), stdout);
        fflush(stdout);
        fputs(result.err.c_str(), stderr);
    }
    if (!result.error.empty()) fprintf(stderr, "appliance: %s\n", result.error.c_str());
    if (g_stop) return 128 + g_stop;
    fputs(kest::sim::FailureNote(run, result).c_str(), stderr);
    // A command that succeeded does not make a run whose results were not all copied out succeed.
    const int code = result.ExitCode();
    return code == 0 && !result.error.empty() ? 125 : code;
}
