// Attaching one static partition by its table row or its name, and the row a
// partition name stands for.
#define QIRM_MODULE "AttachVexilPartition"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRowForm.h"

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

namespace
{

const VexilRowForm attachForm = {&secureVexil::AttachPartition, "AttachVexilPartition failed", QIRM_ATTACHPARTFAIL,
                                 "AttachVexilPartition successful"};

} // namespace

bool secureVexil::AttachVexilPartition(uint16_t row)
{
    return runVexilRowForm(*this, QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, attachForm, row,
                           [](const char* message) { VLOG(message); });
}

bool secureVexil::AttachVexilPartition(const std::string& name)
{
    uint16_t row = 0;
    if (!vexilRowOfName(*this, QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, name, row)) {
        return false;
    }
    return AttachVexilPartition(row);
}
