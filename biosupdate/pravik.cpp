// Pravik's command line, its flows and the result documents they deliver.
#include "pravik.h"
#include "biosheader.h"
#include "qirm_error.h"
#include "qirmlwrapp.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "tuvoda.h"
#include "tuvosup.h"
#include "utility.h"
#include "watchdog.h"
#include "xmlText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Handles one inventory, update or verify request and delivers the outcome of the first two as an
// XML document and an exit status. ProcessCommandLine fills the caller's record and the globals
// that later steps read. Inventory and Execute check the result file and the system, start the
// driver, and pass one zeroed document buffer through their steps. On failure BuildXML fills it
// and gives back the message id, which becomes the result; 0 means success. WriteXML comes last,
// after the driver is released, so a failed release can still change the update's document.
uint8_t bInvWriteFile = 0;
char gInvFileName[1024] = {0};
// Set together with the name below by takeResultFile. WriteXML looks at the flag, not at the name,
// to decide whether there is a file.
uint8_t bExeWriteFile = 0;
char gExeFileName[1024] = {0};
// Turned on by -d; zelk_get_new_bios prints the image header when it is set.
uint8_t bIsDebug = 0;

// The result of CheckTarn, kept for finishUpdate. It stays -1 when a run fails before that call;
// finishUpdate then sees a non-zero result and leaves the watchdog alone.
int32_t Tarn = -1;
char buffer_Err_String[1024] = {0};

