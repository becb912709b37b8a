#include "kest/conf.h"

#include "conf_switch.h"

namespace {
kest::RememberedSwitch gIsTovira;
}  // namespace

int ZEMRAConfIsTovira()
{
    return gIsTovira.Answer([] { return ZEMRAConfKeyIsYes("tovira"); });
}
