// Detaching one static partition by its table row or its name.
#define QIRM_MODULE "DetachVexilPartition"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

bool secureVexil::DetachVexilPartition(uint16_t row)
{
    auto body = [&]() -> bool {
        if (row > 256) {
            VLOG("Invalid Vexil partition specfied");
            qirmThrow(QIRM_INVVEXILPART);
        }
        if (vexilPartInfo[row].present != 1) {
            VLOG("Vexil partition is not present.");
            qirmThrow(QIRM_INVVEXILPART);
        }
        if (!DetachPartition(vexilPartInfo[row].partMask, 0, row)) {
            VLOG("Vexil partition did not got detached.");
            qirmThrow(QIRM_DETACHFAILED);
        }
        VLOG("Vexil partition got detached.");
        return true;
    };
    return QIRM_GUARDED(*this, false, body);
}

bool secureVexil::DetachVexilPartition(const std::string& name)
{
    uint16_t row = 0;
    auto body = [&]() -> bool {
        row = getPartIndex(name);
        return true;
    };
    if (!QIRM_GUARDED(*this, false, body)) {
        return false;
    }
    return DetachVexilPartition(row);
}
