// Plain helpers of Pravik: file probes, the "-d" debug log, the install
// directory, the ESX 3 refusal, the wildcard directory search, the command
// runner and the loader wrappers.
#pragma once

#include "safeFile.h"
#include "shellText.h"
#include <cstdint>
#include <dirent.h>
#include <sys/types.h>

extern uint8_t gIsDebug;
extern char gDebugLog[1024];
extern char gLogMsg[1000];

struct FindRecord {
    char name[1024];
    char pattern[1024];
};

// Files that Pravik writes as root at a name from its command line (the result
// file, the debug log) are opened without waiting on a FIFO, and every symbolic
// link on the way, the last component's too, is followed only where the kernel's
// protected-symlinks rule would follow it.
using safefile::linkMayBeFollowed;
// open(2) of the name under that rule; -1 with errno when refused or not opened.
int openForWriting(const char* path, int flags);
// Writes the text as the whole file. On a failed write the file is removed when
// the name is the regular file opened here, else a regular file is left empty.
bool writeResultFile(const char* path, const char* text);
// true when the path could be opened for writing: created when missing, emptied when present.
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
