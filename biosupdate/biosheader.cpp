// The BIOS image header: its check with the image's version, and the system
// match of its supported-systems list against the server's revision record.
#include "biosheader.h"
#include "pravik.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "tuvoda.h"
#include "tuvosup.h"
#include "utility.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Reads the header at the start of a BIOS image file for two separate purposes. ValidateBIOSHDR
// works on raw bytes, extracts the image's version and checks the identifying texts. ChipSetCheck
// loads the header as a structure, fetches the server's revision record and lets
// zelk_check_sys_ids look for a matching system entry. Success is 0, and another value is a result
// code handed up unchanged. Multi-byte fields are used as they lie in the file, which the
// assertion limits to little-endian builds.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image header is read in host byte order");

namespace
{

const size_t HDR_READ_MAX = 1000;
const size_t HDR_MIN_SIZE = 51;
const char* const DASHES33 = "---------------------------------\n";
const char* const DASHES36 = "------------------------------------\n";
const char* const DASHES49 = "-------------------------------------------------\n";

// Compares just the characters of expected, without its terminator, since the text in the header
// is followed by other data. The caller must have that many bytes at field.
bool fieldIs(const char* field, const char* expected)
{
    return std::memcmp(field, expected, std::strlen(expected)) == 0;
}

} // namespace

// ---- Image header -----------------------------------------------------------

int ValidateBIOSHDR(const char* imagePath, char* version)
{
    DebugLogf("Validation of BIOS HDR file begins.");
    // A FIFO or a device at the image's name is no image, and is not waited on.
    QirmFile file(safefile::fopenForReading(imagePath));
    if (!file)
        return 100;
    unsigned char data[HDR_READ_MAX];
    size_t size = std::fread(data, 1, sizeof data, file.get());
    file.close();
    // The minimum covers the texts compared below: the last of them, Zelk at offset 23, ends at
    // offset 26.
    if (size < HDR_MIN_SIZE) {
        DebugLogf("Error. HDR file size is less that the Minimum HDR size.");
        return 10;
    }

    const unsigned major = data[offsetof(zelkBiosHeader, majorVersion)];
    const unsigned minor = data[offsetof(zelkBiosHeader, minorVersion)];
    DebugLogf("Header Major Version: %d", static_cast<int>(major));
    DebugLogf("Header Minor Version: %d", static_cast<int>(minor));

    const size_t at = offsetof(zelkBiosHeader, version);
    char text[80] = "";
    // Major version 1 holds the version as text, the others as three numeric bytes: 2, 10 and 3
    // become 2.10.3.
    if (major == 1) {
        // Up to four characters, never beyond what the file gave.
        size_t limit = size - at < 4 ? size - at : 4;
        size_t n = 0;
        while (n < limit && data[at + n] != 0) {
            text[n] = static_cast<char>(data[at + n]);
            ++n;
        }
        text[n] = '\0';
        DebugLogf("Wick Version: %s\n", text);
    } else {
        std::snprintf(text, sizeof text, "%d.%d.%d", data[at], data[at + 1], data[at + 2]);
        DebugLogf("Lorn Version: %s\n", text);
    }
    // The longest text is 255.255.255, so the caller's buffer needs at least 12 bytes. The version
    // is handed out before the identifying texts are checked, so it is set with result 11 too;
    // results 100 and 10 leave it untouched.
    std::strcpy(version, text);
    std::snprintf(gpkgVersion, sizeof gpkgVersion, "%s", text);

    const char* bytes = reinterpret_cast<const char*>(data);
    int rc = 0;
    if (!fieldIs(bytes + 0, "$Qxf") || !fieldIs(bytes + 8, "Copyright") || !fieldIs(bytes + 23, "Zelk")) {
        DebugLogf("Error. HDR file is corrupted.");
        rc = 11;
    }
    DebugLogf("Validation of BIOS HDR file Ends.");
    return rc;
}

int zelk_read_bios_header(FILE* file, zelkBiosHeader* header)
{
    // Anything short of a full structure is refused, so ChipSetCheck does not go on with a
    // half-filled header.
    size_t count = std::fread(header, 1, sizeof *header, file);
    if (count != sizeof *header) {
        debugPrint("Could not read in header: %x, %x\n", static_cast<unsigned>(count),
                   static_cast<unsigned>(sizeof *header));
        return 3;
    }
    return 0;
}

