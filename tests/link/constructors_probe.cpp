// Links the library through the last-error record alone and checks that the two constructors
// came along all the same.
#include "kest/err.h"

#include <dlfcn.h>
#include <cstdio>
#include <initializer_list>

int main()
{
    int missing = 0;
    for (const char *name : {"ZEMRAProcPopenInit", "ZEMRAFileLockTableInit"}) {
        if (dlsym(RTLD_DEFAULT, name) == nullptr) {
            std::printf("%s is not linked in\n", name);
            ++missing;
        }
    }
    return missing == 0 && ZEMRAErrGet() == 0 ? 0 : 1;
}