namespace
{

const char* const BUILD_DATE = __DATE__;

// Names are kept in 1024-byte buffers; longer ones are refused, never cut.
const size_t MAX_NAME = 1023;

// Document pieces.
const char* const XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char* const INVENTORY_OPEN = "<ZALInventory lang=\"en\">";
const char* const INVENTORY_CLOSE = "</ZALInventory>";
const char* const EXECUTION_OPEN = "<ZALExecution lang=\"en\">";
const char* const EXECUTION_CLOSE = "</ZALExecution>";
const char* const DEVICE_OPEN = "<Device componentID= \"159\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\">";
const char* const APPLICATION_OPEN_FMT = "<Application componentType= \"BIOS\" version=\"%s\" display = \"BIOS\" >";
const char* const PACKAGE_FMT = "<Package version=\"%s\"/>";
const char* const STATUS_FMT = "<SPStatus result=\"%s\">";
const char* const MESSAGE_FMT = "<Message id=\"%d\">%s</Message>";
const char* const REBOOT_REQUIRED = "<RebootRequired>0</RebootRequired>";

struct Message {
    int id;
    const char* text;
};

// Looked up by id, not by position: 18, 19 and 34 to 36 have no entry. The texts go into the
// document unescaped, so a new one must not hold an ampersand or a less-than sign. Ids from 4 up
// double as the result codes that other steps return.
const Message MESSAGES[] = {
    {0, "The BIOS image file is successfully loaded. To apply the BIOS update successfuly, the TARVIK data manager "
        "service is stopped. Reboot your system to complete the update. Do not shutdown, cold reboot, power cycle, "
        "or switch off your system before the BIOS update is complete.  Restart your system for the update to take "
        "effect since the update will be incomplete until you reboot the system."},
    {1, "Unable to write the XML Output to the specified location."},
    {2, "Inventory failed."},
    {3, "Update failed."},
    {4, "Unable to install the Zelk Instrumentation Driver (TUVO)."},
    {5, "Failed uninstalling the Zelk Instrumentation Driver (TUVO)."},
    {6, "The TUVO version was not found."},
    {7, "BIOS updates via Krvs are not supported on this system."},
    {8, "Enough contiguous physical memory is not available to perform the BIOS update running under this Operating "
        "System. Reboot and try again."},
    {9, "The BIOS update could not be cancelled."},
    {10, "The BIOS file size is less than the minimum required length."},
    {11, "BIOS HDR file is corrupted"},
    {12, "The BIOS HDR file is missing."},
    {13, "An error has occurred. The Zelk Instrumentation Driver (TUVO) could not be loaded."},
    {14, "The program could not collect the BIOS version"},
    {15, "Unable to load the Zelk Instrumentation Driver (TUVO)."},
    {16, "Could not set registry values used during uninstall after reboot."},
    {17, "Could not delete registry key used during uninstall after reboot."},
    {20, "Could not set the registry key SYSTEMBKP_STRING."},
    {21, "Could not set the registry key TUVO_UNISTALL_PENDING."},
    {22, "Could not set the registry key SYSTEM_STRING."},
    {23, "Could not set the registry key SP_DLL_PATH."},
    {24, "Could not set the registry key BIOS_UPDATE_PENDING."},
    {25, "A Dependency Error has occurred. The Instrumentation Driver installation script is missing."},
    {26, "A Dependency Error has occurred. The Instrumentation Driver RPM is missing."},
    {27, "Update completed successfully but can not perform the BIOS verification after reboot."},
    {28, "The current working directory could not be retrieved."},
    {29, "Unable to create the backup directory for post verification of BIOS Update after reboot."},
    {30, "Unable files to perform post verification of BIOS update after reboot."},
    {31, "Unable to create the backup script for Uninstallation after reboot."},
    {32, "The Linux kernel source is not available."},
    {33, "The kernel is not supported."},
    {37, "The BIOS Verify Service is still running from a previous update."},
    {38, "Unable to copy PRAVIK.EXE for BIOS update verification after reboot."},
    {39, "One or more dependencies failed"},
    {40, "doDepCheck failed"},
    {41, "Please stop the USB arbitration service and run the KRV. \n     To stop the USB arbitration service:\n"
         "        1. Use the 'chkconfig usbarbitrator off' command to prevent the USB arbitration service from "
         "starting during boot.\n        2. After you stop the usbarbitrator, reboot the server to allow the KRV to "
         "run. "},
    {42, "This operating system is not supported."},
    {43, "Unable to get the System Generation."},
    {44, "BIOS Update using MARREL Staged Procedure Failed."},
    {45, "BIOS Update cannot continue because MARREL is disabled or in Recovery Mode."},
};

const char* messageText(int id)
{
    for (const Message& m : MESSAGES) {
        if (m.id == id)
            return m.text;
    }
    return nullptr;
}

// Appends formatted text to a document buffer of XML_BUFFER_SIZE bytes; what
// does not fit is cut, the buffer stays terminated.
void appendf(char* doc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(char* doc, const char* fmt, ...)
{
    // The end of the present text is found by strlen, so the buffer must be zeroed before the
    // first call. With room for the terminator alone, nothing is added.
    size_t used = strlen(doc);
    if (used + 1 >= static_cast<size_t>(XML_BUFFER_SIZE))
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(doc + used, static_cast<size_t>(XML_BUFFER_SIZE) - used, fmt, args);
    va_end(args);
}

void printUsage()
{
    printf("PRAVIK Version: %s\tDate: %s\n\n", PRAVIK_VERSION, BUILD_DATE);
    printf("Usage: \n\t %s \t\t\t- Help. Displays the list of options.\n\t %s <XML-filename> * \t- gets the BIOS "
           "inventory.\n\t %s <XML-filename> * \t- updates the BIOS Image.\n\n\t    * optional argument.\n",
           "-h", "-i", "-u");
}

// Takes the result-file name after "-i" or "-u" when one follows. Returns
// false when the name is too long for its buffer.
bool takeResultFile(int argc, char* argv[], int& i, uint8_t& flag, char* name, const char* option)
{
    // The name is optional. A following word that starts with a dash is the next option, so -i -d
    // log leaves the flag at 0 and the document goes to standard output alone.
    if (i + 1 >= argc || argv[i + 1][0] == '-')
        return true;
    if (strlen(argv[i + 1]) > MAX_NAME) {
        printf("ERROR : The file name after %s must be shorter than 1024 characters.\n", option);
        return false;
    }
    // Moving the caller's index makes its loop step over the name, which would otherwise count as
    // an unrecognised option.
    ++i;
    flag = 1;
    memset(name, 0, 1024);
    strcpy(name, argv[i]);
    return true;
}

// Prints the result-file document and returns its id, for a result file
// found unwritable before the flow starts.
int refuseResultFile(int kind)
{
    char doc[XML_BUFFER_SIZE] = {0};
    int result = populateFileWriteErrorXML(doc, kind);
    printf("%s\n", doc);
    return result;
}

} // namespace

int ProcessCommandLine(int argc, char* argv[], ParseRecord* record)
{
    int result = 0;
    bool unrecognised = false;
    for (int i = 1; i < argc; ++i) {
        // This option works as a pair. When the next word is not -RestoreSystemKey, it is parsed
        // below as an option of its own, so -BiosVerify -i acts as -i; with nothing after it, the
        // loop ends.
        if (strcmp(argv[i], "-BiosVerify") == 0) {
            ++i;
            if (i >= argc)
                break;
            if (strcmp(argv[i], "-RestoreSystemKey") == 0) {
                DebugLogNew("Set BIOS verify and restore key");
                record->verify = 1;
                record->restoreKey = 1;
                continue;
            }
        }
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0) {
            record->help = 1;
        } else if (strcmp(arg, "-i") == 0) {
            record->inventory = 1;
            if (!takeResultFile(argc, argv, i, bInvWriteFile, gInvFileName, "-i"))
                return -1;
        } else if (strcmp(arg, "-u") == 0) {
            record->update = 1;
            if (!takeResultFile(argc, argv, i, bExeWriteFile, gExeFileName, "-u"))
                return -1;
        } else if (strcmp(arg, "-d") == 0) {
            bIsDebug = 1;
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                printf("ERROR : %s options must be followed by a filename.\n", "-d");
                return -1;
            }
            // -d has to come after -i or -u: -i -d log is taken, while -d log -i ends here without
            // a message.
            if (record->update == 0 && record->inventory == 0)
                return -1;
            ++i;
            if (strlen(argv[i]) > MAX_NAME) {
                printf("ERROR : The file name after %s must be shorter than 1024 characters.\n", "-d");
                return -1;
            }
            if (!isWritable(argv[i])) {
                printf("ERROR : Unable to write to the specified log file.\nSpecify an alternate filepath or "
                       "filename.\n");
                return -1;
            }
            SetDebuglogging(argv[i], 1);
        } else {
            unrecognised = true;
        }
    }

    // An unrecognised word refuses the whole line, even beside a good option. On -1 main ends with
    // status 0 before a flow starts.
    if (argc <= 1 || record->help != 0 || unrecognised) {
        printUsage();
        result = -1;
    }
    if (record->update != 0 && record->inventory != 0) {
        printf("ERROR : %s and %s together is an invalid option.\n", "-i", "-u");
        result = -1;
    }
    return result;
}

