// Filling and reading the payload of storage requests.
#pragma once

#include <cstdint>
#include <cstring>

#include "orqipmi.h"

// The session handle goes back in bytes 3-4 in the byte order in which the
// controller sent it.
inline void putHandle(_OrqIPMICmdIoctlReq& record, uint16_t handle)
{
    std::memcpy(&record.data[3], &handle, sizeof handle);
}

// Partition masks travel most significant byte first.
inline void putMask(_OrqIPMICmdIoctlReq& record, int offset, uint16_t mask)
{
    record.data[offset] = static_cast<uint8_t>(mask >> 8);
    record.data[offset + 1] = static_cast<uint8_t>(mask & 0xFF);
}

inline uint16_t maskAt(const _OrqIPMICmdIoctlReq& record, int offset)
{
    return static_cast<uint16_t>((record.data[offset] << 8) | record.data[offset + 1]);
}
