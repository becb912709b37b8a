// Capability switches of the model, read from "/etc.defaults/kestinfo.conf".
#pragma once

// 1 when the key's value is "yes" in any case, else 0. Read afresh on every call.
int ZEMRAConfKeyIsYes(const char *key);
// The switches below are read once per process and then answered from memory.
int ZEMRAConfSupportRaid();
int ZEMRAConfIsTovira();
// Only the exact lower-case "yes" counts for this one.
int ZEMRAConfSupportUart2();
// Remembered across processes by the marker files "/tmp/.dualhead" and "/tmp/.not.dualhead".
int ZEMRAConfSupportDualHead();
