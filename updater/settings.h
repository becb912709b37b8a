// The updater's command-line settings, kept as globals that every engine reads.
#pragma once

// Settings of the command line (defaults as the program starts).
extern char gszVolumePath[32];  // data volume, "/volume1"
extern char gszLanguage[8];     // language of the pre-check's texts, "enu"
extern char gszExecPath[1024];  // the start path, kept for the pre-check
extern char gszPatchDir[256];   // the patch directory, absolute once entered
extern int gIsGroupUpdate;
extern int gIsEmmcBoot;
extern int gIsNetInstall;  // no "/initrd": running in the installer environment
