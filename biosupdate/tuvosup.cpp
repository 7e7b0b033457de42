// The BIOS-access library adapter (version, flash, cancel, interface version) and
// the BIOS image header: validation and the supported-systems match.
#include "pravik.h"
#include "tuvoapi.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZELK_PCI_VENDOR_ID
#error "ZELK_PCI_VENDOR_ID must be set by the build"
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "image header and records are read in host byte order");
static_assert(offsetof(zelkBiosHeader, headerLength) == 4, "header length offset");
static_assert(offsetof(zelkBiosHeader, majorVersion) == 5, "major version offset");
static_assert(offsetof(zelkBiosHeader, minorVersion) == 6, "minor version offset");
static_assert(offsetof(zelkBiosHeader, numSystems) == 7, "system count offset");
static_assert(offsetof(zelkBiosHeader, text) == 8, "text offset");
static_assert(offsetof(zelkBiosHeader, version) == 48, "version offset");
static_assert(offsetof(zelkBiosHeader, sysIds) == 60, "system-ID offset");
static_assert(offsetof(zelkRevisionRecord, sysId) == 6, "system ID offset");
static_assert(offsetof(zelkRevisionRecord, hwRevision) == 7, "hardware revision offset");
static_assert(offsetof(zelkRevisionRecord, sysIdExt) == 8, "extended system ID offset");

namespace
{

const uint16_t VENDOR_ID = ZELK_PCI_VENDOR_ID;
const size_t HDR_READ_MAX = 1000;
const size_t HDR_MIN_SIZE = 51;
const uint8_t SMBIOS_REVISION_TYPE = 0xD0;
const char* const DASHES33 = "---------------------------------\n";
const char* const DASHES36 = "------------------------------------\n";
const char* const DASHES49 = "-------------------------------------------------\n";

// Printouts of the image and revision checks go to standard output in debug mode.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

void debugPrint(const char* format, ...)
{
    if (!bIsDebug)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

unsigned addressBits(const void* address)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

bool useAPI50()
{
    return bUsingTUVO63 != 0 || bUsingTUVO50 != 0;
}

template <typename Fn> Fn entry(const char* name)
{
    return reinterpret_cast<Fn>(getProcAddrFN(name));
}

// A generation-40 handle for the span of one operation; -1 when it could not be opened.
class ZepHandle
{
  public:
    ZepHandle()
    {
        auto open = entry<PFN_ZEPOpen>("ZEPOpen");
        if (open != nullptr)
            handle_ = open(VENDOR_ID, 1);
    }
    ~ZepHandle()
    {
        if (handle_ == -1)
            return;
        auto close = entry<PFN_ZEPClose>("ZEPClose");
        if (close != nullptr)
            close(handle_);
    }
    ZepHandle(const ZepHandle&) = delete;
    ZepHandle& operator=(const ZepHandle&) = delete;
    bool ok() const
    {
        return handle_ != -1;
    }
    int32_t get() const
    {
        return handle_;
    }

  private:
    int32_t handle_ = -1;
};

// Sends one command; true when delivered and the library's status is 0.
bool send40(int32_t handle, TuvoSmbiosRequest& block)
{
    auto command = entry<PFN_ZEPSMBIOSCommand>("ZEPSMBIOSCommand");
    return command != nullptr && command(handle, &block) == 1 && block.status == 0;
}

bool send50(TuvoSmbiosRequest& block)
{
    auto command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    return command != nullptr && command(&block) == 1 && block.status == 0;
}

void prepare(TuvoSmbiosRequest& block, uint32_t command)
{
    std::memset(&block, 0, sizeof block);
    block.command = command;
}

void prepareStructRead(TuvoSmbiosRequest& block, uint8_t* buffer, uint16_t size)
{
    prepare(block, TUVO_CMD_SMBIOS_STRUCT);
    tuvoSet<uint8_t>(block, TUVO_OFF_STRUCT_TYPE, SMBIOS_REVISION_TYPE);
    tuvoSet<uint16_t>(block, TUVO_OFF_STRUCT_ZERO, 0);
    tuvoSet<uint16_t>(block, TUVO_OFF_STRUCT_SIZE, size);
    tuvoSet<uint8_t*>(block, TUVO_OFF_STRUCT_BUF, buffer);
}

// The structure buffer holds at least the 20 bytes that are copied out of it.
uint16_t structBufferSize(uint16_t maxStruct)
{
    return maxStruct < sizeof(zelkRevisionRecord) ? static_cast<uint16_t>(sizeof(zelkRevisionRecord)) : maxStruct;
}

bool fieldIs(const char* field, const char* expected)
{
    return std::memcmp(field, expected, std::strlen(expected)) == 0;
}

} // namespace

void* getProcAddrFN(const char* name)
{
    return GetProcAddress(hLib, name);
}

// ---- BIOS version -----------------------------------------------------------

int GetBIOSVersion(char* buffer)
{
    char* version = static_cast<char*>(std::calloc(TUVO_VERSION_LEN, 1));
    if (version == nullptr) {
        DebugLogf("Error! Not Enough Memory.");
        return 3;
    }
    int rc = useAPI50() ? getBIOSVersion50(version) : getBIOSVersion40(version);
    if (rc == 0)
        std::strcpy(buffer, version);
    else
        buffer[0] = '\0';
    std::free(version);
    DebugLogf("The BIOS Version is %s", buffer);
    return rc;
}

int getBIOSVersion40(char* buffer)
{
    ZepHandle handle;
    if (!handle.ok())
        return 14;
    auto version = entry<PFN_ZEPBIOSVersion>("ZEPBIOSVersion");
    if (version == nullptr || version(handle.get(), buffer) != 1)
        return 14;
    buffer[TUVO_VERSION_LEN - 1] = '\0';
    return 0;
}

int getBIOSVersion50(char* buffer)
{
    auto version = entry<PFN_VNTBASBIOSVersion>("VNTBASBIOSVersion");
    if (version == nullptr || version(buffer) != 1) {
        DebugLogf("TUVO API50 Error: VNTBASBIOSVersion failed");
        return 14;
    }
    buffer[TUVO_VERSION_LEN - 1] = '\0';
    return 0;
}

// ---- Flash ------------------------------------------------------------------

int UpdateBIOS(const char* imagePath)
{
    DebugLogf("Updating the BIOS through Zelk Instrumentation Driver API.");
    return useAPI50() ? updateBIOS50(imagePath) : updateBIOS40(imagePath);
}

int updateBIOS40(const char* imagePath)
{
    ZepHandle handle;
    if (!handle.ok())
        return 1010;
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_FLASH_CAPABILITY);
    if (!send40(handle.get(), block) || tuvoGet<uint16_t>(block, TUVO_OFF_CAPABILITY) != 1)
        return 7;
    prepare(block, TUVO_CMD_FLASH);
    tuvoSet<const char*>(block, TUVO_OFF_IMAGE_PATH, imagePath);
    if (!send40(handle.get(), block)) {
        DebugLogf("TUVO API40 Error:  updateBIOS40 function ZEPSMBIOSCommand failed");
        return 8;
    }
    return 0;
}

