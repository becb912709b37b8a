// The signals that ask a program to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT) held off from the first
// change to the flash or the boot files to the end of the update run: killed half-way, the appliance
// would hold neither the old system nor the new one, and no failure would be reported.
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
// In a child made during the hold, before it runs its program: the stop signals the hold took are
// ignored there, so that neither the program nor anything it starts ends on one that reaches the
// whole process group. Blocked alone they would not stay away: a shell clears its signal mask as it
// starts, and xz unblocks the signals it handles; an ignored one both leave ignored. Only a child
// may do this: ignoring a signal discards it when it waits, and the updater's must wait.
void IgnoreStopSignalsInChild();
// Ends the hold: the signal mask and the action for SIGPIPE are those from before it. A stop
// signal that came after the last StopSignalCame acts as it would have without the hold. Does
// nothing without a hold.
void ReleaseStopSignals();

}  // namespace updt