int Verify(const char* programPath, ParseRecord* record)
{
    (void)record;
    const QirmMallocText installDir(getInstallDirPath(programPath));
    DebugLogNew("Inside verify and restore key");
    return 0;
}

int Inventory(const char* programPath)
{
    const QirmMallocText installDir(getInstallDirPath(programPath));
    DebugLogNew("***************************Start of BIOS Inventory.***************************");

    if (bInvWriteFile != 0 && !isWritable(gInvFileName))
        return refuseResultFile(XML_INVENTORY);

    char doc[XML_BUFFER_SIZE] = {0};
    int result = 0;
    DebugLogNew("Check the OS Support");
    if (CheckOSSupport() == 42) {
        DebugLogNew("OS is Not Supported");
        return WriteXML(doc, BuildXML(doc, 42, XML_INVENTORY), XML_INVENTORY);
    }

    DebugLogNew("Initialize TUVO Driver to perform BIOS Inventory");
    int rc = InitializeTUVODA(installDir.get(), XML_INVENTORY);
    if (rc != 0) {
        DebugLogNew("Error: Unable to Initialize Zelk Instrumentation Driver.");
        result = BuildXML(doc, rc, XML_INVENTORY);
    } else {
        char version[80] = {0};
        rc = GetBIOSVersion(version);
        if (rc != 0) {
            DebugLogNew("Error: Unable to get BIOS Version.");
            result = BuildXML(doc, rc, XML_INVENTORY);
        } else {
            appendf(doc, "%s%s%s", XML_DECLARATION, INVENTORY_OPEN, DEVICE_OPEN);
            appendf(doc, "<Application componentType= \"BIOS\" version=\"%s\" display = \"BIOS\" />",
                    xmlAttributeEscaped(version).c_str());
            appendf(doc, "</Device>%s", INVENTORY_CLOSE);
            result = 0;
        }
    }

    UninitializeTUVODA(installDir.get(), XML_INVENTORY);
    result = WriteXML(doc, result, XML_INVENTORY);
    DebugLogNew("Uninitialize TUVO Driver after performing BIOS Inventory");
    DebugLogNew("***************************End of BIOS Inventory.*****************************");
    return result;
}

