// The table row that a partition name stands for: its three digits after the
// first three characters ("VEX022" is row 22), 0 when it has none.
#include "qirmguard.h"
#include "secureVexil.h"

#define QIRM_MODULE "AttachVexilPartition"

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
