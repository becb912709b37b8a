#include "kest/conf.h"

namespace {
int gSupportRaidDone = 0;
int gSupportRaid = 0;
}  // namespace

int ZEMRAConfSupportRaid()
{
    if (!gSupportRaidDone) {
        gSupportRaidDone = 1;
        gSupportRaid = ZEMRAConfKeyIsYes("supportraid");
    }
    return gSupportRaid;
}
