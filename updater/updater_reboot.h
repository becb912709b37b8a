// Standing in for the system's reboot command: the updater is put in place of "/sbin/reboot", and
// when started under that name it programs a power-on a few minutes ahead and powers the appliance
// off, so that it comes back by a cold start.
#pragma once

// Stops the environment daemon (only a process that is the daemon, whatever its pid file names),
// reads the clock and programs a power-on for one of the next three minutes. 0, or -1.
int UPDTSetNextPowerOn();
// Sets "/sbin/reboot" aside as "/sbin/reboot.bak" and puts the updater ("updater" of the current
// directory) in its place; on the installed system halt and power-off become copies of the saved
// reboot. A failure puts the saved reboot back, so "/sbin/reboot" always works afterwards.
// 0, -1, or the non-zero exit code of a failed copy.
int UPDTReplaceReboot();
// Puts the saved reboot back; on the installed system halt and power-off become links to it.
// 0, -1, or the non-zero exit code of a failed link.
int UPDTRestoreReboot();
// For the program's start name: 1 when it is not "reboot" (nothing done); else programs the
// power-on and powers off, 0 (not powered off when programming failed); -1 for a null name.
int UPDTRebootEntry(const char *szStartName);

// The power-on time for a clock at hour:minute:second with the given lead in minutes: the minute
// after the lead, one more from half a minute on, wrapping at the hour and at midnight.
void UPDTPowerOnTimeAfter(int hour, int minute, int second, int leadMinutes, int *pHour, int *pMinute);
