// The BIOS-access library adapter: version, flash, cancel, interface version
// and the SMBIOS revision record, through the library loaded into hLib. The
// generation decides once, through one row of operations, which form is called.
#include "tuvosup.h"
#include "pravik.h"
#include "qirmscope.h"
#include "tuvoapi.h"
#include "tuvoda.h"
#include "utility.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZELK_PCI_VENDOR_ID
#error "ZELK_PCI_VENDOR_ID must be set by the build"
#endif

// Exported calls such as GetBIOSVersion, UpdateBIOS and CancelBIOSUpdate take a row of function
// pointers from biosAccessOps, and the row leads to either the generation-40 or the 50/63
// functions. Those look up their library entry by name through hLib on each call, so the library
// must stay loaded while they run. Commands travel in one TuvoSmbiosRequest block that is cleared,
// filled, sent and then read back for status and reply. Results are plain integer codes with 0 for
// success, and a missing entry point ends in an error code instead of a call through null.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read in host byte order");
// The raw bytes of the structure are copied straight over zelkRevisionRecord, so the field offsets
// must match the byte positions. With bytes 8 and 9 being 34 12 hex, sysIdExt reads as 0x1234 on a
// little-endian host.
static_assert(offsetof(zelkRevisionRecord, sysId) == 6, "system ID offset");
static_assert(offsetof(zelkRevisionRecord, hwRevision) == 7, "hardware revision offset");
static_assert(offsetof(zelkRevisionRecord, sysIdExt) == 8, "extended system ID offset");

namespace
{

const uint16_t VENDOR_ID = ZELK_PCI_VENDOR_ID;
const uint8_t SMBIOS_REVISION_TYPE = 0xD0;

// Generation 40 works through a ZEP handle; 50 and 63 share the VNTBAS entry points.
const BiosAccessOps OPS40 = {getBIOSVersion40, updateBIOS40, cancelBIOSUpdate40, revisionID40};
const BiosAccessOps OPS50 = {getBIOSVersion50, updateBIOS50, cancelBIOSUpdate50, revisionID50};

// Yields null when no library is loaded or the name is not found, so each caller tests the pointer
// before calling. Fn must match the real signature of the entry, since the cast checks nothing.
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
            handle_ = qirmLibraryCall(open, VENDOR_ID, 1);
    }
    ~ZepHandle()
    {
        if (handle_ == -1)
            return;
        auto close = entry<PFN_ZEPClose>("ZEPClose");
        if (close != nullptr)
            qirmLibraryCall(close, handle_);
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
    // Starting at -1 makes a missing ZEPOpen entry look the same to ok() as an open that returned
    // -1.
    int32_t handle_ = -1;
};

// Sends one command; true when delivered and the library's status is 0.
bool send40(int32_t handle, TuvoSmbiosRequest& block)
{
    auto command = entry<PFN_ZEPSMBIOSCommand>("ZEPSMBIOSCommand");
    return command != nullptr && qirmLibraryCall(command, handle, &block) == 1 && block.status == 0;
}

bool send50(TuvoSmbiosRequest& block)
{
    auto command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    return command != nullptr && qirmLibraryCall(command, &block) == 1 && block.status == 0;
}

// Clearing the whole block lets one block serve several commands in a row, with no reply or
// parameter of the previous command left in it.
void prepare(TuvoSmbiosRequest& block, uint32_t command)
{
    std::memset(&block, 0, sizeof block);
    block.command = command;
}

// Only the address of the buffer goes into the block, so the buffer must hold size bytes and stay
// allocated until the command has returned.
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
    // A reported maximum of 0 or 12 gives 20, while 300 stays 300. Without the lower bound, the
    // copy into the record could read past the allocation.
    return maxStruct < sizeof(zelkRevisionRecord) ? static_cast<uint16_t>(sizeof(zelkRevisionRecord)) : maxStruct;
}

} // namespace

// Generation 40 only when neither newer flag is set; before the probe both are.
const BiosAccessOps& biosAccessOps()
{
    return bUsingTUVO63 != 0 || bUsingTUVO50 != 0 ? OPS50 : OPS40;
}

void* getProcAddrFN(const char* name)
{
    return GetProcAddress(hLib, name);
}

// ---- BIOS version -----------------------------------------------------------

int GetBIOSVersion(char* buffer)
{
    // The library writes into this zeroed scratch buffer, so a failed call leaves no partial text
    // with the caller. The caller's buffer needs room for TUVO_VERSION_LEN bytes. On an allocation
    // failure it is left untouched; on any other failure it becomes an empty string.
    const QirmMallocText version(static_cast<char*>(std::calloc(TUVO_VERSION_LEN, 1)));
    if (!version) {
        DebugLogf("Error! Not Enough Memory.");
        return 3;
    }
    int rc = biosAccessOps().biosVersion(version.get());
    if (rc == 0)
        std::strcpy(buffer, version.get());
    else
        buffer[0] = '\0';
    DebugLogf("The BIOS Version is %s", buffer);
    return rc;
}

int getBIOSVersion40(char* buffer)
{
    ZepHandle handle;
    if (!handle.ok())
        return 14;
    auto version = entry<PFN_ZEPBIOSVersion>("ZEPBIOSVersion");
    if (version == nullptr || qirmLibraryCall(version, handle.get(), buffer) != 1)
        return 14;
    buffer[TUVO_VERSION_LEN - 1] = '\0';
    return 0;
}

