// Pravik: BIOS inventory and update program. Process-wide settings and the
// plain functions of its modules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>

// ---- pravik: entry point, flows, result documents -------------------------

struct ParseRecord {
    int32_t help = 0;
    int32_t inventory = 0;
    int32_t update = 0;
    int32_t verify = 0;
    int32_t restoreKey = 0;
};

extern uint8_t bInvWriteFile;
extern char gInvFileName[1024];
extern uint8_t bExeWriteFile;
extern char gExeFileName[1024];
extern uint8_t bIsDebug;

extern int32_t Tarn;
extern char buffer_Err_String[1024];

#define PRAVIK_VERSION "2.1.0.4"

int ProcessCommandLine(int argc, char* argv[], ParseRecord* record);
int Verify(const char* programPath, ParseRecord* record);
int Inventory(const char* programPath);
int Execute(const char* programPath);
int updateRollbackRepository(const char* imageName, const char* programPath, uint8_t mode);
void setBIOSUpdateSuccess();
int DependencyCheck(const char* installDir);

// Result documents: kind 1 inventory, 2 update.
const int XML_INVENTORY = 1;
const int XML_EXECUTION = 2;
const int XML_BUFFER_SIZE = 2000;
int BuildXML(char* buffer, int code, int kind);
int populateFileWriteErrorXML(char* buffer, int kind);
int WriteXML(char* document, int result, int kind);

// ---- tuvoda: instrumentation driver life cycle, restore script ------------

extern uint8_t bUsingTUVO63;
extern uint8_t bUsingTUVO50;
extern uint8_t bIsTUVOAlreadyInstalled;
extern uint8_t bFreshInstall;
extern uint8_t bTUVOServiceStarted;
extern uint8_t bUpdateSuccess;
extern uint8_t bBIOSVerify;
extern uint8_t bUnloadTUVOAfterReboot;
extern void* hLib;
extern char gpkgVersion[256];

int InitializeTUVODA(const char* installDir, int kind);
int UninitializeTUVODA(const char* installDir, int kind);
bool isTUVOInstalled();
int InstallTUVO(const char* installDir);
int UninstallTUVO(const char* installDir);
int TUVO_Service_Start();
void TUVO_Service_Stop();
int GetTUVOVersion();
void* LoadTUVO();
int UnloadTUVOAfterReboot(const char* installDir);
// The text as one shell word: unchanged when it is only letters, digits, ".", "_"
// and "-", else single-quoted.
std::string quoteShellWord(const char* text);

// ---- tuvosup: BIOS-access adapter and image header -------------------------

void* getProcAddrFN(const char* name);
int GetBIOSVersion(char* buffer);
int getBIOSVersion40(char* buffer);
int getBIOSVersion50(char* buffer);
int UpdateBIOS(const char* imagePath);
int updateBIOS40(const char* imagePath);
int updateBIOS50(const char* imagePath);
int CancelBIOSUpdate();
int cancelBIOSUpdate40();
int cancelBIOSUpdate50();
int getTUVOVersion40(char* buffer);
int getTUVOVersion50(char* buffer);

int ValidateBIOSHDR(const char* imagePath, char* version);
int ChipSetCheck(const char* imagePath);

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

// The first 20 bytes of the server's SMBIOS structure of type 0xD0.
struct zelkRevisionRecord {
    uint8_t head[6];
    uint8_t sysId; // 0xFE: the extended ID holds it
    uint8_t hwRevision;
    uint16_t sysIdExt;
    uint8_t tail[10];
};
static_assert(sizeof(zelkRevisionRecord) == 20, "revision record is 20 bytes");

int zelk_read_bios_header(FILE* file, zelkBiosHeader* header);
int zelk_get_new_bios(FILE* file, zelkBiosHeader* header);
int revisionID40(zelkRevisionRecord* record);
int revisionID50(zelkRevisionRecord* record);
int zelk_check_sys_ids(const zelkRevisionRecord* record, const uint16_t* sysIds);

// ---- watchdog ---------------------------------------------------------------

int DisableWatchDogTimer();
void StopDataEngineService();
int LoadIPMILibrary();
int IPMIDisableWatchDogTimer();

// ---- utility ----------------------------------------------------------------

extern uint8_t gIsDebug;
extern char gDebugLog[1024];
extern char gLogMsg[1000];

struct FindRecord {
    char name[1024];
    char pattern[1024];
};

bool isWritable(const char* path);
bool isFilePresent(const char* path);
int WriteToFile(const char* text, const char* path, const char* mode);
void DebugLogNew(const char* message);
// Composes the message in gLogMsg, then writes it as one debug line.
void DebugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetDebuglogging(const char* fileName, uint8_t on);
char* getInstallDirPath(const char* programPath);
int getCurrentWorkingDir(char* buffer, int size);
int GetOSVersion(const char* releaseFile);
int CheckOSSupport();
char* getOSMajorMinorAsString(char* buffer);
DIR* _findfirst(const char* path, FindRecord* record);
int findnext(DIR* handle, FindRecord* record);
void findclose(DIR* handle);
int searchDir(const char* pattern, DIR* stream, FindRecord* record);
// The runners split command lines at blanks: a path holding one cannot be a
// single word of a command line, and would start some other program.
bool isOneWord(const char* path);
int ExecCmd(const char* directory, const char* commandLine, uint16_t unused);
int Exec_Cmd(const char* directory, const char* commandLine, uint16_t unused, char* output, int outputSize);
void* LoadLibrary(const char* name);
int FreeLibrary(void* handle);
void* GetProcAddress(void* handle, const char* name);
