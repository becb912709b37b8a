// The signals that ask a program to stop (SIGTERM, SIGINT, SIGHUP) held off while the flash is
// written: killed half-way, the flash would hold neither the old images nor the new ones, and no
// failure would be reported.
#pragma once
#include <csignal>

namespace updt {

// Blocks the stop signals from now on; a signal that comes waits. A stop signal ignored before the
// hold (a program started under nohup, or in the background by a script) stays ignored: it never
// stopped the program and is not turned into a stop. While held, a pipe or socket whose reader
// went away fails the write instead of ending the program with SIGPIPE. Holding again changes
// nothing.
void HoldStopSignals();
// Whether the stop signals are held now.
bool StopSignalsHeld();
// While held: takes every stop signal that has come and waits, and returns the first one that came
// since the hold began (0 when none); the hold goes on.
int StopSignalCame();
// Ends the hold: the signal mask and the action for SIGPIPE are those from before it. A stop
// signal that came after the last StopSignalCame acts as it would have without the hold. Does
// nothing without a hold.
void ReleaseStopSignals();

}  // namespace updt
