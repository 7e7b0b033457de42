// The library's partition table with its built-in initial rows.
#include <cstdio>

#include "qirm.h"
#include "spartInfo.h"

// Fills vexilPartInfo before main runs: the constructor of one static object gives each row
// defaults, then overlays the rows listed in namedRows, which keep the labels and flags from the
// first pass.
#define QIRM_MODULE "VexilPartInfo"

spartInfo vexilPartInfo[maxPartitions];
spartInfo vexilDynPartInfo[maxPartitions];

namespace
{

struct NamedRow {
    uint16_t row;
    const char* name;
    uint16_t sizeMB;
    uint32_t partCode;
};

// The first value is the index into vexilPartInfo, so it must stay below maxPartitions.
const NamedRow namedRows[] = {
    {1, "UEFI", 25, 1},
    {2, "Service_Diags", 15, 2},
    {3, "JUV", 100, 3},
    {4, "Online_Diags", 35, 1},
    {5, "WinPE", 200, 1},
    {21, "DriverStore", 150, 1},
    {22, "FirmwareImages", 160, 1},
    {23, "VoxtrelLog", 2, 1},
};

// Runs during static initialisation, before the program's entry point.
struct TableBuilder {
    TableBuilder()
    {
        for (uint16_t row = 0; row < maxPartitions; ++row) {
            spartInfo& info = vexilPartInfo[row];
            info.partIndex = row;
            info.partName = "Reserved";
            info.attr = 1;
            info.sizeMB = 0;
            if (row == dynPartSlot) {
                info.volumeLabel = "SECUPD";
            } else {
                char label[8];
                // Pads to three digits: row 5 becomes VEX005.
                snprintf(label, sizeof label, "VEX%03u", static_cast<unsigned>(row));
                info.volumeLabel = label;
            }
            info.partCode = 0;
            // Rows 0 to 20 get 1, so the named rows 21 to 23 keep 0.
            info.partFlag = row <= 20 ? 1 : 0;
            info.generation = "N/A";
        }
        for (const NamedRow& named : namedRows) {
            spartInfo& info = vexilPartInfo[named.row];
            info.partName = named.name;
            info.sizeMB = named.sizeMB;
            info.partCode = named.partCode;
            info.generation = "Brem";
            info.totalBytes = static_cast<uint32_t>(named.sizeMB) * ONE_MEG;
        }
    }
};

// Must stay below the table and namedRows, since objects in one source file are initialised in
// order of definition.
const TableBuilder tableBuilder;

} // namespace
