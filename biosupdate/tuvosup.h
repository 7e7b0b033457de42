// The BIOS-access library adapter: the only code that calls the library loaded
// into hLib. Version, flash, cancel, interface version and the SMBIOS revision
// record, each in the generation-40 form (a ZEP handle) and the 50/63 form.
#pragma once

#include <cstdint>

// The first 20 bytes of the server's SMBIOS structure of type 0xD0.
struct zelkRevisionRecord {
    uint8_t head[6];
    uint8_t sysId; // 0xFE: the extended ID holds it
    uint8_t hwRevision;
    uint16_t sysIdExt;
    uint8_t tail[10];
};
static_assert(sizeof(zelkRevisionRecord) == 20, "revision record is 20 bytes");

// The operations that differ by generation; the dispatchers below and the
// system match take them from the row of the loaded generation.
struct BiosAccessOps {
    int (*biosVersion)(char* buffer);
    int (*update)(const char* imagePath);
    int (*cancel)();
    int (*revision)(zelkRevisionRecord* record);
};
const BiosAccessOps& biosAccessOps();

void* getProcAddrFN(const char* name);
int GetBIOSVersion(char* buffer);
int getBIOSVersion40(char* buffer);
int getBIOSVersion50(char* buffer);
int UpdateBIOS(const char* imagePath);
int updateBIOS40(const char* imagePath);
int updateBIOS50(const char* imagePath);
int CancelBIOSUpdate();
int cancelBIOSUpdate40();
int cancelBIOSUpdate50();
int getTUVOVersion40(char* buffer);
int getTUVOVersion50(char* buffer);
int revisionID40(zelkRevisionRecord* record);
int revisionID50(zelkRevisionRecord* record);
