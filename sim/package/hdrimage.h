// Layout of the 84-byte header at the start of a BIOS image (".hdr" file).
// Multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "biosImageHeader.h"

// The programs' own layout: offsets in biosImageHeader.h.
using HdrImageHeader = zelkBiosHeader;

const size_t HDR_IMAGE_HEADER_SIZE = sizeof(HdrImageHeader);
