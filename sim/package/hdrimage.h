// Layout of the 84-byte header at the start of a BIOS image (".hdr" file).
// Multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

struct HdrImageHeader {
    char signature[4];      // "$Qxf"
    uint8_t headerLength;   // 4
    uint8_t majorVersion;   // 5
    uint8_t minorVersion;   // 6
    uint8_t systemCount;    // 7
    char text[40];          // 8: "Copyright" at 8-16, the maker's name "Zelk" at 23-26
    uint8_t version[12];    // 48: text when the major version is 1, else three numbers
    uint16_t systemIds[12]; // 60: low byte system ID, bits 8-10 revision, bits 11-15 ID bits 8-12
};

static_assert(sizeof(HdrImageHeader) == 84, "image header is 84 bytes");
static_assert(offsetof(HdrImageHeader, headerLength) == 4, "header length offset");
static_assert(offsetof(HdrImageHeader, majorVersion) == 5, "major version offset");
static_assert(offsetof(HdrImageHeader, minorVersion) == 6, "minor version offset");
static_assert(offsetof(HdrImageHeader, systemCount) == 7, "system count offset");
static_assert(offsetof(HdrImageHeader, text) == 8, "text offset");
static_assert(offsetof(HdrImageHeader, version) == 48, "version offset");
static_assert(offsetof(HdrImageHeader, systemIds) == 60, "system id offset");

const size_t HDR_IMAGE_HEADER_SIZE = sizeof(HdrImageHeader);
