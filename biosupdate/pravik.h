// Pravik: BIOS inventory and update program. Process-wide settings and the
// plain functions of its modules.
#pragma once

#include <cstdint>
#include <dirent.h>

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
int ExecCmd(const char* directory, const char* commandLine, uint16_t unused);
int Exec_Cmd(const char* directory, const char* commandLine, uint16_t unused, char* output, int outputSize);
void* LoadLibrary(const char* name);
int FreeLibrary(void* handle);
void* GetProcAddress(void* handle, const char* name);