namespace
{

// The end of the update flow (step 13), reached by every path after the OS
// check: watchdog stop after a flash before Tarn, the driver's release or the
// restore script, and delivery.
int finishUpdate(const char* installDir, char* doc, int result)
{
    // A result of 0 comes only from an updateSteps that ran to its end, so the flash has happened
    // here.
    if (result == 0 && Tarn != 1)
        static_cast<void>(DisableWatchDogTimer());
    const int rc = UninitializeTUVODA(installDir, XML_EXECUTION);
    // A release failure replaces a successful document, say code 5 with message 5, but does not
    // hide the message of an update that had already failed. On Tarn it is ignored.
    if (result == 0 && rc != 0 && Tarn != 1) {
        memset(doc, 0, XML_BUFFER_SIZE);
        result = BuildXML(doc, rc, XML_EXECUTION);
    }
    // Every road that built the staging object has deleted it; this only makes sure.
    CleanUp_QuorvexWrapper();
    result = WriteXML(doc, result, XML_EXECUTION);
    DebugLogNew("Uninitialize TUVO Driver after performing BIOS Update");
    DebugLogNew("***************************End of BIOS Update.*********************************");
    return result;
}

// The message for a failed dependency check.
int dependencyFailure(int status)
{
    DebugLogf("Dependency check failed with rc=%d", status);
    // 248 and 249 are the statuses with which Quorvex's --depCheck-- run reports a failed check.
    // Statuses without a case give 3, which BuildXML turns into the general message that the
    // update failed.
    switch (status) {
    case 56:
        DebugLogNew("Error: Please stop the USB arbitration service and run the KRVs or the Sorvane again");
        return 41;
    case 249:
        DebugLogNew("DEPCHECK");
        return 39;
    case 248:
        DebugLogNew("DODEPCHECK");
        return 40;
    default:
        return 3;
    }
}

} // namespace

int Execute(const char* programPath)
{
    const QirmMallocText installDir(getInstallDirPath(programPath));
    DebugLogNew("***************************Start of BIOS Update.*******************************");
    // An update whose result file cannot be written stops here with result 1, before the driver is
    // started or anything is flashed.
    if (bExeWriteFile != 0 && !isWritable(gExeFileName))
        return refuseResultFile(XML_EXECUTION);

    char doc[XML_BUFFER_SIZE] = {0};
    DebugLogNew("Check the OS Support");
    if (CheckOSSupport() == 42) {
        DebugLogNew("OS is Not Supported");
        return WriteXML(doc, BuildXML(doc, 42, XML_EXECUTION), XML_EXECUTION);
    }

    DebugLogNew("Initialize TUVO Driver to perform BIOS Update");
    int rc = InitializeTUVODA(installDir.get(), XML_EXECUTION);
    if (rc != 0) {
        DebugLogNew("Error: Unable to Initialize Zelk Instrumentation Driver.");
        // A failed start goes through finishUpdate too, so the driver's release still runs. The id
        // from BuildXML is not 0, which keeps the watchdog step out.
        return finishUpdate(installDir.get(), doc, BuildXML(doc, rc, XML_EXECUTION));
    }
    const int result = updateSteps(installDir.get(), programPath, doc);
    return finishUpdate(installDir.get(), doc, result);
}

