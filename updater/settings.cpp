// The updater's command-line settings with the values they have before any option is read.
#include "settings.h"

char gszVolumePath[32] = "/volume1";
char gszLanguage[8] = "enu";
char gszExecPath[1024] = "";
char gszPatchDir[256] = "";
int gIsGroupUpdate = 0;
int gIsEmmcBoot = 0;
int gIsNetInstall = 0;
