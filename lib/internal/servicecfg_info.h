// The info table's row for a key bit.
#pragma once
#include "kest/servicecfg.h"

namespace kest::servicecfg {

// The first row whose key_bit equals keyBit exactly; null when none has it.
inline const SERVICECFG_INFO *InfoRowFind(unsigned int keyBit)
{
    for (const SERVICECFG_INFO *row = gServiceCfgInfoTable; row->key != nullptr; ++row) {
        if (row->key_bit == keyBit) return row;
    }
    return nullptr;
}

}  // namespace kest::servicecfg
