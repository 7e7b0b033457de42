// Pravik's entry point, command line, flows and result documents: the settings
// the parser leaves behind and the operations of pravik.cpp.
#pragma once

#include <cstdint>
#include <string>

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
// Steps 5 to 12 of the update: image, header, BIOS version, generation, dependency
// check, flash and success document; returns the result the document carries.
int updateSteps(const char* installDir, const char* programPath, char* doc);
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
