// The storage-access object: one conversation with the controller's embedded storage.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cfgEntry.h"
#include "orqipmi.h"
#include "qirm.h"
#include "qirm_error.h"
#include "spartInfo.h"

enum evexilSupport : int32_t {
    noVexilPresent = 0,
    fullVexilPresent = 1,
    VexilLite = 2,
    Liter = 3,
};
typedef evexilSupport vexilSupport_t;

enum eOEMIPMIRequestType : uint8_t {
    OEM_VEXIL_CMD = 0xA2,
    OEM_GETVEXILTYPE = 0xAD,
    OEM_GETVEXILACCESSSTATE = 0xAE,
};

struct sessionHandle {
    uint16_t handle = 0;
    bool active = false;
    uint16_t staticPartMask = 0;
    uint16_t dynPartMask = 0;
};

class RunDropBox;

class secureVexil
{
  public:
    secureVexil();
    virtual ~secureVexil();
    secureVexil(const secureVexil&) = delete;
    secureVexil& operator=(const secureVexil&) = delete;
    secureVexil(secureVexil&&) = delete;
    secureVexil& operator=(secureVexil&&) = delete;

    // Object, errors and generation.
    [[nodiscard]] bool secureVexilInit();
    [[nodiscard]] bool secureVexilInitIPMI();
    secureVexil& setRestart();
    void storeErrorInfo(uint8_t code);
    void storeErr(uint8_t code);
    uint8_t getQIRMError() const;
    static uint16_t swapBytes(uint16_t value);
    int32_t GetSystemGeneration();

    // Controller command transport.
    uint8_t IPMIRequest(uint8_t subCommand, _OrqIPMICmdIoctlReq* record, uint16_t requestLength,
                        uint16_t responseLength);
    bool PollVexilCmdComplete(int32_t maxPolls, uint8_t subCommand);
    int getPSCount(int32_t& count);
    int getPSUVersion(uint8_t index, uint32_t& version, std::string& text, uint32_t& flag);

    // Sessions, storage kind and state flag.
    [[nodiscard]] bool BeginVexilSession(uint16_t timeout);
    bool EndVexilSession();
    bool IsSessionActive();
    evexilSupport IsVexilPresent() const;
    evexilSupport GetVexilType();
    bool IsVexilEnabled();
    int setStateFlag(uint8_t flag);

    // Partition table and partition information.
    uint16_t getPartIndex(const std::string& name);
    uint16_t getPartIndexInfo();
    uint16_t getDynPartIndexInfo();
    bool getPartInfo(uint16_t mask);
    bool getDynPartInfo(uint16_t mask);

    // Attaching and detaching.
    [[nodiscard]] bool AttachPartition(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row);
    bool DetachPartition(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row);
    [[nodiscard]] bool AttachVexilPartition(const std::string& name);
    [[nodiscard]] bool AttachVexilPartition(uint16_t row);
    bool DetachVexilPartition(const std::string& name);
    bool DetachVexilPartition(uint16_t row);
    bool DetachAll();
    void ESX_RemoveEntries(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row);
    int getPartDrive(const std::string& label, std::string& mountPoint);
    int getDynPartDrive(const char* label, char* buffer);

    // Drop box and volume size.
    [[nodiscard]] bool CreateDropBox(const std::string& name, uint32_t size, uint32_t& granted);
    bool DeleteDropBox();
    [[nodiscard]] bool CalculateVexilPartitionSize(uint16_t row);
    void LxGetVolNameInfo(uint16_t row, const std::string& text);

    // Mounting attached volumes.
    [[nodiscard]] bool mountStatPartition(const std::string& label);
    [[nodiscard]] bool mountDynPartition();
    bool unmountStatPartition(const std::string& label);
    bool unmountDynPartition();

    // Host OS and hotplug policy.
    bool getLinuxOSVer();
    bool udevhalInstall();
    bool udevhalUninstall();
    bool IsHalDaemonRunning();
    bool StartHalDaemon();
    bool StopHalDaemon();
    bool RestartUdevRules();
    [[nodiscard]] bool CopyFile(const std::string& file, const std::string& directory);

    // Copy session and pending operations.
    bool StartCopyFile();
    bool EndCopyFile();
    bool AddFile(const std::string& source, const std::string& destination, exmlMode mode);
    bool AddFile(const std::string& source, const std::string& destination, bool flag);
    bool DeleteVexilFile(const std::string& path);

    // Verification of staged files.
    bool VerifyCopyFiles();

    // Staging passes through the drop box and the secure-copy hand-over.
    bool CompleteCopyFile();
    bool CalculateAndAdjustPayloadSize(uint32_t& size);
    bool populateDynPart(const std::string& mountPoint, std::ostringstream& stream, uint32_t& nextIndex,
                         uint32_t capacity);
    bool SecureVexilCopy(sessionHandle session, const std::string& hash);
    // Carries out `undo` (repositoryUndo) in an exchange of its own, through a drop
    // box of this run that the controller still holds, else a new one; repeated, at
    // most three exchanges in all, while the controller cannot have acted on it or
    // refused it at a step. True once the controller confirmed it.
    bool RestoreRepository(std::vector<cfgEntry> undo, RunDropBox& boxes);

