// The BIOS image header: validation with the image's version, and the match of
// its supported systems against the server's revision record.
#pragma once

#include "tuvosup.h"

#include <cstdint>
#include <cstdio>

// The first 84 bytes of a BIOS image; numbers little-endian.
struct zelkBiosHeader {
    char signature[4]; // "$Qxf"
    uint8_t headerLength;
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint8_t numSystems;
    char text[40];       // "Copyright" at offset 8, the maker's name at offset 23
    uint8_t version[12]; // text (header major version 1) or three numbers
    uint16_t sysIds[12]; // bits 0-7 and 11-15 system ID, bits 8-10 hardware revision
};
static_assert(sizeof(zelkBiosHeader) == 84, "BIOS image header is 84 bytes");

int ValidateBIOSHDR(const char* imagePath, char* version);
int ChipSetCheck(const char* imagePath);
int zelk_read_bios_header(FILE* file, zelkBiosHeader* header);
int zelk_get_new_bios(FILE* file, zelkBiosHeader* header);
int zelk_check_sys_ids(const zelkRevisionRecord* record, const uint16_t* sysIds);
