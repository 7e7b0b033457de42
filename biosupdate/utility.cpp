// Plain helpers of Pravik: file probes, the "-d" debug log, the install
// directory, the ESX 3 refusal, the wildcard directory search, the command
// runner and the loader wrappers.
#include "utility.h"
#include "pravik.h"
#include "safeFile.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

uint8_t gIsDebug = 0;
char gDebugLog[1024] = {0};
char gLogMsg[1000] = {0};

namespace
{

// Longest command line the runners accept, and how many words each argument
// vector holds.
const size_t MAX_COMMAND_LINE = 1023;
const int MAX_WORDS_PLAIN = 12;
const int MAX_WORDS_CAPTURE = 11;
const size_t MAX_PATTERN = 255;

// Splits a copy of the command line at runs of blanks. Returns the word count,
// or -1 when there are none or more than maxWords.
int splitWords(char* line, char** words, int maxWords)
{
    int count = 0;
    char* save = nullptr;
    for (char* w = strtok_r(line, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
        if (count == maxWords)
            return -1;
        words[count++] = w;
    }
    words[count] = nullptr;
    return count == 0 ? -1 : count;
}

// The child's side of a failed start: the reason, a line end, status 1. Both go
// to standard error, so Pravik's standard output carries only the result document.
[[noreturn]] void childStartFailed()
{
    perror("execvp");
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(1);
}

// Waits for the child and turns its end into the runner's result. A child
// killed by a signal has no exit code; it reports 128 plus the signal, as the
// shell does, so that it never reads as success.
int waitChild(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return 3;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return (status >> 8) & 0xff;
}

// Reads the pipe to its end; each read replaces the capture, so the last block
// read is kept. A one-byte capture only drains the pipe.
void readCapture(int fd, char* output, size_t outputSize)
{
    char scratch[512];
    size_t block = outputSize - 1;
    for (;;) {
        ssize_t n = block > 0 ? read(fd, output, block) : read(fd, scratch, sizeof(scratch));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (block > 0)
            output[n] = '\0';
    }
}

// Runs the command line, split at blanks into at most maxWords words, in the
// directory and waits for it. With an output buffer the child's standard output
// and error go through a pipe into it, each read replacing the last. 3 when
// nothing could be started, else the command's exit code.
int runCommand(const char* directory, const char* commandLine, int maxWords, char* output, int outputSize)
{
    if (directory == nullptr || commandLine == nullptr || strlen(commandLine) > MAX_COMMAND_LINE)
        return 3;
    char line[MAX_COMMAND_LINE + 1];
    strcpy(line, commandLine);
    char* words[MAX_WORDS_PLAIN + 1];
    if (splitWords(line, words, maxWords) < 0)
        return 3;

    char previous[1024];
    if (getcwd(previous, sizeof(previous)) == nullptr || chdir(directory) != 0)
        return 3;

    const bool capture = output != nullptr;
    int fds[2] = {-1, -1};
    if (capture) {
        if (pipe(fds) != 0) {
            if (chdir(previous) != 0)
                perror("chdir");
            return 3;
        }
        output[0] = '\0';
    }

    int result = 3;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (capture) {
            close(fds[0]);
            if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0)
                _exit(1);
            close(fds[1]);
        }
        execvp(words[0], words);
        childStartFailed();
    }
    if (capture) {
        close(fds[1]);
        if (pid > 0)
            readCapture(fds[0], output, static_cast<size_t>(outputSize));
        close(fds[0]);
    }
    if (pid > 0)
        result = waitChild(pid);
    if (chdir(previous) != 0)
        perror("chdir");
    return result;
}

// open(2) flags of an fopen mode for a file that is only written: a "+" adds
// nothing, so a FIFO never counts as its own reader. -1 for a mode that is not one.
int openFlagsOf(const char* mode)
{
    switch (mode[0]) {
    case 'w':
        return O_WRONLY | O_CREAT | O_TRUNC;
    case 'a':
        return O_WRONLY | O_CREAT | O_APPEND;
    case 'r':
        return strchr(mode, '+') != nullptr ? O_WRONLY : O_RDONLY;
    default:
        return -1;
    }
}