    // Controller dependency check and log queries.
    int32_t isMonolithic();
    int32_t isDepCheckSupported();
    bool doDepCheck(std::stringstream& reply, exmlMode mode);
    bool QueryTobrin(std::stringstream& reply, exmlMode mode);

    // Log-entry writer (built into Quorvex only).
    bool UpdateTobrin(const std::string& componentID, exmlMode mode, const std::string& xmlText);
    std::string getTobrinXml(const std::string& componentID, const std::string& xmlText);

    // Rollback repository.
    bool AddNFile(const std::string& path);
    bool get_comp_id(std::string& id);
    bool system_specific_list_dir(const std::string& path, std::vector<std::string>& names);

    // Signed-package secure update.
    bool CompleteSignedUnzip();
    bool populateDynPart(std::ostringstream& stream);
    bool beginSecureUpdate(uint32_t payloadSize);
    bool processSecureUpdate(const std::string& hash);
    bool endSecureUpdate();
    void freeResponsePtr(void* block);
    int32_t regPowerCycle();

    // Fields, in the order of the object's layout.
    int32_t detailCode = 0;
    sessionHandle curSession;
    std::vector<cfgEntry> cfgEntries;
    uint32_t l_state = 0;
    uint8_t lastError = 0;
    uint8_t accessState = 0;
    evexilSupport vexilType = noVexilPresent;
    int32_t entryNumber = 0;
    std::string curPartition;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t reserved3 = 0;
    int32_t osType = -1;
    int32_t restartOnExit = 0;
    int32_t nFileAdded = 0;
    std::string compId;
    uint32_t maxPayloadSize = 0;
    bool halWasRunning = false;
    bool initDone = false;
    bool copyVerified = true;
};

// Rollback repository helpers: name lookup in a directory listing, and the text
// of an element's attribute (none when absent or without text).
struct _xmlNode;
bool string_in_list(const std::string& name, const std::vector<std::string>& names);
const unsigned char* GetAttribute(_xmlNode* node, const char* name);

// The last error of an object, also when there is none: 17 and a log line.
uint8_t getQIRMError(const secureVexil* object);

// Makes the process ignore SIGINT and hold SIGHUP and SIGTERM off (caught and
// dropped) for the rest of its life, so that an exchange once begun runs to its
// end and cleans up; the programs it starts get HUP and TERM at their defaults.
class CSignalHandler
{
  public:
    bool setupSignalHandlers();
};

// Process-wide state of the library.
extern int32_t GenerationType;
extern uint8_t libDebugOn;
extern std::ofstream LogFile;
extern std::string LogFilePath;
extern std::string updFileName;
extern std::string curInvFileName;
extern std::string updInvFileName;
extern std::string dynDriveName;
extern std::string RecordSep;
extern _OrqIPMICmdIoctlReq IPMIReqBuf;

// Instrumentation IPMI library binding.
extern void* vntipmiLib;
extern uint8_t TUVOAlreadyInstalled;
extern PFN_VNTIPMCommand pfnCommand;
// One record through the command entry, with HUP and TERM held; 0 (not delivered)
// when the entry is not bound.
uint16_t deliverIPMI(_OrqIPMICmdIoctlReq& record);
extern char currentpath[512];
extern uint8_t u8ChangePath;
int InstallIPMI();
int UnInstallIPMI();
void* GetFunctPtr(const char* name);
int FreeIPMILibrary();
int ChangeDrive();
int InstallFiles(const char* command);

// Transport.
uint8_t OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t subCommand, _OrqIPMICmdIoctlReq* record,
                       uint16_t requestLength, uint16_t responseLength);
int rstKestra();
int syncAll(const char* text);

// Helpers.
void logVexilMsg(const char* sourcePath, uint32_t line, const char* message);
void logVexilMsg(const char* sourcePath, uint32_t line, const std::string& message);
uint32_t wex_sleep(uint32_t seconds);
int32_t Ascii2Hex(const char* text);

// Update-instruction file "update.xml": header, one File element per operation, footer.
void AddCfgHdr(std::ostringstream& stream);
bool AddCfgEntry(std::ostringstream& stream, const cfgEntry& entry, bool useSource);
void AddCfgFtr(std::ostringstream& stream);
// Writes the finished instructions as "update.xml" into the drop box mounted at
// `mountPoint` (ending in "/") and gives their hash for the hand-over; false when
// the file could not be written whole.
bool WriteCfgFile(const char* mountPoint, const std::string& text, std::string& hash);

