#include "kest/conf.h"

#include "conf_switch.h"

namespace {
kest::RememberedSwitch gSupportRaid;
}  // namespace

int ZEMRAConfSupportRaid()
{
    return gSupportRaid.Answer([] { return ZEMRAConfKeyIsYes("supportraid"); });
}