int updateBIOS50(const char* imagePath)
{
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_FLASH_CAPABILITY);
    if (!send50(block) || tuvoGet<uint16_t>(block, TUVO_OFF_CAPABILITY) != 1)
        return 7;
    prepare(block, TUVO_CMD_FLASH);
    tuvoSet<const char*>(block, TUVO_OFF_IMAGE_PATH, imagePath);
    if (!send50(block)) {
        DebugLogf("TUVO API50 Error: updateBIOS50 function VNTBASSMBIOSCommand call failed");
        return 8;
    }
    return 0;
}

// ---- Cancel -----------------------------------------------------------------

int CancelBIOSUpdate()
{
    if (Tarn == 1)
        return 0;
    return useAPI50() ? cancelBIOSUpdate50() : cancelBIOSUpdate40();
}

int cancelBIOSUpdate40()
{
    ZepHandle handle;
    if (!handle.ok())
        return 1010;
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_CANCEL);
    if (!send40(handle.get(), block)) {
        DebugLogf("TUVO API40 Error: cancelBIOSUpdate40 function ZEPSMBIOSCommand call failed");
        return 9;
    }
    return 0;
}

int cancelBIOSUpdate50()
{
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_CANCEL);
    if (!send50(block)) {
        DebugLogf("TUVO API50 Error: cancelBIOSUpdate50 function VNTBASSMBIOSCommand call failed");
        return 9;
    }
    return 0;
}

// ---- Interface version ------------------------------------------------------

int getTUVOVersion40(char* buffer)
{
    int rc = 3;
    ZepHandle handle;
    int8_t* version = static_cast<int8_t*>(std::calloc(2, 1));
    if (handle.ok() && version != nullptr) {
        auto query = entry<PFN_ZEPAPIVersion>("ZEPAPIVersion");
        if (query != nullptr && query(handle.get(), version) == 1) {
            std::sprintf(buffer, "%d.%d", version[0], version[1]);
            rc = 0;
        } else {
            DebugLogf("TUVO API40 Error: ZEPAPIVersion failed");
            rc = 14;
        }
    }
    std::free(version);
    return rc;
}

int getTUVOVersion50(char* buffer)
{
    int8_t* version = static_cast<int8_t*>(std::calloc(2, 1));
    auto query = entry<PFN_VNTBASAPIVersion>("VNTBASAPIVersion");
    int rc = 6;
    if (version != nullptr && query != nullptr && query(version) == 1) {
        std::sprintf(buffer, "%d.%d", version[0], version[1]);
        rc = 0;
    } else {
        DebugLogf("TUVO API50 Error: VNTBASAPIVersion failed");
    }
    std::free(version);
    return rc;
}

