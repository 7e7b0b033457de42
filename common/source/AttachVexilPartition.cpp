// Attaching one static partition by its table row or its name, and the row a
// partition name stands for.
#define QIRM_MODULE "AttachVexilPartition"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

// The name's three digits after the first three characters ("VEX022" is row 22),
// 0 when it has none.
uint16_t secureVexil::getPartIndex(const std::string& name)
{
    if (name.size() < 6) {
        return 0;
    }
    uint16_t row = 0;
    for (size_t i = 3; i < 6; ++i) {
        char c = name[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        row = static_cast<uint16_t>(row * 10 + (c - '0'));
    }
    return row;
}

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
