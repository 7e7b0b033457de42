// One pending storage operation of a copy session, and one File element of
// the update-instruction file.
#pragma once

#include <cstdint>
#include <string>

// Plain data whose mode says what kind of operation an entry stands for and whose strings carry
// its source, destination and hash; each member has a default, so a fresh entry is modeNone with
// zeros and empty text.
enum exmlMode : int32_t {
    modeNone = 0,
    modeFileCopy = 1,
    modeDirCopy = 2,
    modeFileMove = 3,
    modeDirMove = 4,
    modeFileDelete = 5,
    modeDirDelete = 6,
    modeFileAppend = 7,
    modeDirMake = 8,
    modeTraq = 9,
    modeTobrinUpdateRecords = 10,
    modeTobrinUpdateEntireInventory = 11,
    modeTobrinQueryCurrentRecords = 12,
    modeTobrinQueryHistoryRecords = 13,
    modeTobrinQueryEventRecords = 14,
    modeTobrinQueryDependency = 15,
    modeSignedUnzip = 16,
};

struct cfgEntry {
    int32_t order = 0;
    exmlMode mode = modeNone;
    int32_t algorithm = 0;
    uint32_t reserved1 = 0;
    uint32_t fileMode = 0;
    // Signed, so it ends at 2147483647, one below MAXCHUNK_SZ.
    int32_t size = 0;
    uint32_t reserved2 = 0;
    int32_t splitOffset = 0;
    uint16_t partIndex = 0;
    uint16_t copyState = 0;
    std::string srcName;
    std::string dstName;
    std::string hash;
};