int updateSteps(const char* installDir, const char* programPath, char* doc)
{
    // Find the image: the first "*.hdr" in directory order, any letter case.
    char imageName[2000] = {0};
    char imagePath[2000] = {0};
    const std::string search = std::string(installDir) + "/*.hdr";
    FindRecord found;
    memset(&found, 0, sizeof(found));
    DIR* handle = _findfirst(search.c_str(), &found);
    if (handle == nullptr) {
        DebugLogNew("Error: Unable to locate BIOS HDR file");
        return BuildXML(doc, 12, XML_EXECUTION);
    }
    findclose(handle);
    snprintf(imageName, sizeof(imageName), "%s", found.name);
    const int pathLength = snprintf(imagePath, sizeof(imagePath), "%s/%s", installDir, imageName);
    if (pathLength < 0 || static_cast<size_t>(pathLength) >= sizeof(imagePath)) {
        DebugLogNew("Error: Unable to locate BIOS HDR file");
        return BuildXML(doc, 12, XML_EXECUTION);
    }

    char imageVersion[80] = {0};
    int rc = ValidateBIOSHDR(imagePath, imageVersion);
    if (rc != 0) {
        DebugLogNew("Error: BIOS HDR file validation failed.");
        return BuildXML(doc, rc, XML_EXECUTION);
    }

    char biosVersion[80] = {0};
    rc = GetBIOSVersion(biosVersion);
    if (rc != 0) {
        DebugLogNew("Error: Unable to get BIOS Version.");
        return BuildXML(doc, rc, XML_EXECUTION);
    }

    // The server generation decides the road.
    int32_t initError = 0;
    Tarn = CheckTarn(buffer_Err_String, initError);
    if (initError == QIRM_ESX_USBARBITRATOR_SERVICE_RUNNING) {
        // Refused before the generation was read; the user is told what to stop,
        // as the dependency check tells it on the earlier road.
        DebugLogNew(buffer_Err_String);
        return BuildXML(doc, dependencyFailure(initError), XML_EXECUTION);
    }
    if (Tarn == -1) {
        const int result = BuildXML(doc, 43, XML_EXECUTION);
        DebugLogNew(buffer_Err_String);
        return result;
    }
    DebugLogNew(buffer_Err_String);
    int depStatus = 0;
    if (Tarn == 1 && initError != 0) {
        const int result = BuildXML(doc, initError == QIRM_VEXIL_DISABLED ? 45 : 44, XML_EXECUTION);
        DebugLogNew(doc);
        DebugLogf("Dependency check failed with rc=%d", result);
        return result;
    }
    if (Tarn == 1) {
        DebugLogNew("Tarn Platform\n");
        depStatus = Depcheck();
    } else {
        DebugLogNew("Pre-Tarn Platform\n");
        depStatus = updateRollbackRepository(imageName, programPath, 1);
    }
    if (depStatus != 0)
        return BuildXML(doc, dependencyFailure(depStatus), XML_EXECUTION);

    // Flash: staged for the update firmware on Tarn, through the BIOS-access library before.
    if (Tarn == 1) {
        rc = UpdateBiosTarn_Using_Marrel(imagePath, "BIOS", "FmpUpdateWrapper.efi", 1, buffer_Err_String);
        if (rc != 0) {
            DebugLogNew(buffer_Err_String);
            rc = 44;
        }
    } else {
        rc = UpdateBIOS(imagePath);
    }
    if (rc != 0) {
        DebugLogNew("Error: Unable to Update BIOS Image .");
        return BuildXML(doc, rc, XML_EXECUTION);
    }

    setBIOSUpdateSuccess();
    memset(doc, 0, XML_BUFFER_SIZE);
    appendf(doc, "%s%s", EXECUTION_OPEN, DEVICE_OPEN);
    appendf(doc, APPLICATION_OPEN_FMT, xmlAttributeEscaped(biosVersion).c_str());
    appendf(doc, PACKAGE_FMT, xmlAttributeEscaped(imageVersion).c_str());
    appendf(doc, STATUS_FMT, "true");
    appendf(doc, MESSAGE_FMT, 0, messageText(0));
    appendf(doc, "</SPStatus></Application></Device>%s%s", REBOOT_REQUIRED, EXECUTION_CLOSE);

    if (Tarn != 1) {
        rc = updateRollbackRepository(imageName, programPath, 0);
        if (rc != 0)
            DebugLogf("Quorvex failed with rc=%d", rc);
        rc = updateRollbackRepository(imageName, programPath, 2);
        if (rc != 0)
            DebugLogf("WriteTobrin failed with rc=%d", rc);
    }
    return 0;
}