bool equalNoCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool matchPattern(const char* pattern, const char* name)
{
    const char* star = strchr(pattern, '*');
    size_t nameLen = strlen(name);
    if (star == nullptr)
        return strlen(pattern) == nameLen && equalNoCase(pattern, name, nameLen);
    if (strchr(star + 1, '*') != nullptr)
        return false;
    auto head = static_cast<size_t>(star - pattern);
    size_t tail = strlen(star + 1);
    if (nameLen < head + tail)
        return false;
    return equalNoCase(pattern, name, head) && equalNoCase(star + 1, name + nameLen - tail, tail);
}

} // namespace

int openForWriting(const char* path, int flags)
{
    return safefile::openForWriting(path, flags, 0666, safefile::LastLink::UnderTheRule);
}

bool writeResultFile(const char* path, const char* text)
{
    safefile::Place place;
    const int fd =
        safefile::openForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, safefile::LastLink::UnderTheRule, &place);
    if (fd < 0)
        return false;
    bool written = safefile::writeAll(fd, text, strlen(text));
    struct stat opened;
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (!written && regular) {
        const int cut = ftruncate(fd, 0);
        (void)cut;
    }
    if (close(fd) != 0)
        written = false;
    // A cut document is no result. Only the regular file opened (and so emptied
    // or created) here goes; a link to it, a device, the run's own descriptor
    // stays.
    if (!written)
        safefile::removeIfStill(place);
    return written;
}

bool isWritable(const char* path)
{
    const int fd = openForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool isFilePresent(const char* path)
{
    // Only a regular file is present: a FIFO, a device or a directory at the name is none.
    const int fd = safefile::openForReading(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int WriteToFile(const char* text, const char* path, const char* mode)
{
    const int flags = openFlagsOf(mode);
    const int fd = flags < 0 ? -1 : openForWriting(path, flags);
    if (fd < 0)
        return 100;
    int result = safefile::writeAll(fd, text, strlen(text)) ? 0 : -1;
    if (close(fd) != 0)
        result = -1;
    return result;
}

void DebugLogNew(const char* message)
{
    if (gIsDebug == 0)
        return;
    char line[5000];
    time_t now = time(nullptr);
    struct tm local;
    size_t used = 0;
    if (localtime_r(&now, &local) != nullptr)
        used = strftime(line, sizeof(line), " %D -- %r :: ", &local);
    line[used] = '\0';
    // A message too long for the line is cut, but the line end stays.
    snprintf(line + used, sizeof(line) - used - 1, "%s", message);
    strcat(line, "\n");
    WriteToFile(line, gDebugLog, "a+");
}

void DebugLogf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(gLogMsg, sizeof(gLogMsg), format, args);
    va_end(args);
    DebugLogNew(gLogMsg);
}

void debugPrint(const char* format, ...)
{
    if (!bIsDebug)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void SetDebuglogging(const char* fileName, uint8_t on)
{
    gIsDebug = on;
    memset(gDebugLog, 0, sizeof(gDebugLog));
    snprintf(gDebugLog, sizeof(gDebugLog), "%s", fileName);
}

char* getInstallDirPath(const char* programPath)
{
    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd) - 1) == nullptr)
        cwd[0] = '\0';
    strcat(cwd, "/");

    std::string full;
    if (programPath[0] == '.' || strchr(programPath, '/') == nullptr)
        full = std::string(cwd) + programPath;
    else
        full = programPath;

    // Cut before the "/" that precedes the last non-empty piece.
    size_t end = full.find_last_not_of('/');
    if (end == std::string::npos)
        return strdup("");
    size_t slash = full.rfind('/', end);
    if (slash == std::string::npos)
        return strdup("");
    return strdup(full.substr(0, slash).c_str());
}

