// Used by the process family in a child that is about to exec a program as its owner.
#pragma once

// SetCredentialsByExecutable (following links), then the real and saved ids are made equal to
// the effective ones, so that the program cannot take the caller's ids back even when the owner's
// switch was effective-only. 1, or 0 when any step fails (the caller must not exec then).
int SetCredentialsForExec(const char *path);