// Runs one Quorvex command chosen by mode: 1 checks dependencies, 0 stages the image through a
// list file, 2 writes the log entry. Returns 0 for success, -1 when the list cannot be written, 3
// when the command was not started, otherwise what ExecCmd gave. Another mode does nothing and
// returns 0.
int updateRollbackRepository(const char* imageName, const char* programPath, uint8_t mode)
{
    const char* tail = nullptr;
    const char* failed = nullptr;
    const char* succeeded = nullptr;
    switch (mode) {
    case 1:
        DebugLogNew("depedency check mode");
        tail = "Quorvex --depCheck--";
        failed = "Version dependency check failed";
        succeeded = "Version dependency check successful";
        break;
    case 2:
        DebugLogNew("WriteTobrin mode");
        // 159 is also the componentID in the result documents. With it Quorvex sees three
        // arguments, the fewest this mode accepts.
        tail = "Quorvex --WriteTobrin-- 159";
        failed = "WriteTobrin failed";
        succeeded = "WriteTobrin successful";
        break;
    case 0: {
        DebugLogNew("Attempting to update Rollback Repository");
        // Only a regular file at the name is replaced, and a list not written whole is not left behind.
        if (!safefile::writeFixedName("Quorvex.lst", imageName, 0666)) {
            DebugLogNew("Failed to create Quorvex lst file");
            return -1;
        }
        DebugLogNew("Quorvex lst file created:");
        tail = "Quorvex Quorvex.lst";
        failed = "Quorvex failed";
        succeeded = "Quorvex successful";
        break;
    }
    default:
        return 0;
    }

    const QirmMallocText installPath(getInstallDirPath(programPath));
    const char* installDir = installPath ? installPath.get() : "";
    DebugLogNew("pExecutablePath:");
    DebugLogNew(programPath);
    DebugLogNew("szPath:");
    DebugLogNew(installDir);

    // An install directory with a blank would start some other program; a line
    // that does not fit would start a cut path. Neither is run.
    char command[256];
    int len = snprintf(command, sizeof(command), "%s/%s", installDir, tail);
    // snprintf gives the full length wanted, so 256 or more means a cut line. With the 28
    // characters of /Quorvex --WriteTobrin-- 159, an install directory of up to 227 characters
    // still fits.
    bool runnable = isOneWord(installDir) && len > 0 && static_cast<size_t>(len) < sizeof(command);
    int rc = 3;
    if (!runnable) {
        DebugLogf("Install directory %s cannot be used to start Quorvex", installDir);
    } else {
        DebugLogNew(command);
        rc = ExecCmd(installDir, command, 0);
        DebugLogf("value of rc is %d for sCommand %s\n", rc, command);
    }

    if (rc != 0) {
        DebugLogNew(failed);
        return rc;
    }
    DebugLogNew(succeeded);
    return 0;
}

// Called after a successful flash and before finishUpdate releases the driver. The unload after
// reboot is asked for only when bFreshInstall is set.
void setBIOSUpdateSuccess()
{
    bUpdateSuccess = 1;
    bBIOSVerify = 1;
    if (bFreshInstall != 0)
        bUnloadTUVOAfterReboot = 1;
}

