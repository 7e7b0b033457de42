// Call shapes of the BIOS-access library and its SMBIOS request block, shared
// with the simulated libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Commands of the request block.
const uint32_t TUVO_CMD_SMBIOS_INFO = 1;
const uint32_t TUVO_CMD_SMBIOS_STRUCT = 2;
const uint32_t TUVO_CMD_FLASH = 20;
const uint32_t TUVO_CMD_CANCEL = 21;
const uint32_t TUVO_CMD_FLASH_CAPABILITY = 22;

// Command word, status word, then the 256-byte parameter area. Parameters lie
// unaligned; address fields are pointer-wide at their offsets.
struct TuvoSmbiosRequest {
    uint32_t command;
    uint32_t status;
    uint8_t param[256];
};
static_assert(sizeof(TuvoSmbiosRequest) == 264, "request block size");

// Offsets from the start of the block.
const size_t TUVO_OFF_CAPABILITY = 8;   // u16, command 22 answer
const size_t TUVO_OFF_IMAGE_PATH = 8;   // address, command 20
const size_t TUVO_OFF_STRUCT_TYPE = 8;  // u8, command 2
const size_t TUVO_OFF_STRUCT_ZERO = 9;  // u16, command 2
const size_t TUVO_OFF_STRUCT_SIZE = 11; // u16, command 2
const size_t TUVO_OFF_STRUCT_BUF = 13;  // address, command 2
const size_t TUVO_OFF_MAX_STRUCT = 22;  // u16, command 1 answer
static_assert(TUVO_OFF_STRUCT_BUF + sizeof(void*) <= TUVO_OFF_MAX_STRUCT, "address fits before offset 22");

template <typename T> inline T tuvoGet(const TuvoSmbiosRequest& block, size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&block) + offset, sizeof(T));
    return value;
}

template <typename T> inline void tuvoSet(TuvoSmbiosRequest& block, size_t offset, T value)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &value, sizeof(T));
}

extern "C" {
typedef int32_t (*PFN_ZEPOpen)(uint16_t vendorId, int32_t one);
typedef void (*PFN_ZEPClose)(int32_t handle);
typedef uint16_t (*PFN_ZEPBIOSVersion)(int32_t handle, char* version);
typedef uint16_t (*PFN_ZEPAPIVersion)(int32_t handle, int8_t* version);
typedef uint16_t (*PFN_ZEPSMBIOSCommand)(int32_t handle, TuvoSmbiosRequest* block);
typedef uint16_t (*PFN_VNTBASBIOSVersion)(char* version);
typedef uint16_t (*PFN_VNTBASAPIVersion)(int8_t* version);
typedef uint16_t (*PFN_VNTBASSMBIOSCommand)(TuvoSmbiosRequest* block);
}

// The BIOS version text buffers hold 64 characters and the terminator.
const size_t TUVO_VERSION_LEN = 65;
