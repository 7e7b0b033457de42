// Attaching one static partition by its table row or its name.
#define QIRM_MODULE "AttachVexilPartition"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

bool secureVexil::AttachVexilPartition(uint16_t row)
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
        if (!AttachPartition(vexilPartInfo[row].partMask, 0, row)) {
            VLOG("AttachVexilPartition failed");
            qirmThrow(QIRM_ATTACHPARTFAIL);
        }
        VLOG("AttachVexilPartition successful");
        return true;
    };
    return QIRM_GUARDED(*this, false, body);
}

bool secureVexil::AttachVexilPartition(const std::string& name)
{
    uint16_t row = 0;
    auto body = [&]() -> bool {
        row = getPartIndex(name);
        return true;
    };
    if (!QIRM_GUARDED(*this, false, body)) {
        return false;
    }
    return AttachVexilPartition(row);
}
