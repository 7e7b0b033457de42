// The row and name forms of AttachVexilPartition and DetachVexilPartition: one
// set of checks and steps for both. Every log line goes through the caller's
// `log`, so each operation keeps its own module in the library log.
#pragma once

#include <cstdint>
#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

struct VexilRowForm {
    // The mask-level step: AttachPartition or DetachPartition.
    bool (secureVexil::*step)(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row);
    const char* failedLine;
    uint8_t failedCode;
    const char* doneLine;
};

// The row must be in the table and reported present; then the step runs on the
// row's static mask.
template <typename Log>
bool runVexilRowForm(secureVexil& object, const char* sourcePath, uint32_t line, const VexilRowForm& form, uint16_t row,
                     Log&& log)
{
    return qirmGuarded(object, sourcePath, line, false, [&]() -> bool {
        if (row >= maxPartitions) {
            log("Invalid Vexil partition specfied");
            qirmThrow(QIRM_INVVEXILPART);
        }
        if (vexilPartInfo[row].present != 1) {
            log("Vexil partition is not present.");
            qirmThrow(QIRM_INVVEXILPART);
        }
        if (!(object.*form.step)(vexilPartInfo[row].partMask, 0, row)) {
            log(form.failedLine);
            qirmThrow(form.failedCode);
        }
        log(form.doneLine);
        return true;
    });
}

// The name form: the row that getPartIndex gives the name, or false with the
// code recorded when computing it fails.
inline bool vexilRowOfName(secureVexil& object, const char* sourcePath, uint32_t line, const std::string& name,
                           uint16_t& row)
{
    return qirmGuarded(object, sourcePath, line, false, [&]() -> bool {
        row = object.getPartIndex(name);
        return true;
    });
}
