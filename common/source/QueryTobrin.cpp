// The controller's dependency check and log queries: two short controller
// queries that decide whether the check applies, the request text of log and
// dependency requests, the exchange through the drop box with the answer
// "output.xml", and the bounded text copies every drop-box user builds its
// paths with.
#define QIRM_MODULE "QueryTobrin"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostCommand.h"
#include "md5wrapper.h"
#include "qirmguard.h"
#include "secureVexil.h"

std::vector<cfgEntry> TobrinRequest;

char* strcpy_s(char* destination, uint32_t size, const char* source)
{
    if (size == 0) {
        return destination;
    }
    uint32_t n = 0;
    while (n + 1 < size && source[n] != '\0') {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
    return destination;
}

char* strcat_s(char* destination, uint32_t count, const char* source)
{
    size_t at = strlen(destination);
    uint32_t n = 0;
    while (n < count && source[n] != '\0') {
        destination[at + n] = source[n];
        ++n;
    }
    destination[at + n] = '\0';
    return destination;
}

int32_t CreateTobrinConfigFile(std::ostringstream& out, const std::vector<cfgEntry>& records)
{
    static md5wrapper md5;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<VEXIL_Update>\n";
    for (const cfgEntry& record : records) {
        out << "\t<File"
            << " order=\"" << record.order << "\">\n";
        switch (record.mode) {
        case modeTobrinUpdateRecords:
            out << "\t\t\t\t<Mode>tobrin_update_records</Mode>\n"
                << "\t\t\t\t<Source>input.xml</Source>\n";
            break;
        case modeTobrinUpdateEntireInventory:
            out << "\t\t<Hash>" << record.hash << "</Hash>\n"
                << "\t\t<Source>" << record.srcName << "</Source>\n"
                << "\t\t<Mode>tobrin_update_entire_inventory</Mode>\n";
            break;
        case modeTobrinQueryHistoryRecords:
            out << "\t\t\t\t<Mode>tobrin_query_history_records</Mode>\n";
            break;
        case modeTobrinQueryEventRecords:
            out << "\t\t\t\t<Mode>tobrin_query_event_records</Mode>\n";
            break;
        case modeTobrinQueryDependency:
            out << "\t\t<Source>"
                << "package.xml"
                << "</Source>\n"
                << "\t\t<Hash>" << md5.getHashFromFile("package.xml") << "</Hash>\n"
                << "\t\t<Mode>tobrin_query_dependency</Mode>\n";
            break;
        default:
            // The current records, also for every kind that is no log request.
            out << "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n";
            break;
        }
        if (record.algorithm == 0) {
            out << "\t\t<Algorithm>SHA1</Algorithm>\n";
        } else if (record.algorithm == 1) {
            out << "\t\t<Algorithm>MD5</Algorithm>\n";
        }
        out << "\t</File>\n";
    }
    out << "</VEXIL_Update>\n\n";
    return 1;
}

bool dependenciesMet(const std::string& answer, std::string& replyText)
{
    replyText.clear();
    if (answer.find("<status>0</status>") != std::string::npos) {
        return true;
    }
    // The reply follows the XML declaration. An answer without one holds
    // nothing this system can pass on as a reply.
    size_t declarationEnd = answer.find("?>");
    if (declarationEnd != std::string::npos) {
        replyText = answer.substr(declarationEnd + 2);
    }
    return false;
}

namespace
{

const uint8_t SYSTEM_TYPE_CMD = 0xBD;
const uint8_t DEPCHECK_VERSION_CMD = 0xBF;
const uint32_t QUERY_RESPONSE_LEN = 30;

// The two short queries go straight to the library's command entry: no status
// mapping, no polling, no retry. False when the request was not delivered.
bool sendQuery(_OrqIPMICmdIoctlReq& record, const uint8_t* bytes, uint32_t length)
{
    memset(&record, 0, sizeof record);
    record.requestType = IPMI_REQUEST_TYPE;
    record.slaveAddress = VEXIL_BMC_ADD;
    record.lun = 0;
    memcpy(record.data, bytes, length);
    record.requestLength = length;
    record.responseLength = QUERY_RESPONSE_LEN;
    return deliverIPMI(record) != 0;
}

bool fileExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The answer text: the file's bytes up to the first NUL. False when the file
// cannot be opened or its size cannot be had.
bool readAnswer(const char* path, std::string& answer)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
    if (!file) {
        return false;
    }
    if (fseek(file.get(), 0, SEEK_END) != 0) {
        return false;
    }
    long size = ftell(file.get());
    if (size < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    size_t got = fread(buffer.data(), 1, static_cast<size_t>(size), file.get());
    buffer[got] = '\0';
    answer = buffer.data();
    return true;
}

// What differs between the dependency check and the log queries.
struct Exchange {
    const char* hashLine;
    const char* contentLine;
    const char* missingAnswer;
    const char* failedLine;
    bool copyPackage;
};

const Exchange depCheckExchange = {"update.xml Hash: ", "update.xml Content: ", "output.xml file does NOT exist",
                                   "doDepCheck failed", true};
const Exchange queryExchange = {"Update.xml Hash: ", "Update.xml Content: ", "Output.xml file does NOT exist",
                                "QueryTobrin failed", false};

} // namespace

int32_t secureVexil::isMonolithic()
{
    _OrqIPMICmdIoctlReq record;
    const uint8_t query[] = {VEXIL_NETFUN_LUN, SYSTEM_TYPE_CMD};
    if (!sendQuery(record, query, sizeof query)) {
        VLOG("TUVO Command ERROR");
        return -1;
    }
    // A non-zero completion code itself means monolithic.
    if (record.data[2] != 0) {
        VLOG("Monolithic KESTRA System");
        return 1;
    }
    VLOG("Modular KESTRA System");
    return 0;
}

int32_t secureVexil::isDepCheckSupported()
{
    _OrqIPMICmdIoctlReq record;
    const uint8_t query[] = {VEXIL_NETFUN_LUN, DEPCHECK_VERSION_CMD, 0x01};
    if (!sendQuery(record, query, sizeof query)) {
        VLOG("TUVO Command ERROR");
        return -1;
    }
    if (record.data[2] != 0) {
        return 0;
    }
    VLOG("Return Code 0");
    uint8_t major = record.data[3];
    uint8_t minor = record.data[4];
    // Major and minor are compared each on its own.
    if (isMonolithic() != 0) {
        return (major >= 1 && minor >= 30) ? 1 : 0;
    }
    return (major >= 2 && minor >= 20) ? 1 : 0;
}

namespace
{

// Appends to the output side of a caller's stream, after anything it holds.
void append(std::stringstream& stream, const std::string& text)
{
    stream.seekp(0, std::ios::end);
    stream << text;
}

// One request through the drop box, up to the reading of the answer and the
// drop box's deletion; the caller has checked the request's kind and the session.
bool exchangeTobrinRequest(secureVexil& v, md5wrapper& md5, exmlMode mode, bool depCheck, std::stringstream* reply,
                           std::string& answer)
{
    const Exchange& x = depCheck ? depCheckExchange : queryExchange;
    uint16_t mask = 0;
    // The code this operation raised; any other exception is foreign.
    int raised = -1;
    auto fail = [&](uint8_t code) {
        raised = code;
        qirmThrow(code);
    };

    auto body = [&]() -> bool {
        TobrinRequest.clear();
        cfgEntry record;
        record.order = 1;
        record.mode = mode;
        record.algorithm = 1;
        record.copyState = 0;
        TobrinRequest.push_back(record);
        std::ostringstream request;
        CreateTobrinConfigFile(request, TobrinRequest);
        const std::string text = request.str();

        uint32_t granted = 0;
        if (!v.CreateDropBox(dynDriveName, ONE_MEG, granted)) {
            VLOG("CreateDropBox failed");
            VLOG(x.failedLine);
            return false;
        }
        if (granted < ONE_MEG) {
            VLOG("PartitionSize obtained is < ONE MEG");
            fail(QIRM_PARTSIZESMALL);
        }
        mask = vexilPartInfo[dynPartSlot].partMask;
        const std::string hash = md5.getHashFromString(text);
        VLOG(hash);
        VLOG("Initiating the update.");

        if (!v.AttachPartition(0, mask, 0)) {
            VLOG("AttachPartition failed.");
            fail(QIRM_NODYNPRESENT);
        }
        VLOG("AttachPartition succeeded");
        VLOG("Finding where the dynamic partition was attached.");
        char mountPoint[1024];
        v.getDynPartDrive(dynDriveName.c_str(), mountPoint);
        VLOG("Dynamic Partition Mount Point: ");
        VLOG(mountPoint);

        char path[1024];
        if (vexilPartInfo[dynPartSlot].volumeLabel.empty()) {
            VLOG("Dynamic Partition volumeLabel is empty");
            VLOG("update.xml path could not be constructed");
            fail(QIRM_FINDMOUNTERR);
        }
        strcpy_s(path, 1024, mountPoint);
        strcat_s(path, static_cast<uint32_t>(1023 - strlen(path)), updFileName.c_str());
        VLOG("update.xml path: ");
        VLOG(path);

        {
            std::ofstream update(path, std::ios::out | std::ios::trunc | std::ios::binary);
            VLOG(x.hashLine);
            VLOG(hash);
            VLOG(x.contentLine);
            VLOG(text);
            update.write(text.data(), static_cast<std::streamsize>(text.size()));
            update.close();
            if (update.fail()) {
                // A cut instruction is never handed over: the drop box goes.
                VLOG("update.xml could not be written");
                fail(QIRM_FINDMOUNTERR);
            }
        }
        if (depCheck) {
            VLOG("update.xml written");
            if (doCopy(mountPoint, "package.xml", "package.xml", modeFileCopy) < 0) {
                VLOG("doCopy failed");
                fail(QIRM_INTERROR);
            }
            VLOG("package.xml written");
        } else {
            runIgnored("sync");
            VLOG("update.xml written");
        }
        syncAll("");

        if (!v.DetachPartition(0, mask, 0)) {
            VLOG("DetachPartition failed");
            fail(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartition succeeded");
        if (!v.SecureVexilCopy(v.curSession, hash)) {
            VLOG("SecureVexilCopy failed");
            fail(QIRM_SMCFAILED);
        }
        VLOG("SecureVexilCopy succeeded");

        if (!v.AttachPartition(0, mask, 0)) {
            VLOG("AttachPartition failed.");
            fail(QIRM_NODYNPRESENT);
        }
        VLOG("AttachPartition succeeded.");
        v.getDynPartDrive(dynDriveName.c_str(), mountPoint);
        VLOG("Dynamic Partition mount point: ");
        VLOG(mountPoint);
        if (vexilPartInfo[dynPartSlot].volumeLabel.empty()) {
            VLOG("DynamicPartition volumeLabel empty");
            fail(QIRM_FINDMOUNTERR);
        }
        strcpy_s(path, 1024, mountPoint);
        strcat_s(path, static_cast<uint32_t>(1023 - strlen(path)), curInvFileName.c_str());
        VLOG("output.xml path: ");
        VLOG(path);

        if (!fileExists(path)) {
            VLOG(x.missingAnswer);
            fail(QIRM_NOFILEFOUND);
        }
        if (!readAnswer(path, answer)) {
            VLOG("Open of output.xml failed.");
            fail(QIRM_NOFILEFOUND);
        }
        if (reply != nullptr) {
            // A log query passes the answer on at once, even when a later step fails.
            append(*reply, answer);
            VLOG("Contents of Output.xml");
            VLOG(reply->str());
        } else {
            VLOG("Contents of output.xml");
            VLOG(answer);
        }

        if (!v.DetachPartition(0, mask, 0)) {
            VLOG("DetachPartition failed");
            fail(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartition succeeded");
        if (!v.DeleteDropBox()) {
            VLOG("Delete Drop Box Failed.");
            fail(QIRM_DELETEDROPBOXERR);
        }
        VLOG("Delete Drop Box succeeded.");
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG(x.failedLine);
        if (raised != code) {
            // Not one of the exchange's codes: no clean-up.
            return;
        }
        if (code == QIRM_NODYNPRESENT || code == QIRM_FINDMOUNTERR || code == QIRM_INTERROR ||
            code == QIRM_NOFILEFOUND) {
            // The drop box may still be attached.
            if (!v.DetachPartition(0, mask, 0)) {
                VLOG("DetachPartition Failed.");
            }
        }
        if (!v.DeleteDropBox()) {
            VLOG("DeleteDropBox Failed.");
        }
    };

    return QIRM_GUARDED(v, false, body, onFailure);
}

// A request's checks of its kind and the session, before any drop box is made;
// their failures still try to delete whatever drop box row 0 names.
template <typename Checks> bool passesFrontChecks(secureVexil& v, const char* failedLine, Checks checks)
{
    auto body = [&]() -> bool {
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        checks();
        return true;
    };
    auto onFailure = [&](uint8_t code) {
        VLOG(failedLine);
        if (code != QIRM_INTERROR && !v.DeleteDropBox()) {
            VLOG("DeleteDropBox Failed.");
        }
    };
    return QIRM_GUARDED(v, false, body, onFailure);
}

} // namespace

bool secureVexil::doDepCheck(std::stringstream& reply, exmlMode mode)
{
    if (isDepCheckSupported() == 0) {
        VLOG("Dependency Checking is NOT supported by the KESTRA FW.  Reporting success");
        return true;
    }
    VLOG("Dependency Checking is supported by the KESTRA FW");

    auto checks = [&]() {
        if (mode != modeTobrinQueryDependency) {
            VLOG("doDepCheck called with incorrect queryType");
            qirmThrow(QIRM_INVALID_QUERY);
        }
        if (!IsSessionActive()) {
            VLOG("doDepCheck called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
    };
    if (!passesFrontChecks(*this, "doDepCheck failed", checks)) {
        return false;
    }

    static md5wrapper md5;
    std::string answer;
    if (!exchangeTobrinRequest(*this, md5, mode, true, nullptr, answer)) {
        return false;
    }
    VLOG("doDepCheck succeeded");

    std::string replyText;
    if (dependenciesMet(answer, replyText)) {
        VLOG("Dependency Check successful");
        return true;
    }
    VLOG("Dependency Check failed");
    VLOG(replyText);
    append(reply, replyText);
    return false;
}

bool secureVexil::QueryTobrin(std::stringstream& reply, exmlMode mode)
{
    auto checks = [&]() {
        if (!IsSessionActive()) {
            VLOG("QueryTobrin called with NO active session");
            qirmThrow(QIRM_NOVEXILSESS);
        }
        if (mode != modeTobrinQueryCurrentRecords && mode != modeTobrinQueryHistoryRecords &&
            mode != modeTobrinQueryEventRecords) {
            VLOG("Invalid update TOBRIN request.");
            qirmThrow(QIRM_INVTOBRINREQ);
        }
    };
    if (!passesFrontChecks(*this, "QueryTobrin failed", checks)) {
        return false;
    }

    static md5wrapper md5;
    std::string answer;
    if (!exchangeTobrinRequest(*this, md5, mode, false, &reply, answer)) {
        return false;
    }
    VLOG("QueryTobrin succeeded");
    return true;
}