int getCurrentWorkingDir(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0 || getcwd(buffer, static_cast<size_t>(size)) == nullptr)
        return 28;
    return 0;
}

int GetOSVersion(const char* releaseFile)
{
    if (setuid(0) != 0)
        return 0;
    DebugLogNew("Read the OS version string from file ");
    // A release file that is not a regular file holds no version.
    FILE* f = safefile::fopenForReading(releaseFile);
    if (f == nullptr)
        return 0;
    char line[1024] = {0};
    int result = 0;
    if (fgets(line, sizeof(line), f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        DebugLogNew(line);
        if (strstr(line, "VMware ESX Server 3") != nullptr)
            result = 1;
    }
    fclose(f);
    return result;
}

int CheckOSSupport()
{
    DebugLogNew("Get OS Version using /etc/vmware-release");
    int result = GetOSVersion("/etc/vmware-release") == 1 ? 42 : 0;
    DebugLogNew("OS check completed");
    return result;
}

char* getOSMajorMinorAsString(char* buffer)
{
    struct utsname names;
    if (uname(&names) != 0) {
        buffer[0] = '\0';
        return buffer;
    }
    std::string machine = names.machine;
    size_t first = machine.find('.');
    size_t second = first == std::string::npos ? std::string::npos : machine.find('.', first + 1);
    std::string before = machine.substr(0, second);
    int minor = second == std::string::npos ? 0 : atoi(machine.c_str() + second + 1);
    // The caller's buffer holds a short version text.
    snprintf(buffer, 32, "%0.1f.%d", strtod(before.c_str(), nullptr), minor);
    return buffer;
}

DIR* _findfirst(const char* path, FindRecord* record)
{
    if (path == nullptr || record == nullptr)
        return nullptr;
    std::string dir = ".";
    const char* pattern = path;
    const char* slash = strrchr(path, '/');
    if (slash != nullptr) {
        dir.assign(path, static_cast<size_t>(slash - path) + 1);
        pattern = slash + 1;
    }
    if (strlen(pattern) > MAX_PATTERN)
        return nullptr;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr)
        return nullptr;
    if (searchDir(pattern, stream, record) != 0) {
        closedir(stream);
        return nullptr;
    }
    return stream;
}

int findnext(DIR* handle, FindRecord* record)
{
    if (handle == nullptr || record == nullptr)
        return -1;
    return searchDir(nullptr, handle, record) == 0 ? 0 : -1;
}

void findclose(DIR* handle)
{
    if (handle != nullptr)
        closedir(handle);
}

int searchDir(const char* pattern, DIR* stream, FindRecord* record)
{
    if (pattern != nullptr)
        snprintf(record->pattern, sizeof(record->pattern), "%s", pattern);
    for (struct dirent* entry = readdir(stream); entry != nullptr; entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (matchPattern(record->pattern, entry->d_name)) {
            snprintf(record->name, sizeof(record->name), "%s", entry->d_name);
            return 0;
        }
    }
    return -1;
}

int ExecCmd(const char* directory, const char* commandLine, uint16_t unused)
{
    (void)unused;
    return runCommand(directory, commandLine, MAX_WORDS_PLAIN, nullptr, 0);
}

int Exec_Cmd(const char* directory, const char* commandLine, uint16_t unused, char* output, int outputSize)
{
    if (output == nullptr)
        return ExecCmd(directory, commandLine, unused);
    if (outputSize <= 0)
        return 3;
    return runCommand(directory, commandLine, MAX_WORDS_CAPTURE, output, outputSize);
}

void* LoadLibrary(const char* name)
{
    return dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
}

int FreeLibrary(void* handle)
{
    if (handle == nullptr)
        return -1;
    return dlclose(handle);
}

void* GetProcAddress(void* handle, const char* name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}