int getBIOSVersion50(char* buffer)
{
    auto version = entry<PFN_VNTBASBIOSVersion>("VNTBASBIOSVersion");
    if (version == nullptr || qirmLibraryCall(version, buffer) != 1) {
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
    return biosAccessOps().update(imagePath);
}

int updateBIOS40(const char* imagePath)
{
    ZepHandle handle;
    if (!handle.ok())
        return 1010;
    TuvoSmbiosRequest block;
    prepare(block, TUVO_CMD_FLASH_CAPABILITY);
    // The flash command is sent only after the capability query succeeds and its reply is exactly
    // 1. A failed query and any other reply both return 7, whereas 8 means the flash command
    // itself failed.
    if (!send40(handle.get(), block) || tuvoGet<uint16_t>(block, TUVO_OFF_CAPABILITY) != 1)
        return 7;
    prepare(block, TUVO_CMD_FLASH);
    // The block carries the pointer, not the text, so imagePath must stay valid during the send.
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
    // Preparing again wipes the capability reply before the image path is stored.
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
    // With Tarn at 1 the cancel reports success without touching the library.
    if (Tarn == 1)
        return 0;
    return biosAccessOps().cancel();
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
    const QirmMallocText memory(static_cast<char*>(std::calloc(2, 1)));
    auto* version = reinterpret_cast<int8_t*>(memory.get());
    if (handle.ok() && version != nullptr) {
        auto query = entry<PFN_ZEPAPIVersion>("ZEPAPIVersion");
        if (query != nullptr && qirmLibraryCall(query, handle.get(), version) == 1) {
            std::sprintf(buffer, "%d.%d", version[0], version[1]);
            rc = 0;
        } else {
            DebugLogf("TUVO API40 Error: ZEPAPIVersion failed");
            rc = 14;
        }
    }
    return rc;
}

int getTUVOVersion50(char* buffer)
{
    const QirmMallocText memory(static_cast<char*>(std::calloc(2, 1)));
    auto* version = reinterpret_cast<int8_t*>(memory.get());
    auto query = entry<PFN_VNTBASAPIVersion>("VNTBASAPIVersion");
    int rc = 6;
    if (version != nullptr && query != nullptr && qirmLibraryCall(query, version) == 1) {
        std::sprintf(buffer, "%d.%d", version[0], version[1]);
        rc = 0;
    } else {
        DebugLogf("TUVO API50 Error: VNTBASAPIVersion failed");
    }
    return rc;
}

// ---- Revision record --------------------------------------------------------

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
    // The size must be taken out now, because prepareStructRead clears the block that holds it.
    const auto maxStruct = tuvoGet<uint16_t>(block, TUVO_OFF_MAX_STRUCT);
    debugPrint("MaxStructTotalSize = %d\n", maxStruct);
    const uint16_t size = structBufferSize(maxStruct);
    const QirmMallocText memory(static_cast<char*>(std::calloc(size, 1)));
    auto* buffer = reinterpret_cast<uint8_t*>(memory.get());
    if (buffer == nullptr) {
        debugPrint("Not Enough memory for ZELK REVISIONS AND IDS.\n");
        return 3;
    }
    prepareStructRead(block, buffer, size);
    int rc = 3;
    // The record is written only when the second command succeeds; on every failure the caller's
    // record keeps its old contents.
    if (send40(handle.get(), block)) {
        std::memcpy(record, buffer, sizeof *record);
        rc = 0;
    } else {
        DebugLogf("TUVO API40 Error: revisionID40 function ZEPSMBIOSCommand call failed");
    }
    return rc;
}

int revisionID50(zelkRevisionRecord* record)
{
    TuvoSmbiosRequest block;
    uint16_t maxStruct = sizeof(zelkRevisionRecord);
    auto command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    if (command != nullptr) {
        prepare(block, TUVO_CMD_SMBIOS_INFO);
        qirmLibraryCall(command, &block);
        if (block.status != 0) {
            debugPrint("Error in getting SMBIOS DMI Information.\n");
            return 3;
        }
        maxStruct = tuvoGet<uint16_t>(block, TUVO_OFF_MAX_STRUCT);
    }
    debugPrint("MaxStructTotalSize = %d\n", maxStruct);
    const uint16_t size = structBufferSize(maxStruct);
    QirmMallocText memory(static_cast<char*>(std::calloc(size, 1)));
    auto* buffer = reinterpret_cast<uint8_t*>(memory.get());
    if (buffer == nullptr) {
        debugPrint("Not Enough memory for ZELK REVISIONS AND IDS.\n");
        return 3;
    }
    command = entry<PFN_VNTBASSMBIOSCommand>("VNTBASSMBIOSCommand");
    debugPrint("biosCmdFunc Address: %x\n", addressBits(reinterpret_cast<const void*>(command)));
    if (command == nullptr)
        return 1010;
    prepareStructRead(block, buffer, size);
    qirmLibraryCall(command, &block);
    std::memcpy(record, buffer, sizeof *record);
    memory.close();
    if (block.status != 0) {
        DebugLogf("TUVO API50 Error: revisionID50 function VNTBASSMBIOSCommand call failed");
        return 3;
    }
    debugPrint("revisionID50 TUVO Call Success\n");
    return 0;
}
