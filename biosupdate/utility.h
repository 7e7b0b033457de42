// Plain helpers of Pravik: file probes, the "-d" debug log, the install
// directory, the ESX 3 refusal, the wildcard directory search, the command
// runner and the loader wrappers.
#pragma once

#include "shellText.h"
#include <cstdint>
#include <dirent.h>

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
// Prints on standard output in debug mode ("-d"): the image and revision checks' printouts.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The low bits of an address, as the debug printouts show it.
inline unsigned addressBits(const void* address)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}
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
using shelltext::isOneWord;
int ExecCmd(const char* directory, const char* commandLine, uint16_t unused);
int Exec_Cmd(const char* directory, const char* commandLine, uint16_t unused, char* output, int outputSize);
void* LoadLibrary(const char* name);
int FreeLibrary(void* handle);
void* GetProcAddress(void* handle, const char* name);
