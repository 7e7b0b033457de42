// The storage-access object against the simulated server, inside the sandbox:
// construction states, initialisation by storage kind, the destructor's order
// and its controller reset wait, and the library debug log. Each group runs
// under the scenario that its registration names (tests/qirm_core.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "secureVexil.h"
#include "temp_dir.h"

namespace
{

// Gives an empty string when SIM_STATE is unset. SetUp asserts on that before a test body runs, so
// the paths built from it below can take it as present.
std::string stateDir()
{
    const char* s = getenv("SIM_STATE");
    return s ? s : "";
}

// A file that cannot be opened reads as empty text, not as an error. A missing journal or log
// therefore gives no lines, and a test that expects a line fails on its own check.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline ends a line and starts no new one, so "a\nb\n" gives two entries and empty text
// gives none. Journal relies on this when it uses a line count as its mark.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Follows links, so a dangling link counts as absent.
bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The simulator's clock, not the machine's. A missing file reads as 0, so a single value means
// little; the tests compare two readings.
long clockSeconds()
{
    return std::atol(readFile(stateDir() + "/clock").c_str());
}

// The controller's journal from a mark on.
class Journal
{
  public:
    // The mark is the number of lines already written. With 12 lines at construction, all() starts
    // at the 13th. Where a Journal is declared therefore decides which calls a test sees: before
    // the object to include construction, after it to leave construction out.
    Journal() : start_(lines(readFile(stateDir() + "/journal")).size()) {}
    std::vector<std::string> all() const
    {
        std::vector<std::string> l = lines(readFile(stateDir() + "/journal"));
        // The clamp keeps the range valid if the file now has fewer lines than the mark; the
        // result is then empty instead of an iterator past the end.
        return std::vector<std::string>(l.begin() + static_cast<long>(std::min(start_, l.size())), l.end());
    }
    // The request bytes (hex) of every command-entry call.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        for (const std::string& l : all()) {
            size_t at = l.find(" ipmi VNTIPMCommand ");
            size_t req = l.find(" req=");
            if (at != std::string::npos && req != std::string::npos) {
                // Skips the five characters of " req=" and takes everything up to the next space,
                // so " req=c0ad0000 " yields "c0ad0000". When the request ends the line, find
                // returns npos, the count stays huge and substr stops at the end of the line.
                out.push_back(l.substr(req + 5, l.find(' ', req + 5) - req - 5));
            }
        }
        return out;
    }
    bool has(const std::string& text) const
    {
        for (const std::string& l : all()) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  private:
    size_t start_;
};

// The comparison covers just the prefix's length, and an entry shorter than the prefix never
// matches. Each match adds true as 1. An empty prefix would count every entry.
size_t countPrefix(const std::vector<std::string>& list, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& s : list) {
        n += s.compare(0, prefix.size(), prefix) == 0;
    }
    return n;
}

// The messages of QIRM_DBG.log in the current directory.
std::vector<std::string> logMessages()
{
    std::vector<std::string> out;
    for (const std::string& l : lines(readFile("QIRM_DBG.log"))) {
        // Cuts "<path>:<line>: " off: the first colon ends the path, the next ": " ends the
        // number. Later colons belong to the message, so "x.cpp:12: Value:1" becomes "Value:1". A
        // line without both marks is kept whole, which lets a test look for text it planted in the
        // log itself.
        size_t first = l.find(':');
        size_t second = first == std::string::npos ? first : l.find(": ", first + 1);
        out.push_back(second == std::string::npos ? l : l.substr(second + 2));
    }
    return out;
}

