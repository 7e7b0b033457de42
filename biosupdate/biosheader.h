// The BIOS image header: validation with the image's version, and the match of
// its supported systems against the server's revision record.
#pragma once

#include "biosImageHeader.h"
#include "tuvosup.h"

#include <cstdint>
#include <cstdio>

int ValidateBIOSHDR(const char* imagePath, char* version);
int ChipSetCheck(const char* imagePath);
int zelk_read_bios_header(FILE* file, zelkBiosHeader* header);
int zelk_get_new_bios(FILE* file, zelkBiosHeader* header);
int zelk_check_sys_ids(const zelkRevisionRecord* record, const uint16_t* sysIds);
