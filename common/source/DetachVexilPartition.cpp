// Detaching one static partition by its table row or its name.
#define QIRM_MODULE "DetachVexilPartition"

#include <string>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRowForm.h"

namespace
{

// Detaches one static partition: both overloads end in the shared row routine, which gets the
// detach call, the messages and the error code from this record. The name overload first resolves
// the name to a row, then calls the row overload.
const VexilRowForm detachForm = {&secureVexil::DetachPartition, "Vexil partition did not got detached.",
                                 QIRM_DETACHFAILED, "Vexil partition got detached."};

} // namespace

bool secureVexil::DetachVexilPartition(uint16_t row)
{
    return runVexilRowForm(*this, QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, detachForm, row,
                           [](const char* message) { VLOG(message); });
}

bool secureVexil::DetachVexilPartition(const std::string& name)
{
    uint16_t row = 0;
    if (!vexilRowOfName(*this, QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, name, row)) {
        return false;
    }
    return DetachVexilPartition(row);
}