// Compares whole entries, so trailing spaces in the expected text matter. Returns the first match,
// or -1, which also fails the "greater than the one before" checks on order.
long indexOf(const std::vector<std::string>& list, const std::string& item)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == item) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The stream is flushed and closed on return, so the library and the simulator find the complete
// text. Empty text still creates the file, which is what marker() needs.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Each case in a fresh directory of the sandbox's /tmp, as its current directory,
// with the library log's marker unless said otherwise.
class InSandbox : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(stateDir().empty()) << "runs inside sim/host/sandbox only";
        baseScenario = readFile(stateDir() + "/scenario");
        ASSERT_FALSE(tmp.dir().empty());
        work = tmp.dir();
        ASSERT_EQ(0, chdir(work.c_str()));
        // The generation is cached in a variable that outlives the object. Without this reset a
        // test would get the value read by an earlier one in the same process and never ask the
        // controller.
        GenerationType = -1;
    }
    // Puts the scenario back for the next test and leaves the temporary directory before the
    // fixture's TempDir member is destroyed.
    void TearDown() override
    {
        writeFile(stateDir() + "/scenario", baseScenario);
        ASSERT_EQ(0, chdir("/"));
    }
    // The name is relative, so a test that changes directory has to call this after the change.
    void marker()
    {
        writeFile("qirmdebuglog", "");
    }
    // Builds on the base scenario every time, not on the previous call. Faults of an earlier call
    // are dropped, and scenario("") returns to the plain base. The extra text may hold several
    // settings, one to a line.
    void scenario(const std::string& extra)
    {
        writeFile(stateDir() + "/scenario", baseScenario + "\n" + extra + "\n");
    }
    // A failed assertion here leaves just this helper; the test is marked as failed but carries
    // on. The default target is ".", so the current directory's name never enters the shell
    // command.
    void packageFile(const std::string& name, const std::string& into = ".")
    {
        std::string source = std::string(getenv("SIM_SOURCE") ? getenv("SIM_SOURCE") : "") + "/sim/package/files/";
        std::string command = "cp '" + source + name + "' '" + into + "/'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    // In the sandbox's own /tmp, where the library's runs put their files.
    testfs::TempDir tmp{"qirm_core_object", "/tmp"};
    std::string baseScenario;
    // The absolute path, still usable after a test has moved to another directory.
    std::string work;
};

// ---------------------------------------------------------------- bound host (rhel5)

using Bound = InSandbox;

