// The instrumentation driver's life cycle around a flow (install, service,
// generation probe, load, uninstall) and the after-reboot restore script.
#pragma once

#include "shellText.h"
#include <cstdint>
#include <string>

// The API generation: 63 is 1/0, 50 is 0/1, 40 is 0/0.
extern uint8_t bUsingTUVO63;
extern uint8_t bUsingTUVO50;
extern uint8_t bIsTUVOAlreadyInstalled;
extern uint8_t bFreshInstall;
extern uint8_t bTUVOServiceStarted;
extern uint8_t bUpdateSuccess;
extern uint8_t bBIOSVerify;
extern uint8_t bUnloadTUVOAfterReboot;
// The loaded BIOS-access library.
extern void* hLib;
// The version of the last validated image, for the restore script.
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
using shelltext::quoteShellWord;