// ---- Image header -----------------------------------------------------------

int ValidateBIOSHDR(const char* imagePath, char* version)
{
    DebugLogf("Validation of BIOS HDR file begins.");
    FILE* file = std::fopen(imagePath, "rb");
    if (file == nullptr)
        return 100;
    unsigned char data[HDR_READ_MAX];
    size_t size = std::fread(data, 1, sizeof data, file);
    std::fclose(file);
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
    std::memcpy(&id, header->signature, sizeof id);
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
    FILE* file = std::fopen(imagePath, "rb");
    if (file == nullptr)
        return 3;
    zelkBiosHeader header;
    int rc = zelk_get_new_bios(file, &header);
    std::fclose(file);
    if (rc != 0)
        return rc;

    zelkRevisionRecord record;
    std::memset(&record, 0, sizeof record);
    rc = useAPI50() ? revisionID50(&record) : revisionID40(&record);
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

int revisionID40(zelkRevisionRecord* record)
{
    ZepHandle handle;
    if (!handle.ok())
        return 1010;
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_SMBIOS_INFO);
    if (!send40(handle.get(), block)) {
        debugPrint("Error in getting SMBIOS DMI Information.\n");
        return 3;
    }
    const uint16_t maxStruct = tuvoGet<uint16_t>(block, TUVO_OFF_MAX_STRUCT);
    debugPrint("MaxStructTotalSize = %d\n", maxStruct);
    const uint16_t size = structBufferSize(maxStruct);
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(size, 1));
    if (buffer == nullptr) {
        debugPrint("Not Enough memory for ZELK REVISIONS AND IDS.\n");
        return 3;
    }
    prepareStructRead(block, buffer, size);
    int rc = 3;
    if (send40(handle.get(), block)) {
        std::memcpy(record, buffer, sizeof *record);
        rc = 0;
    } else {
        DebugLogf("TUVO API40 Error: revisionID40 function ZEPSMBIOSCommand call failed");
    }
    std::free(buffer);
    return rc;
}

int revisionID50(zelkRevisionRecord* record)
{
    TuvoSmbiosRequest block;
    uint16_t maxStruct = sizeof(zelkRevisionRecord);
    auto command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    if (command != nullptr) {
        prepare(block, TUVO_CMD_SMBIOS_INFO);
        command(&block);
        if (block.status != 0) {
            debugPrint("Error in getting SMBIOS DMI Information.\n");
            return 3;
        }
        maxStruct = tuvoGet<uint16_t>(block, TUVO_OFF_MAX_STRUCT);
    }
    debugPrint("MaxStructTotalSize = %d\n", maxStruct);
    const uint16_t size = structBufferSize(maxStruct);
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(size, 1));
    if (buffer == nullptr) {
        debugPrint("Not Enough memory for ZELK REVISIONS AND IDS.\n");
        return 3;
    }
    command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    debugPrint("biosCmdFunc Address: %x\n", addressBits(reinterpret_cast<const void*>(command)));
    if (command == nullptr) {
        std::free(buffer);
        return 1010;
    }
    prepareStructRead(block, buffer, size);
    command(&block);
    std::memcpy(record, buffer, sizeof *record);
    std::free(buffer);
    if (block.status != 0) {
        DebugLogf("TUVO API50 Error: revisionID50 function VNTBASSMBIOSCommand call failed");
        return 3;
    }
    debugPrint("revisionID50 TUVO Call Success\n");
    return 0;
}

int zelk_check_sys_ids(const zelkRevisionRecord* record, const uint16_t* sysIds)
{
    if (record == nullptr || sysIds == nullptr)
        return 0;
    debugPrint("\nAddress of Zelk Rev = %x, system id list = %x\n", addressBits(record), addressBits(sysIds));
    debugPrint("Comparing BIOS Image .vs. SMBIOS <sysID, HWrev>: \n");
    debugPrint("%s", DASHES49);
    const bool extended = record->sysId == 0xFE;
    const unsigned serverId = extended ? record->sysIdExt : record->sysId;
    bool found = false;
    for (int i = 0; i < 12; ++i) {
        const unsigned word = sysIds[i];
        const unsigned id = (word & 0x00FFu) | ((word & 0xF800u) >> 3);
        const unsigned revision = (word >> 8) & 0x7u;
        debugPrint("%2d :  <%4x, %4x>  == ", i, id, revision);
        debugPrint(extended ? " <%4x, %4x>\t Compared with zelk_sys_id_ext\n"
                            : " <%4x, %4x>\t Compared with zelk_sys_id\n",
                   serverId, static_cast<unsigned>(record->hwRevision));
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
