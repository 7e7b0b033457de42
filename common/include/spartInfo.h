// The library's partition table: one row per partition number, row 0 the drop box.
#pragma once

#include <cstdint>
#include <string>

#include "qirm.h"

struct spartInfo {
    uint16_t partIndex = 0;
    std::string partName;
    uint32_t attr = 0;
    uint16_t sizeMB = 0;
    std::string volumeLabel;
    uint32_t partCode = 0;
    uint8_t partFlag = 0;
    std::string generation;
    std::string mountPoint;
    uint16_t partMask = 0;
    uint8_t present = 0;
    uint32_t totalBytes = 0;
    uint32_t usedBytes = 0;
    uint32_t freeBytes = 0;
    uint16_t spare = 0;
};

extern spartInfo vexilPartInfo[maxPartitions];
extern spartInfo vexilDynPartInfo[maxPartitions];
