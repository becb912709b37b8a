#include "kest/proc.h"

#include "kest/raii.h"

#include <cctype>
#include <climits>

int ZEMRAProcPidFileRead(const char *path)
{
    if (path == nullptr) return -1;
    kest::UniqueFile file(fopen(path, "r"));
    if (!file) return -1;

    int c;
    do {
        c = getc(file.get());
    } while (c != EOF && isspace(c));
    if (c == '+') c = getc(file.get());

    // A value that does not fit a pid is no pid: taken as a number it could name process 0 or a
    // negative pid, which kill() reads as a whole process group.
    long long value = 0;
    bool any = false;
    for (; c != EOF && isdigit(c); c = getc(file.get())) {
        any = true;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return 0;
    }
    return any ? static_cast<int>(value) : 0;
}