TEST_F(Bound, ConstructionBindsReadsTheKindAndLogs)
{
    marker();
    // Planted to show that a new log replaces the old one; the check further down expects this
    // line to be gone.
    writeFile("QIRM_DBG.log", "left from an earlier run\n");
    // An interrupt, a closed terminal and a stray kill are all held off: the
    // interrupt ignored, the other two caught by a handler that exec resets.
    const int heldOff[] = {SIGINT, SIGHUP, SIGTERM};
    // Passing no new action makes sigaction report the current handler without changing it.
    auto disposition = [](int signalNumber) {
        struct sigaction now;
        sigaction(signalNumber, nullptr, &now);
        return now.sa_handler;
    };
    auto expectHeldOff = [&]() {
        EXPECT_EQ(SIG_IGN, disposition(SIGINT));
        for (int signalNumber : {SIGHUP, SIGTERM}) {
            EXPECT_NE(SIG_IGN, disposition(signalNumber)) << strsignal(signalNumber);
            EXPECT_NE(SIG_DFL, disposition(signalNumber)) << strsignal(signalNumber);
        }
    };
    // Back to the defaults first. The handlers outlive the object that set them, so ones left by
    // an earlier test would otherwise satisfy the checks without this constructor doing anything.
    for (int signalNumber : heldOff) {
        signal(signalNumber, SIG_DFL);
    }
    Journal journal;
    {
        secureVexil object;
        EXPECT_TRUE(object.initDone);
        EXPECT_EQ(QIRM_OK_CODE, object.getQIRMError());
        EXPECT_EQ(REDHAT5, object.osType);
        EXPECT_EQ(fullVexilPresent, object.vexilType);
        EXPECT_TRUE(object.halWasRunning);
        EXPECT_EQ(1, object.detailCode);
        EXPECT_NE(nullptr, pfnCommand);
        EXPECT_EQ(1, TUVOAlreadyInstalled);
        expectHeldOff();
        // The storage-type query is the only controller request of construction.
        EXPECT_EQ(std::vector<std::string>{"c0ad0000"}, journal.requests());
    }
    // ... for the rest of the process.
    expectHeldOff();
    std::vector<std::string> raw = lines(readFile("QIRM_DBG.log"));
    ASSERT_FALSE(raw.empty());
    // "<source path>:<line>: <message>"
    const std::string prefix = "../../../common/source/SecureVexil.cpp:";
    const std::string message = ": Debug message logging started.";
    // Guarantees at least one character between prefix and message. The subtractions below then
    // cannot wrap around, and the number checked is not empty.
    ASSERT_GT(raw[0].size(), prefix.size() + message.size());
    EXPECT_EQ(0u, raw[0].find(prefix)) << raw[0];
    EXPECT_EQ(raw[0].size() - message.size(), raw[0].rfind(message)) << raw[0];
    // What remains between the two is the source line. It is checked for digits alone, so the test
    // does not depend on where the statement stands in the library's source.
    std::string number = raw[0].substr(prefix.size(), raw[0].size() - message.size() - prefix.size());
    EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789")) << raw[0];
    std::vector<std::string> log = logMessages();
    EXPECT_EQ(-1, indexOf(log, "left from an earlier run"));
    const char* inOrder[] = {"Inside secureVexil::IsHalDaemonRunning", "Inside CSignalHandler::setupSignalHandlers()",
                             "libvntipm found on system", "TUVO Library found"};
    // Starts at 0 because entry 0 is the "logging started" message. Each expected line must come
    // strictly later than the one before, and a missing line gives -1 and fails too.
    long last = 0;
    for (const char* line : inOrder) {
        long at = indexOf(log, line);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    EXPECT_EQ(0, libDebugOn);
    EXPECT_FALSE(LogFile.is_open());
}

// The old log must come through unchanged, neither emptied nor appended to, after construction,
// initialisation and destruction without the marker.
TEST_F(Bound, NoMarkerNoLog)
{
    writeFile("QIRM_DBG.log", "kept\n");
    {
        secureVexil object;
        EXPECT_TRUE(object.secureVexilInit());
        EXPECT_EQ(0, libDebugOn);
    }
    EXPECT_EQ("kept\n", readFile("QIRM_DBG.log"));
}

struct InitCase {
    const char* name;
    const char* scenario;
    // Serves as the expected return value, the expected initDone and the expected state of the
    // session, since the three go together.
    bool result;
    // Can be 0 although the result is false: an unknown storage kind fails without setting an
    // error code.
    uint8_t error;
    uint32_t maxPayload;
    // Whether the start request is sent, not whether it is granted. The rows with a refused
    // session have true here and false as the result.
    bool sessionStarted;
};

// The payload limit follows the generation: 15 gives 0x1D00000 (29 times 0x100000), 16 gives
// 0x12400000 (292 times). An unreadable generation gets the smaller limit and is no failure in
// itself. Rows that name no generation run with that of the base scenario, which counts as Tarn.
const InitCase initCases[] = {
    {"full, Tarn", "kestra.generation 16", true, 0, 0x12400000, true},
    {"full, before Tarn", "kestra.generation 15", true, 0, 0x1D00000, true},
    {"lite", "vexil.kind 1", true, 0, 0x12400000, true},
    {"liter", "vexil.kind 2", true, 0, 0x12400000, true},
    {"unknown kind", "vexil.kind 3", false, 0, 0x12400000, false},
    {"absent", "fault AD * undelivered", false, QIRM_NOVEXILPRESENT, 0x12400000, false},
    {"disabled", "vexil.access 1", false, QIRM_VEXIL_DISABLED, 0x12400000, false},
    {"access query fails", "fault AE * undelivered", false, QIRM_VEXIL_DISABLED, 0x12400000, false},
    {"session refused, Tarn", "fault A2:00 * cc 1", false, QIRM_GETSESSFAIL_TARN, 0x12400000, true},
    {"session refused, before Tarn", "kestra.generation 15\nfault A2:00 * cc 1", false, QIRM_GETSESSFAIL, 0x1D00000,
     true},
    {"generation unreadable", "fault sysinfo * status 1", true, 0, 0x1D00000, true},
};

TEST_F(Bound, InitialisationByStorage)
{
    for (const InitCase& c : initCases) {
        SCOPED_TRACE(c.name);
        scenario(c.scenario);
        // Needed for each row, or the generation cached by the first would decide the payload
        // limit and error code of the rest.
        GenerationType = -1;
        secureVexil* object = new secureVexil;
        ASSERT_TRUE(object->initDone);
        // Marked after construction, so that the storage-type query sent by the constructor is not
        // among the requests counted here.
        Journal journal;
        EXPECT_EQ(c.result, object->secureVexilInit());
        EXPECT_EQ(c.result, object->initDone);
        EXPECT_EQ(c.error, object->getQIRMError());
        EXPECT_EQ(c.maxPayload, object->maxPayloadSize);
        EXPECT_EQ(c.result, object->curSession.active);
        std::vector<std::string> sent = journal.requests();
        // The session start asks for 1200 s, low byte first.
        EXPECT_EQ(c.sessionStarted ? 1u : 0u, countPrefix(sent, "c0a20000b004"));
        if (c.result) {
            EXPECT_EQ(1u, countPrefix(sent, "c0a203")); // partition masks
            EXPECT_GE(countPrefix(sent, "c0a204"), 1u); // partition information
            EXPECT_GE(countPrefix(sent, "c0a206"), 1u); // detach
            EXPECT_EQ(1, vexilPartInfo[22].present);
        }
        Journal closing;
        delete object;
        // The destructor ends a session just where one was started; after a failed initialisation
        // it must send no end request.
        EXPECT_EQ(c.result ? 1u : 0u, countPrefix(closing.requests(), "c0a201"));
    }
}

TEST_F(Bound, SessionHandleLineAndCachedGeneration)
{
    marker();
    {
        secureVexil object;
        ASSERT_TRUE(object.secureVexilInit());
        Journal journal;
        // The generation was already read by secureVexilInit, so this call has to answer from the
        // cache. The journal check shows that the controller is not asked again.
        EXPECT_EQ(1, object.GetSystemGeneration());
        EXPECT_FALSE(journal.has("VNTIPMGetSystemInfoParameter"));
        char expected[64];
        // Low byte first, in hex without leading zeros: a handle of 0x0105 is logged as "(5, 1)".
        snprintf(expected, sizeof expected, "Vexil Session Handle(%x, %x)", object.curSession.handle & 0xFF,
                 object.curSession.handle >> 8);
        std::vector<std::string> log = logMessages();
        EXPECT_NE(-1, indexOf(log, expected)) << expected;
        EXPECT_NE(-1, indexOf(log, "GetSystemGeneration : Returning Cached Value:1"));
        EXPECT_NE(-1, indexOf(log, "Tarn or Tarn Plus System"));
    }
}

TEST_F(Bound, DestructorOrder)
{
    marker();
    secureVexil* object = new secureVexil;
    ASSERT_TRUE(object->secureVexilInit());
    object->cfgEntries.push_back(cfgEntry());
    Journal journal;
    delete object;
    std::vector<std::string> sent = journal.requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0u, sent[0].find("c0a201"));
    std::vector<std::string> log = logMessages();
    // Each position must be greater than the one before, starting above 0, so this chain proves
    // the order and also that none of the three lines is missing (-1).
    long ended = indexOf(log, "EndVexilSession succeeded");
    long policy = indexOf(log, "Udev and Hal udevhalUninstall ");
    long unloaded = indexOf(log, "TUVO library unloaded successfully");
    EXPECT_GT(ended, 0);
    EXPECT_GT(policy, ended);
    EXPECT_GT(unloaded, policy);
    EXPECT_EQ(unloaded, static_cast<long>(log.size()) - 1); // the log closes last
    EXPECT_EQ(nullptr, pfnCommand);
    EXPECT_EQ(0, libDebugOn);
}