// The results 25 and 26 are ids in MESSAGES. The script is looked for first, so with both missing
// the answer is 25. One file matching *.rpm is enough; its contents are not examined.
int DependencyCheck(const char* installDir)
{
    std::string script = std::string(installDir) + "/pellaminstall.sh";
    if (!isFilePresent(script.c_str())) {
        DebugLogf("Instrumentation driver installation script %s is missing", script.c_str());
        return 25;
    }
    std::string search = std::string(installDir) + "/*.rpm";
    FindRecord found;
    memset(&found, 0, sizeof(found));
    DIR* handle = _findfirst(search.c_str(), &found);
    if (handle == nullptr) {
        DebugLogf("Searching for RPM extensions at %s . \nInstrumentation driver not found", search.c_str());
        return 26;
    }
    DebugLogf("Searching for RPM extensions at %s . \nInstrumentation driver %s found", search.c_str(), found.name);
    findclose(handle);
    return 0;
}

// Overwrites the buffer, which must have XML_BUFFER_SIZE bytes, with a failure document and
// returns the id written in it: 2, 3 or a code from 4 to 45, so it cannot be mistaken for success.
int BuildXML(char* buffer, int code, int kind)
{
    memset(buffer, 0, XML_BUFFER_SIZE);
    char doc[XML_BUFFER_SIZE] = {0};
    bool inventory = kind == XML_INVENTORY;
    appendf(doc, "%s%s%s", XML_DECLARATION, inventory ? INVENTORY_OPEN : EXECUTION_OPEN, DEVICE_OPEN);
    appendf(doc, APPLICATION_OPEN_FMT, "XXXX");
    appendf(doc, PACKAGE_FMT, "XXXX");
    appendf(doc, STATUS_FMT, "false");

    int id = inventory ? 2 : 3;
    // 12 is in range and has a text, so it is used. 34 is in range without a text and 100 is out
    // of range, so both become 3 for an update or 2 for an inventory.
    const char* text = code >= 4 && code <= 45 ? messageText(code) : nullptr;
    if (text != nullptr)
        id = code;
    else
        text = messageText(id);
    appendf(doc, MESSAGE_FMT, id, text);
    appendf(doc, "</SPStatus></Application></Device>%s", inventory ? INVENTORY_CLOSE : EXECUTION_CLOSE);
    memcpy(buffer, doc, XML_BUFFER_SIZE);
    return id;
}

// There is no Device part here, because the document tells about the delivery and not about the
// BIOS. Returns 1, the id of its message.
int populateFileWriteErrorXML(char* buffer, int kind)
{
    char doc[XML_BUFFER_SIZE] = {0};
    bool inventory = kind == XML_INVENTORY;
    appendf(doc, "%s%s", XML_DECLARATION, inventory ? INVENTORY_OPEN : EXECUTION_OPEN);
    appendf(doc, STATUS_FMT, "false");
    appendf(doc, MESSAGE_FMT, 1, messageText(1));
    appendf(doc, "</SPStatus>%s", inventory ? INVENTORY_CLOSE : EXECUTION_CLOSE);
    strcpy(buffer, doc);
    return 1;
}

// Delivers to the file when one was named, and to standard output in either case. An empty
// document goes to neither. Returns the result it was given, unless the file could not be written.
int WriteXML(char* document, int result, int kind)
{
    DebugLogNew("Writing XML into output file");
    if (kind != XML_INVENTORY && kind != XML_EXECUTION) {
        DebugLogNew("This method call is not supported.");
        return result;
    }
    if (document[0] == '\0') {
        DebugLogNew("Failed to generate XML.");
        return result;
    }
    bool toFile = kind == XML_INVENTORY ? bInvWriteFile != 0 : bExeWriteFile != 0;
    if (toFile) {
        const char* name = kind == XML_INVENTORY ? gInvFileName : gExeFileName;
        if (!writeResultFile(name, document)) {
            DebugLogNew("Error: Unable to write the XML string to file.");
            // The error document takes the place of the old one on standard output, and 1 replaces
            // even a successful result.
            memset(document, 0, XML_BUFFER_SIZE);
            result = populateFileWriteErrorXML(document, kind);
        }
    }
    printf("%s\n", document);
    DebugLogNew(document);
    return result;
}