int zelk_get_new_bios(FILE* file, zelkBiosHeader* header)
{
    int rc = zelk_read_bios_header(file, header);
    if (rc != 0 || !bIsDebug)
        return rc;
    uint32_t id;
    // Copying the bytes avoids reading them through a pointer to a wider type. In little-endian
    // order the signature $Qxf prints as 66785124.
    std::memcpy(&id, header->signature, sizeof id);
    // One byte longer than the field and zeroed, so the copy ends in a terminator even when the
    // field is full.
    char text[sizeof header->text + 1] = "";
    std::memcpy(text, header->text, sizeof header->text);
    char version[sizeof header->version + 1] = "";
    std::memcpy(version, header->version, sizeof header->version);

    debugPrint("Inside zelk_get_new_bios()\n");
    debugPrint("Info. from the BIOS Image header:\n");
    debugPrint("%s", DASHES33);
    debugPrint("Header id is %lx\n", static_cast<unsigned long>(id));
    debugPrint("Header length is %hx\n", static_cast<unsigned short>(header->headerLength));
    debugPrint("Major version is %hx\nMinor version is %hx\n", static_cast<unsigned short>(header->majorVersion),
               static_cast<unsigned short>(header->minorVersion));
    debugPrint("Number of systems supported: %hx\n", static_cast<unsigned short>(header->numSystems));
    debugPrint("The string is: %s\n", text);
    debugPrint("The new version is %s\n", version);
    for (uint16_t sysId : header->sysIds)
        debugPrint("The system id is: %hx\n", sysId);
    debugPrint("%s", DASHES33);
    return 0;
}

// ---- System match -----------------------------------------------------------

int ChipSetCheck(const char* imagePath)
{
    // An image that cannot be read supports no system.
    QirmFile file(safefile::fopenForReading(imagePath));
    if (!file)
        return 3;
    zelkBiosHeader header;
    int rc = zelk_get_new_bios(file.get(), &header);
    file.close();
    if (rc != 0)
        return rc;

    zelkRevisionRecord record;
    std::memset(&record, 0, sizeof record);
    rc = biosAccessOps().revision(&record);
    if (rc != 0)
        return rc;

    debugPrint("Zelk Revision ID structure details:\n");
    debugPrint("%s", DASHES36);
    debugPrint("zelk_sys_id = %4x\n", record.sysId);
    debugPrint("zelk_sys_id_ext = %4x\n", record.sysIdExt);
    debugPrint("zelk_hw_revision = %4x\n", record.hwRevision);
    debugPrint("%s", DASHES36);
    return zelk_check_sys_ids(&record, header.sysIds);
}

int zelk_check_sys_ids(const zelkRevisionRecord* record, const uint16_t* sysIds)
{
    if (record == nullptr || sysIds == nullptr)
        return 0;
    debugPrint("\nAddress of Zelk Rev = %x, system id list = %x\n", addressBits(record), addressBits(sysIds));
    debugPrint("Comparing BIOS Image .vs. SMBIOS <sysID, HWrev>: \n");
    debugPrint("%s", DASHES49);
    // With 0xFE as its id, the server is compared by the extension id instead.
    const bool extended = record->sysId == 0xFE;
    const unsigned serverId = extended ? record->sysIdExt : record->sysId;
    bool found = false;
    for (int i = 0; i < 12; ++i) {
        const unsigned word = sysIds[i];
        // The low byte gives the low eight bits of the id and bits 11 to 15 its next five; bits 8
        // to 10 are the revision. The word 0x1A34 gives 0x34 | 0x300 = 0x334 and revision 2.
        const unsigned id = (word & 0x00FFu) | ((word & 0xF800u) >> 3);
        const unsigned revision = (word >> 8) & 0x7u;
        debugPrint("%2d :  <%4x, %4x>  == ", i, id, revision);
        debugPrint(extended ? " <%4x, %4x>\t Compared with zelk_sys_id_ext\n"
                            : " <%4x, %4x>\t Compared with zelk_sys_id\n",
                   serverId, static_cast<unsigned>(record->hwRevision));
        // The entry's revision is the highest hardware revision it covers: with 2, servers of
        // revision 0 to 2 match and 3 does not. The field ends at 7, so a higher server revision
        // matches no entry. The loop runs on after a match, and the debug table shows all twelve
        // rows.
        if (id == serverId && revision >= record->hwRevision)
            found = true;
    }
    debugPrint("%s", DASHES49);
    if (!found) {
        debugPrint("HWRevision Match NotFound. So BIOS Update cannot proceed.\n");
        return 3;
    }
    debugPrint("HWRevsion Match Found. So BIOS Update can proceed.\n");
    return 0;
}
