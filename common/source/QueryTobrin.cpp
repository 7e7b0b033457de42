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
    out << "</VEXIL_Update>\n";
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
    return pfnCommand != nullptr && pfnCommand(&record, &record) != 0;
}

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