TEST_F(Bound, RestartWaitsForTheController)
{
    struct Case {
        const char* name;
        const char* scenario;
        long seconds;
        size_t resets;
        size_t sessionTries;
        const char* line;
    };
    // The seconds are simulated time. When the controller never comes back, 24 refused tries at 10
    // s each follow the first 60 s: 60 + 24 * 10 = 300. A controller back at once takes 120 s and
    // a single try. Lite storage gets no reset and no try, but the first 60 s still pass.
    const Case cases[] = {
        {"back at once", "", 60 + 60, 1, 1, nullptr},
        {"never back", "coldreset.refuse 24", 60 + 24 * 10, 1, 24, "Reboot wait timeout reached"},
        {"lite storage", "vexil.kind 1", 60, 0, 0, "VEXIL Lite/Liter NOT resetting Kestra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        marker();
        scenario(c.scenario);
        secureVexil* object = new secureVexil;
        ASSERT_TRUE(object->secureVexilInit());
        object->setRestart();
        // Journal and clock are both read after setRestart and just before the delete, so what is
        // measured is the destructor's work alone.
        Journal journal;
        long before = clockSeconds();
        delete object;
        EXPECT_EQ(c.seconds, clockSeconds() - before);
        std::vector<std::string> sent = journal.requests();
        EXPECT_EQ(c.resets, countPrefix(sent, "1802"));
        // Tries after the reset ask for 60 s.
        EXPECT_EQ(c.sessionTries, countPrefix(sent, "c0a200003c00"));
        if (c.line) {
            EXPECT_NE(-1, indexOf(logMessages(), c.line));
        }
    }
}

// The request bytes (hex) of a storage sub-command with the object's session handle.
std::string storageRequest(const secureVexil& object, const char* sub, const char* rest)
{
    char handle[8];
    snprintf(handle, sizeof handle, "%02x%02x", object.curSession.handle & 0xFF, object.curSession.handle >> 8);
    return std::string("c0a2") + sub + handle + rest;
}

// Sends a storage sub-command with the object's session handle and the given bytes from byte 5 on.
uint8_t rawStorage(secureVexil& object, uint8_t sub, const std::vector<uint8_t>& rest, uint16_t requestLength,
                   uint16_t responseLength)
{
    // The buffer is shared with the library, so it is cleared first; bytes the caller does not
    // give must go out as zero. The delete further down relies on this: it gives 2 bytes after the
    // first 5 but sends 11, the last four being zero.
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    memcpy(&IPMIReqBuf.data[3], &object.curSession.handle, sizeof object.curSession.handle);
    // No bound is checked here: the caller's bytes have to fit into the buffer from byte 5 on. The
    // request length counts those first 5 as well, so the 9 bytes of the create below make 14.
    std::copy(rest.begin(), rest.end(), &IPMIReqBuf.data[5]);
    return object.IPMIRequest(sub, &IPMIReqBuf, requestLength, responseLength);
}

TEST_F(Bound, LeftoverDropBoxDeletedOnceAtInitialisation)
{
    struct Case {
        const char* name;
        unsigned number;        // the controller's number for the leftover drop box
        const char* atStartUp;  // the scenario's faults for the next object's initialisation
        const char* infoAsked;  // the partition information request of the start-up, or none
        const char* deleteSent; // the delete request of the start-up, or none
        const char* line;       // its line in the library log, or none
    };
    // The information request carries the partition's number, the delete a mask with that bit set,
    // high byte first. Number 3 is asked for as 03 and deleted as 1 << 3 = 0x0008, hence
    // "000800000000"; number 0 gives "000100000000". Where the information is refused, no delete
    // may follow.
    const Case cases[] = {
        {"removed", 3, "", "80030000", "000800000000", "A drop box left by an earlier run was removed"},
        // only the partition named SECUPD is the library's
        {"removed beside another client's partition", 3, "dynamic.other 1 OTHERS", "80030000", "000800000000",
         "A drop box left by an earlier run was removed"},
        {"its delete refused", 0, "fault A2:08 * cc 1", "80000000", "000100000000",
         "A drop box left by an earlier run could not be removed"},
        {"not reported by the partition information", 2, "fault A2:04 * cc 1", "80020000", nullptr,
         "A drop box left by an earlier run could not be removed"},
        // the library handles partition numbers 0 to 7 only
        {"beyond the numbers handled", 9, "", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator's record of the drop box it holds. Its presence shows what the controller
        // really has, independently of the library's log and return values.
        const std::string heldFile = stateDir() + "/controller/dropbox";
        scenario("dropbox.number " + std::to_string(c.number));
        {
            // An earlier run that never deleted its drop box.
            secureVexil earlier;
            ASSERT_TRUE(earlier.secureVexilInit());
            uint32_t granted = 0;
            if (c.number <= 7) {
                ASSERT_TRUE(earlier.CreateDropBox(dynDriveName, ONE_MEG, granted));
            } else {
                // the library deletes at once what it cannot record
                ASSERT_EQ(0, rawStorage(earlier, 0x07, {0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', USB_KEY}, 14, 9));
            }
        }
        // The earlier object is gone by now, and its session with it, but the drop box must have
        // outlived both; otherwise the start-up below would have nothing to find.
        ASSERT_TRUE(exists(heldFile));
        // What an earlier drop box of this process left in row 0.
        vexilPartInfo[dynPartSlot].partMask = 0x0040;
        // The mask 0x0040 belongs to none of the numbers tested. A delete built from row 0 instead
        // of from the partition found would therefore differ from the expected request.
        vexilPartInfo[dynPartSlot].present = 1;

        marker();
        scenario(c.atStartUp);
        auto* object = new secureVexil;
        Journal journal;
        EXPECT_TRUE(object->secureVexilInit());
        EXPECT_TRUE(object->initDone);
        EXPECT_EQ(QIRM_OK_CODE, object->getQIRMError());
        std::vector<std::string> sent = journal.requests();
        const std::string info = c.infoAsked ? storageRequest(*object, "04", c.infoAsked) : "";
        const std::string removal = c.deleteSent ? storageRequest(*object, "08", c.deleteSent) : "";
        // Where no request is expected the text is empty and matches nothing sent, so the count of
        // 0 holds.
        EXPECT_EQ(c.infoAsked ? 1 : 0, std::count(sent.begin(), sent.end(), info));
        // Counts deletes with any mask, so one aimed at a wrong partition shows up as well.
        EXPECT_EQ(c.deleteSent ? 1u : 0u, countPrefix(sent, storageRequest(*object, "08", "")));
        if (c.deleteSent) {
            // after the detach of everything, and the last request of the start-up
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(removal, sent.back());
            const std::string detachAll = storageRequest(*object, "06", "00ff000000ff0000");
            EXPECT_EQ(1, std::count(sent.begin(), sent.end(), detachAll));
        }
        std::vector<std::string> log = logMessages();
        // Compares two truth values: one of the two messages has to appear exactly where the case
        // names a line. The check after it settles which one.
        EXPECT_EQ(c.line != nullptr, indexOf(log, "A drop box left by an earlier run was removed") != -1 ||
                                         indexOf(log, "A drop box left by an earlier run could not be removed") != -1);
        if (c.line) {
            EXPECT_NE(-1, indexOf(log, c.line));
        }
        // Row 0 as the start-up found it, whatever became of the leftover.
        EXPECT_EQ(0x0040, vexilPartInfo[dynPartSlot].partMask);
        EXPECT_EQ(1, vexilPartInfo[dynPartSlot].present);
        // Taken from the expected log line and true for the first two cases. It decides the rest
        // of the round: whether the controller still holds the leftover, and whether a new drop
        // box can be created.
        const bool removed = c.line && std::string(c.line).find("was removed") != std::string::npos;
        EXPECT_EQ(!removed, exists(heldFile));

        // The object's own drop box then fares as on a clean controller, or is refused as it always was.
        scenario("");
        uint32_t granted = 0;
        // The faults were lifted just above, so a refusal here comes from the leftover that still
        // stands and not from the scenario.
        EXPECT_EQ(removed, object->CreateDropBox(dynDriveName, ONE_MEG, granted));
        if (removed) {
            // Without a number in the scenario the new drop box gets partition 0, so row 0 now
            // holds 1 << 0 = 0x0001 in place of the planted mask, and the delete carries the same
            // value.
            EXPECT_EQ(0x0001, vexilPartInfo[dynPartSlot].partMask);
            Journal deleting;
            EXPECT_TRUE(object->DeleteDropBox());
            EXPECT_EQ(std::vector<std::string>{storageRequest(*object, "08", "000100000000")}, deleting.requests());
        } else if (c.number > 7) {
            // not the library's to find: the test takes it away
            const auto bit = static_cast<uint16_t>(1u << c.number);
            EXPECT_EQ(0,
                      rawStorage(*object, 0x08, {static_cast<uint8_t>(bit >> 8), static_cast<uint8_t>(bit)}, 11, 11));
        }
        delete object;
        // Reached with the file still there when the delete or the information was refused. With
        // the faults lifted, one more start-up has to clear it, so the next case begins with an
        // empty controller.
        if (exists(heldFile)) {
            // the next start-up on a controller that takes the delete again
            secureVexil next;
            EXPECT_TRUE(next.secureVexilInit());
        }
        EXPECT_FALSE(exists(heldFile));
        // The table outlives the objects, so the planted row is cleared for the next case and for
        // later tests.
        vexilPartInfo[dynPartSlot].partMask = 0;
        vexilPartInfo[dynPartSlot].present = 0;
    }
}

// ---------------------------------------------------------------- unrecognised host

using UnknownHost = InSandbox;

// An unknown system does not stop construction, which still sets initDone and records the error;
// it is secureVexilInit that refuses.
TEST_F(UnknownHost, BoundButNotInitialised)
{
    marker();
    secureVexil object;
    EXPECT_TRUE(object.initDone);
    EXPECT_EQ(QIRM_UNSUPPORTEDOS, object.getQIRMError());
    EXPECT_EQ(-1, object.osType);
    EXPECT_NE(-1, indexOf(logMessages(), "Unsupported OS"));
    Journal journal;
    // An arbitrary mark. That it survives, with the generation still unread and no request sent,
    // shows that initialisation gives up before any of its work.
    object.maxPayloadSize = 7;
    EXPECT_FALSE(object.secureVexilInit());
    EXPECT_FALSE(object.initDone);
    EXPECT_EQ(7u, object.maxPayloadSize);
    EXPECT_EQ(-1, GenerationType);
    EXPECT_TRUE(journal.requests().empty());
}

// ---------------------------------------------------------------- no IPMI library at start

using NoLibrary = InSandbox;

TEST_F(NoLibrary, ScriptMissing)
{
    marker();
    {
        secureVexil object;
        EXPECT_FALSE(object.initDone);
        EXPECT_EQ(QIRM_TUVONOTPRES, object.getQIRMError());
        EXPECT_EQ(-1, object.osType); // detection skipped
        EXPECT_EQ(nullptr, pfnCommand);
    }
    // Read after the object is gone, because the uninstall line comes from its destructor.
    std::vector<std::string> log = logMessages();
    EXPECT_NE(-1, indexOf(log, "Error! Unable to find krvpellaminstall.sh script"));
    EXPECT_NE(-1, indexOf(log, "QIRM Library initialization failed"));
    EXPECT_NE(-1, indexOf(log, "UnInstallIPMI failed")); // the uninstall still runs
}

TEST_F(NoLibrary, InstallFails)
{
    marker();
    packageFile("krvpellaminstall.sh");
    scenario("ipmi.install 1");
    Journal journal;
    {
        secureVexil object;
        EXPECT_FALSE(object.initDone);
        EXPECT_EQ(QIRM_TUVOINSTALLERROR, object.getQIRMError());
    }
    EXPECT_TRUE(journal.has("krvpellaminstall.sh install -> 1"));
    EXPECT_NE(-1, indexOf(logMessages(), "Error! Unable to execute krvpellaminstall.sh install"));
}

TEST_F(NoLibrary, InstalledForTheRunAndRemovedAfterIt)
{
    // A package directory whose name the shell would otherwise interpret.
    std::string odd = work + "/pkg $(touch planted);x `touch tick` 'q\"";
    // The name holds a command substitution, a semicolon, backticks, blanks and both kinds of
    // quote. If it reached a shell unquoted, "planted" or "tick" would be created; the checks
    // below look for "planted" both here and in the parent directory.
    ASSERT_EQ(0, mkdir(odd.c_str(), 0755));
    ASSERT_EQ(0, chdir(odd.c_str()));
    marker();
    packageFile("krvpellaminstall.sh");
    Journal journal;
    {
        secureVexil object;
        EXPECT_TRUE(object.initDone);
        EXPECT_EQ(QIRM_OK_CODE, object.getQIRMError());
        EXPECT_TRUE(exists("/opt/zelk/krv/lib/libvntipm.so.5"));
        EXPECT_TRUE(object.secureVexilInit());
    }
    // The library file is there while the object lives and gone afterwards, so the install belongs
    // to the constructor and the uninstall to the destructor.
    EXPECT_TRUE(journal.has("krvpellaminstall.sh install -> 0"));
    EXPECT_TRUE(journal.has("krvpellaminstall.sh uninstall -> 0"));
    EXPECT_FALSE(exists("/opt/zelk/krv/lib/libvntipm.so.5"));
    EXPECT_FALSE(exists(work + "/planted"));
    EXPECT_FALSE(exists(odd + "/planted"));
    EXPECT_FALSE(exists(odd + "/tick"));
    std::vector<std::string> log = logMessages();
    EXPECT_NE(-1, indexOf(log, "krvpellaminstall.sh install successful"));
    EXPECT_NE(-1, indexOf(log, "TUVO library found at /opt/zelk/krv/lib"));
}

// ---------------------------------------------------------------- ESX 4.1 with the USB arbitrator

using Esx = InSandbox;

TEST_F(Esx, ArbitratorRunningStopsConstruction)
{
    marker();
    // The policy file is supplied so that its absence from the system directory shows that
    // construction stopped before installing it, not that there was nothing to install.
    packageFile("10-ignore-secupd.fdi");
    {
        secureVexil object;
        EXPECT_FALSE(object.initDone);
        EXPECT_EQ(QIRM_ESX_USBARBITRATOR_SERVICE_RUNNING, object.getQIRMError());
        EXPECT_EQ(ESX4_1, object.osType);
        EXPECT_FALSE(exists("/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi "));
        EXPECT_FALSE(exists("/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi"));
    }
    std::vector<std::string> log = logMessages();
    EXPECT_NE(-1, indexOf(log, "usbarbitrator serice is running.. please stop it"));
    EXPECT_EQ(-1, indexOf(log, "Udev and Hal successfully Installed"));
}

} // namespace

// ---------------------------------------------------------------- a library without some entries

using NoCommandEntry = InSandbox;

// The error code is the same as for a failed install; the log line naming the entry tells the two
// apart. The library did load, so it has to be unloaded again, and the command pointer must stay
// null.
TEST_F(NoCommandEntry, LoadsButDoesNotBind)
{
    marker();
    {
        secureVexil object;
        EXPECT_FALSE(object.initDone);
        EXPECT_EQ(QIRM_TUVOINSTALLERROR, object.getQIRMError());
        EXPECT_EQ(nullptr, pfnCommand);
    }
    std::vector<std::string> log = logMessages();
    EXPECT_NE(-1, indexOf(log, "Error! Unable to bind VNTIPMCommand"));
    EXPECT_NE(-1, indexOf(log, "TUVO library unloaded successfully"));
    EXPECT_EQ(-1, indexOf(log, "UnInstallIPMI failed")); // found loadable: nothing uninstalled
}

using NoSystemInfo = InSandbox;

TEST_F(NoSystemInfo, GenerationUnreadable)
{
    marker();
    // The refused session makes the choice visible in the error code: an unreadable generation is
    // treated as before Tarn, giving QIRM_GETSESSFAIL and the smaller payload limit.
    scenario("fault A2:00 * cc 1");
    secureVexil object;
    ASSERT_TRUE(object.initDone);
    EXPECT_FALSE(object.secureVexilInit());
    EXPECT_EQ(-1, GenerationType);
    EXPECT_EQ(QIRM_GETSESSFAIL, object.getQIRMError());
    EXPECT_EQ(0x1D00000u, object.maxPayloadSize);
    EXPECT_NE(-1, indexOf(logMessages(), "GetSystemGeneration : pfnGetSystemInfo is NULL "));
}

using NoFreeEntry = InSandbox;

TEST_F(NoFreeEntry, GenerationStillRead)
{
    marker();
    Journal journal;
    secureVexil object;
    // Called without secureVexilInit. SetUp cleared the cache, so this is a real read, and its
    // value must be returned even though the buffer cannot be freed.
    EXPECT_EQ(1, object.GetSystemGeneration());
    EXPECT_NE(-1, indexOf(logMessages(), "Unable to Free Memory"));
    EXPECT_FALSE(journal.has("VNTIPMIFreeGeneric"));
}
