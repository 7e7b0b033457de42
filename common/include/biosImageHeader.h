// The first 84 bytes of a BIOS image (".hdr" file), shared by Pravik and the stand-ins
// that build and read images; numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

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
static_assert(offsetof(zelkBiosHeader, headerLength) == 4, "header length offset");
static_assert(offsetof(zelkBiosHeader, majorVersion) == 5, "major version offset");
static_assert(offsetof(zelkBiosHeader, minorVersion) == 6, "minor version offset");
static_assert(offsetof(zelkBiosHeader, numSystems) == 7, "system count offset");
static_assert(offsetof(zelkBiosHeader, text) == 8, "text offset");
static_assert(offsetof(zelkBiosHeader, version) == 48, "version offset");
static_assert(offsetof(zelkBiosHeader, sysIds) == 60, "system-ID offset");
