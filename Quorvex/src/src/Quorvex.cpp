// Quorvex's entry point: the run log, the mode from the first argument, that
// mode's argument and file checks, one storage-access object, the exit status.
#include "Quorvex.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "ListFile.h"
#include "safeFile.h"
#include "secureVexil.h"

// Runs one job against the controller per process and turns the outcome into the exit status. main
// opens the run log and picks a mode from the first argument; an argument that names no mode is
// the list file of the rollback mode. A mode checks the arguments and files it takes, then gets a
// secureVexil from createObject, which hands over either a ready object or null with a status.
// From there the mode owns the object and deletes it on each way out. The object's error code has
// to be read before that delete.
extern char** environ;

// Two dashes and the terminator fill the three bytes. main points at this text when there is no
// argument, so its strcmp calls get a string; it equals neither mode name.
char NOARG[3] = "--";

namespace
{

const char* const DOS2UNIX = "/usr/bin/dos2unix";

std::ofstream& runLog()
{
    return DebugLog::getInstance()->Log();
}

// A failure whose code the library did not record would read as success.
int failureStatus(uint8_t code)
{
    return code != QIRM_OK_CODE ? code : QIRM_INTERROR;
}

// What createObject varies by mode. The rollback flag decides more than wording: it demands full
// Vexil support, makes its absence an error and adds the numeric code to two of the messages.
struct ModeTexts {
    const char* allocationFailed;
    bool rollback;
    const char* creationFailed;
    const char* notPresent;
    const char* disabled;
    const char* initFailed;
};

const ModeTexts depCheckTexts = {"QIRM creation failed without QIRM error.  qirm_obj == null",
                                 false,
                                 "QIRM creation failed",
                                 "depcheck: vexil is not present",
                                 "Vexil Disabled. Bypasssing --depCheck--",
                                 "QIRM init failed"};
const ModeTexts writeTobrinTexts = {"QIRM creation failed without QIRM error.  qirm_obj == null",
                                    false,
                                    "QIRM creation failed",
                                    "writeTobrin: vexil is not present",
                                    "Vexil Disabled. Bypasssing --WriteTobrin--",
                                    "QIRM init failed"};
const ModeTexts rollbackTexts = {"main:QIRM creation failed without QIRM error.  qirm_obj == null",
                                 true,
                                 "main:QIRM creation failed rc:",
                                 "main:System does not support system rollback",
                                 "Vexil Disabled. Bypasssing --rollback update--",
                                 "main:QIRM init failed rc:"};

// Creates and initialises the object. True with the object ready; false with
// the run's exit status and no object left.
bool createObject(const ModeTexts& texts, secureVexil*& object, int& status)
{
    object = new (std::nothrow) secureVexil();
    if (object == nullptr) {
        runLog() << texts.allocationFailed << std::endl;
        status = QUORVEX_NOOBJECT;
        return false;
    }
    // A constructor cannot return a result, so initDone tells whether it succeeded. The code is
    // copied out first, since it cannot be asked for after the delete.
    if (!object->initDone) {
        uint8_t code = getQIRMError(object);
        if (texts.rollback) {
            runLog() << texts.creationFailed << static_cast<int>(code) << std::endl;
        } else {
            runLog() << texts.creationFailed << std::endl;
        }
        delete object;
        object = nullptr;
        status = failureStatus(code);
        return false;
    }
    evexilSupport kind = object->IsVexilPresent();
    // Rollback accepts nothing but full support. The other two modes refuse only a complete
    // absence and then end with status 0, so a server without Vexil does not fail them; rollback
    // ends with 242.
    if (texts.rollback ? kind != fullVexilPresent : kind == noVexilPresent) {
        runLog() << texts.notPresent << std::endl;
        delete object;
        object = nullptr;
        status = texts.rollback ? QUORVEX_NOROLLBACK : QUORVEX_OK;
        return false;
    }
    if (!object->secureVexilInit()) {
        uint8_t code = getQIRMError(object);
        // A disabled Vexil is a skipped run, not a failed one: all three modes end with 0 here.
        // Another code goes through failureStatus.
        if (code == QIRM_VEXIL_DISABLED) {
            runLog() << texts.disabled << std::endl;
            status = QUORVEX_OK;
        } else {
            if (texts.rollback) {
                runLog() << texts.initFailed << static_cast<int>(code) << std::endl;
            } else {
                runLog() << texts.initFailed << std::endl;
            }
            status = failureStatus(code);
        }
        delete object;
        object = nullptr;
        return false;
    }
    return true;
}

int depCheckMode()
{
    runLog() << "--depCheck--" << std::endl;
    std::stringstream reply;
    secureVexil* object = nullptr;
    int status = QUORVEX_OK;
    if (!createObject(depCheckTexts, object, status)) {
        return status;
    }
    bool met = object->doDepCheck(reply, modeTobrinQueryDependency);
    runLog() << reply.str();
    if (!met) {
        // The reply separates two failures. An empty one means the check gave no answer, 248; text
        // in it means that at least one dependency was not met, 249. Pravik's dependencyFailure
        // turns these into messages 40 and 39.
        if (reply.str().empty()) {
            status = QUORVEX_DEPCHECKFAILED;
            runLog() << "doDepCheck function failed " << status << std::endl;
        } else {
            status = QUORVEX_DEPENDENCIESFAILED;
            runLog() << "One or more dependencies failed " << status << std::endl;
        }
    }
    delete object;
    return status;
}

int writeTobrinMode(int argc, char* argv[])
{
    runLog() << "--WriteTobrin--" << std::endl;
    if (argc < 3) {
        runLog() << "invalid # of  arguments entered for WriteTobrin" << std::endl;
        return QUORVEX_WRITETOBRINFAILED;
    }
    bool UseFile = false;
    std::string XMLContents;
    // The records file counts only in the exact form of five arguments, program name included,
    // with -f as the fourth. Pravik's call has three, and an empty string then goes to
    // UpdateTobrin.
    if (argc == 5 && strcmp(argv[3], "-f") == 0) {
        UseFile = readRecordsFile(argv[4], XMLContents);
    }
    secureVexil* object = nullptr;
    int status = QUORVEX_OK;
    if (!createObject(writeTobrinTexts, object, status)) {
        return status;
    }
    bool written = object->UpdateTobrin(argv[2], modeTobrinUpdateRecords, UseFile ? XMLContents : std::string());
    if (!written) {
        runLog() << "Quorvex: WriteTobrin call failed" << QUORVEX_WRITETOBRINFAILED << std::endl;
        delete object;
        return QUORVEX_WRITETOBRINFAILED;
    }
    delete object;
    return QUORVEX_OK;
}

// Converts the list's line ends in place; the result is not looked at. The
// list's name is one argument, and never one the converter could take for an option.
void convertLineEnds(const std::string& lstFile)
{
    // A list called -x.lst is passed as ./-x.lst, the same file without the leading dash. For an
    // empty name, index 0 of the string reads as the terminator.
    std::string name = lstFile[0] == '-' ? "./" + lstFile : lstFile;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dos2unix"), const_cast<char*>(name.c_str()), nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, "dos2unix", &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        // The wait keeps rollbackMode from reading the list while it is still being rewritten, and
        // it reaps the child.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

int rollbackMode(const std::string& lstFile)
{
    runLog() << "..Rollback Mode.." << std::endl;
    runLog() << "main:filename = " << lstFile << std::endl;
    struct stat st;
    int rc = stat(lstFile.c_str(), &st);
    if (rc != 0) {
        runLog() << "main:The lst file, " << lstFile << ", does not exist rc=" << rc << std::endl;
        return QUORVEX_NOLSTFILE;
    }
    // Without the converter the list is read as it stands, and a line ending in CR LF keeps its
    // CR, so the path looked up would be a different name.
    if (stat(DOS2UNIX, &st) == 0) {
        convertLineEnds(lstFile);
    }
    runLog() << "main:Attempting to update the rollback repository" << std::endl;

    secureVexil* object = nullptr;
    int status = QUORVEX_OK;
    if (!createObject(rollbackTexts, object, status)) {
        return status;
    }
    if (!object->StartCopyFile()) {
        uint8_t code = getQIRMError(object);
        runLog() << "main:StartCopyFile failed rc:" << static_cast<int>(code) << std::endl;
        delete object;
        return failureStatus(code);
    }

    // The list is read whole before anything is queued: a list that cannot be
    // read to its end, or is not a regular file, stages nothing.
    int fd = safefile::openForReading(lstFile.c_str());
    if (fd < 0) {
        delete object;
        return QUORVEX_LSTOPENFAIL;
    }
    runLog() << "main:main:file is open" << std::endl;
    std::vector<std::string> paths;
    bool whole = readListedPaths(fd, paths);
    close(fd);
    if (!whole) {
        runLog() << "main:The lst file, " << lstFile << ", could not be read" << std::endl;
        delete object;
        return QUORVEX_LSTOPENFAIL;
    }
    int32_t AddFileCount = 0;
    for (const std::string& line : paths) {
        runLog() << "main:currentline:" << line << std::endl;
        // One missing file ends the whole run with 244. Earlier paths may already be queued by
        // then, but CompleteCopyFile is not reached.
        if (stat(line.c_str(), &st) != 0) {
            runLog() << "main:File does notexist" << std::endl;
            delete object;
            return QUORVEX_LISTEDFILEMISSING;
        }
        runLog() << "main:File exists: Calling addNFile()" << std::endl;
        runLog() << "main:AddNFile adding:" << line << std::endl;
        bool added = false;
        // Preset for the case that AddNFile throws: getQIRMError is then skipped, and the status
        // still has to be a failure.
        uint8_t code = QIRM_INTERROR;
        try {
            added = object->AddNFile(line);
            code = getQIRMError(object);
        } catch (...) {
            // Queueing passes foreign exceptions on; the run still ends cleanly.
            added = false;
        }
        if (!added) {
            runLog() << "main::AddNFile failed rc:" << static_cast<int>(code) << std::endl;
            delete object;
            return failureStatus(code);
        }
        ++AddFileCount;
    }
    runLog() << "main:That's all the files" << std::endl;
    runLog() << "main:Number of image files to copied:" << AddFileCount << std::endl;
    // A list of empty lines alone gets here with a count of 0. The result of EndCopyFile is not
    // looked at, because the status is 247 either way.
    if (AddFileCount < 1) {
        object->EndCopyFile();
        delete object;
        return QUORVEX_NOFILESLISTED;
    }
    if (!object->CompleteCopyFile()) {
        uint8_t code = getQIRMError(object);
        runLog() << "main:CompleteCopyFile failed rc:" << static_cast<int>(code) << std::endl;
        delete object;
        return failureStatus(code);
    }
    if (!object->EndCopyFile()) {
        uint8_t code = getQIRMError(object);
        delete object;
        runLog() << "main:EndCopyFile failed rc:" << static_cast<int>(code) << std::endl;
        return failureStatus(code);
    }
    delete object;
    runLog() << "main:Quorvix no errors" << std::endl;
    return QUORVEX_OK;
}

} // namespace

int main(int argc, char* argv[])
{
    DebugLog* log = DebugLog::getInstance();
    log->enable("Quorvex.log");
    log->LogTime();
    log->Log() << "Quorvex main:argc = " << argc << std::endl;
    log->Log() << "argc = " << argc << std::endl;
    const char* first = argc > 1 ? argv[1] : nullptr;
    if (argc < 2) {
        log->Log() << "no arguments entered " << std::endl;
        first = NOARG;
    }
    if (strcmp(first, "--depCheck--") == 0) {
        return depCheckMode();
    }
    if (strcmp(first, "--WriteTobrin--") == 0) {
        return writeTobrinMode(argc, argv);
    }
    // An argument that is no mode name is taken as the list's path; with no argument the list is
    // Quorvex.lst in the current directory.
    return rollbackMode(argc > 1 ? argv[1] : "Quorvex.lst");
}