// How far a hand-over of the drop box got: not sent; refused by the controller
// with a completion code, so it stopped at a step it could not do; sent without an
// answer that tells (none, a transport status, pending to the end of the polls),
// so it may have been carried out; done.
enum class HandOverAnswer { notSent, refused, unknown, done };

// Whether the controller answered the secure copy just sent with a refusal (the
// completion code of its last request, or the final status of a pending one).
bool handOverRefused();

// One hand-over of the drop box that row 0 names: attached (`attached` armed for
// the clean-up), its mount point written into `mountPoint` (1024 bytes), filled by
// `fill` with the payload and the File elements, "update.xml" written, detached
// and handed to the controller; `answer` tells how far it got. Throws the failing
// step's code (14 attach, 27 mount point or fill, 23 detach, 24 hand-over); the
// caller cleans up by it.
class QirmAttachedPartition;
void handOverDropBox(secureVexil& object, QirmAttachedPartition& attached, char* mountPoint,
                     const std::function<void(const std::string&, std::ostringstream&)>& fill, HandOverAnswer& answer);

// A partition path less its first component: where it lies below the root of the
// partition or of the drop box ("vex022/159/current/bios.hdr" gives "159/current/bios.hdr").
std::string partitionRelative(const std::string& partitionPath);

// The drop boxes of one run as the controller holds them. A failure path asks it
// what of this run is still on the controller instead of reckoning from the
// failing step's code.
class RunDropBox
{
  public:
    explicit RunDropBox(secureVexil& object) : object_(object) {}
    // CreateDropBox. A creation that failed may still have left a drop box whose
    // bit it could not confirm; stillThere() then finds it.
    [[nodiscard]] bool create(uint32_t size, uint32_t& granted);
    // Asks the controller for the dynamic mask: true when it still holds a drop box
    // of this run, judged by that drop box's own bit, which row 0 then names.
    bool stillThere();

  private:
    secureVexil& object_;
    bool unconfirmed_ = false;
    uint16_t seen_ = 0;
};

// The operations that put the repository back after a failed staging of `queue`,
// whose passes the controller confirmed for the records before `performed` and
// was handed (confirmed or not) for those before `reached` (a file cut in them
// counts): the moves undone, the last first, and what the run may have placed
// where they took files from, or in `current` (the repository's "current" that
// the session's rotation fills, which holds nothing of an earlier update once its
// files are moved or when there were none; empty for none), deleted. None when a
// move lies beyond `performed`, or when nothing is to be undone.
std::vector<cfgEntry> repositoryUndo(const std::vector<cfgEntry>& queue, size_t performed, size_t reached,
                                     const std::string& current);

// The margin added to every drop-box size and kept free in every staging pass.
extern const uint32_t eps;
// Puts one operation's file or directory into the mounted drop box under `root`;
// the command's status, negative when it could not be started.
int doCopy(const std::string& root, const std::string& partitionPath, const std::string& source, exmlMode kind);

// Sub-command 4: asks for partition `number` of one kind (staticPartType or
// dynamicPartType); true with the six-character name the answer gives.
bool askPartitionName(secureVexil& object, uint8_t partitionType, int number, std::string& name);

// The partition number that a path of the older copy form begins with ("22/images/...").
uint16_t GetPartNum(const std::string& path);

// Log and dependency requests: the one-entry request list, its update-instruction
// text, and the bounded copies drop-box paths are built with.
extern std::vector<cfgEntry> TobrinRequest;
int32_t CreateTobrinConfigFile(std::ostringstream& out, const std::vector<cfgEntry>& records);
// The judgement of a dependency answer (its text up to the first NUL): true when
// it reports the dependencies met; else the reply text after the XML declaration.
bool dependenciesMet(const std::string& answer, std::string& replyText);
// Copies at most size - 1 characters and ends the text with a NUL byte.
char* strcpy_s(char* destination, uint32_t size, const char* source);
// Appends at most count characters (not the buffer size) and ends the text with a NUL byte.
char* strcat_s(char* destination, uint32_t count, const char* source);

// Log-entry writer helpers (built into Quorvex only).
struct _xmlNode;
std::string getPkgInfo(const std::string& systemID, std::string& name, std::string& type, std::string& version);
std::string getSysID();
std::optional<std::string> getAttr(struct _xmlNode* node, const char* attributeName);
// The Device elements of a "-f" records file, serialised; empty when it does not parse.
std::string getDeviceRecords(const std::string& xmlText);

// Finding and mounting attached volumes; fixed host paths.
extern std::string RHatPartDir;
extern std::string StatSecVexDev;
extern std::string RHatFdiDir;
extern std::string RedHatRel;
extern std::string SuseRel;
extern std::string ESXRel;
extern std::string MNVRel;
extern std::string HSQRel;
extern std::string NewHSQRel;
std::string executeCmd(const std::string& command);
bool IsDeviceAvailable(const std::string& label, const std::string& device);
std::string getDevicePath(const std::string& label, bool partitionSuffix);
