// The secure-update steps of a signed package and the power-cycle flag, against
// the simulated controller's three entry points (Red Hat 5 host, VEX022 as
// static partition 1): arguments as journaled, the pending protocol, failures
// with their status text, and every response block given back exactly once.
#include <gtest/gtest.h>

#include "host_sandbox.h"
#include "md5wrapper.h"
#include "secureVexil.h"
#include "secure_update_calls.h"

namespace
{

using secupd::BEGIN;
using secupd::calls;
using secupd::END;
using secupd::expectBlocksFreedOnce;
using secupd::nextCall;
using secupd::PROCESS;

// Drives beginSecureUpdate, processSecureUpdate and endSecureUpdate one at a time, without a
// queued package, so each step's arguments and failures can be checked apart from the full copy
// sequence.
class Steps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmsteps"));
        halAsFound = hostsim::halState();
    }
    // Does not reset the pointer, so a loop that calls this by hand must set object to nullptr
    // before the next SetUp. Otherwise a later TearDown would reach a deleted object.
    void TearDown() override
    {
        if (object != nullptr && hostsim::exists(hostsim::state() + "/controller/dropbox")) {
            hostsim::setScenario("");
            EXPECT_TRUE(object->endSecureUpdate()); // a case that stopped early gives the drop box back
        }
        delete object;
        hostsim::expectHostClean(halAsFound);
        EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/dropbox"));
    }

    void start(const std::string& scenario)
    {
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        // Kept as decimal text because the journal prints the arguments in decimal and the tests
        // match them as strings.
        handle = std::to_string(object->curSession.handle);
        from = hostsim::journal().size();
        // Read after the session is open, so a difference from it covers only the waiting done by
        // the step under test.
        clockAtStart = hostsim::clock();
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    std::string handle;
    size_t from = 0;
    double clockAtStart = 0;
};

// 41943040 bytes are 1280 blocks of 32768, the number expected both in the journal and in the log.
// The refused hash in the middle also shows that a failed process step leaves the update open for
// the end step to close.
TEST_F(Steps, BeginHashEndOfFortyMebibytes)
{
    start("");
    ASSERT_TRUE(object->beginSecureUpdate(41943040));
    std::vector<std::string> begin = calls(from, BEGIN);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_NE(begin[0].find(" args=0,255,1200,1280," + handle + ",750 -> status=0 block="), std::string::npos)
        << begin[0];
    EXPECT_EQ(hostsim::logCount("beginSecureUpdate : Payload Size : 1280"), 1u);
    EXPECT_EQ(hostsim::logCount("beginSecureUpdate Succeeded"), 1u);
    // The drop box it makes available has the announced size.
    EXPECT_NE(hostsim::readFile(hostsim::state() + "/controller/dropbox").find("bytes=41943040"), std::string::npos);

    // The hash travels as its 16 bytes; a wrong one is refused by the controller.
    ASSERT_FALSE(object->processSecureUpdate("00112233445566778899aabbccddeeff"));
    std::vector<std::string> process = calls(from, PROCESS);
    ASSERT_EQ(process.size(), 1u);
    // The fourth argument is the length of the binary hash: the 32 hex digits passed in become 16
    // bytes.
    EXPECT_NE(process[0].find(" args=0,255,0,16," + handle + ",750 hash=00112233445566778899aabbccddeeff -> status=1"),
              std::string::npos)
        << process[0];
    EXPECT_EQ(hostsim::logCount("processSecureUpdate : pfnProcessSecureUpdate failed : Return Code - 0x0001"), 1u);

    ASSERT_TRUE(object->endSecureUpdate());
    std::vector<std::string> end = calls(from, END);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_NE(end[0].find(" args=0,255,0," + handle + ",750 -> status=0 block="), std::string::npos) << end[0];
    EXPECT_EQ(hostsim::logCount("endSecureUpdate Succeeded"), 1u);
    // Ending the update takes the drop box volume away as well, not just the controller's record
    // of it.
    EXPECT_FALSE(hostsim::exists(hostsim::state() + "/partitions/SECUPD"));
    expectBlocksFreedOnce(from);
}

TEST_F(Steps, PendingThenDonePollsItsSubCommand)
{
    // "pending 2 0" means two polls answered as still pending and then completion with code 0,
    // which makes the three polls counted below.
    start(nextCall(BEGIN, "pending 2 0"));
    // 0x100000 bytes are 32 blocks of 32768, the count looked for in the drop box record once the
    // polling is done.
    ASSERT_TRUE(object->beginSecureUpdate(0x100000));
    EXPECT_NE(calls(from, BEGIN)[0].find(" -> status=4098 block="), std::string::npos);
    // Three polls of sub-command 0x20 (bytes 3-4 the handle, byte 5 the sub-command), a second apart.
    std::vector<std::string> polls = hostsim::requestsOf(from, "0a");
    ASSERT_EQ(polls.size(), 3u);
    for (const std::string& poll : polls) {
        // Requests are journaled as hex text with two characters a byte, so byte 5, counted from
        // 0, starts at character 10.
        EXPECT_EQ(poll.substr(10, 2), "20") << poll;
    }
    EXPECT_EQ(hostsim::clock() - clockAtStart, 3);
    EXPECT_EQ(hostsim::logCount("beginSecureUpdate : pfnBeginSecureUpdate returned Pending status"), 1u);
    EXPECT_EQ(hostsim::logCount("beginSecureUpdate Succeeded"), 1u);
    // The step took effect at the poll that completed it.
    EXPECT_NE(hostsim::readFile(hostsim::state() + "/controller/dropbox").find("blocks=32"), std::string::npos);
    expectBlocksFreedOnce(from);
}

TEST_F(Steps, FailuresOfEachStep)
{
    struct Case {
        std::string action;  // fault of the step's next call
        const char* entry;   // the step
        std::string logLine; // what the library log shows
        // A refusal or an undelivered call must fail at once, without polling. Only a pending
        // answer may lead to "0a" requests.
        bool pollsExpected;
    } cases[] = {
        {"status 5", BEGIN, "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x0005", false},
        {"undelivered", BEGIN, "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x0001", false},
        {"pending 1 4", BEGIN, "beginSecureUpdate : PollVexilCmdComplete function returned false", true},
        {"status 4660", END, "endSecureUpdate : pfnEndSecureUpdate failed : Return Code - 0x1234", false},
        {"pending 0 1", END, "endSecureUpdate : PollVexilCmdComplete function returned false", true},
        {"pending 0 1", PROCESS, "processSecureUpdate : PollVexilCmdComplete function returned false", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.action);
        // The process and end cases run without a begun update. The injected fault decides the
        // answer of the step's next call, so no earlier step is needed.
        start(nextCall(c.entry, c.action));
        bool result = false;
        // This compares addresses, not text. It works because the table holds the very constants
        // BEGIN, PROCESS and END; a literal with the same characters need not compare equal.
        if (c.entry == BEGIN) {
            result = object->beginSecureUpdate(0x100000);
        } else if (c.entry == PROCESS) {
            result = object->processSecureUpdate("00112233445566778899aabbccddeeff");
        } else {
            result = object->endSecureUpdate();
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(hostsim::logCount(c.logLine), 1u);
        EXPECT_EQ(hostsim::requestsOf(from, "0a").empty(), !c.pollsExpected);
        expectBlocksFreedOnce(from);
        TearDown();
        // TearDown has deleted the object but left the pointer set. Clearing it keeps the next
        // TearDown from using it, should start() not get as far as making a new one.
        object = nullptr;
        SetUp();
    }
}

// Calls the entry points directly, since the object's own methods send the right fixed values and
// could not produce these refusals. It checks the simulated controller that the other tests rely
// on.
TEST_F(Steps, ControllerRefusesWrongFixedValuesAndForeignHandles)
{
    start("");
    auto begin = reinterpret_cast<PFN_VNTIPMOEMVexilBeginSecureUpdate>(GetFunctPtr(BEGIN));
    auto end = reinterpret_cast<PFN_VNTIPMOEMVexilEndSecureUpdate>(GetFunctPtr(END));
    ASSERT_NE(begin, nullptr);
    ASSERT_NE(end, nullptr);
    uint16_t own = object->curSession.handle;
    // Each row changes one value of an otherwise valid begin call, so a refusal can be put down to
    // that value alone.
    struct Call {
        int32_t reserved, target, option;
        uint16_t handle;
        int32_t timeout;
        int32_t status;
        // Empty for the foreign handle: that call is answered with status 3 and a response block,
        // whereas a wrong fixed value gives 0xC7 and no block.
        const char* refusal;
    } refused[] = {
        {1, 255, 1200, own, 750, 0xC7, "first argument not 0"},
        {0, 254, 1200, own, 750, 0xC7, "second argument not 255"},
        {0, 255, 0, own, 750, 0xC7, "third argument not 1200"},
        {0, 255, 1200, own, 0, 0xC7, "time-out not 750"},
        {0, 255, 1200, static_cast<uint16_t>(own + 1), 750, 3, ""},
    };
    for (const Call& c : refused) {
        SCOPED_TRACE(c.refusal);
        size_t mark = hostsim::journal().size();
        uint8_t output = 0xEE;
        // Starts at a value no row expects, so a call that left the status unwritten would be
        // noticed.
        int32_t status = 1;
        void* block = begin(c.reserved, c.target, c.option, 32, c.handle, c.timeout, &output, &status);
        EXPECT_EQ(status, c.status);
        std::vector<std::string> line = calls(mark, BEGIN);
        ASSERT_EQ(line.size(), 1u);
        if (c.refusal[0] != '\0') {
            EXPECT_EQ(block, nullptr);
            EXPECT_NE(line[0].find(std::string("refused=") + c.refusal), std::string::npos) << line[0];
        } else {
            ASSERT_NE(block, nullptr);
            // The block came from a direct call, so the test has to give it back itself.
            object->freeResponsePtr(block);
        }
        EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/dropbox"));
    }
    // A hash of another length is refused before it is read.
    auto process = reinterpret_cast<PFN_VNTIPMOEMVexilProcessSecureUpdate>(GetFunctPtr(PROCESS));
    ASSERT_NE(process, nullptr);
    const uint8_t hash[16] = {};
    uint8_t output = 0;
    int32_t status = 1;
    size_t mark = hostsim::journal().size();
    // Apart from the length of 15, the arguments are those processSecureUpdate sends, so only the
    // length can cause the refusal.
    EXPECT_EQ(process(0, 255, 0, 15, own, 750, hash, &output, &status), nullptr);
    EXPECT_EQ(status, 0xC7);
    EXPECT_NE(calls(mark, PROCESS).at(0).find("refused=hash length not 16"), std::string::npos);

    // An end without a begun update is refused too.
    status = 1;
    void* block = end(0, 255, 0, own, 750, &output, &status);
    EXPECT_EQ(status, 3);
    object->freeResponsePtr(block);
}

// The hash step takes the drop box only as the begin step announced it and only
// once the host has let go of it; the volume is the host's to fill until then.
TEST_F(Steps, HashStepTakesOnlyAnAnnouncedAndReleasedDropBox)
{
    // Written to the drop box as update.xml, while its MD5 is what the process step receives, so
    // both must come from this one string.
    const std::string update = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n"
                               "\t<File order=\"1\"><Source>pkg.zip</Source><Destination>vex022/.</Destination>"
                               "<Mode>signedunzip</Mode></File>\n</VEXIL_Update>\n\n";
    struct Case {
        const char* name;
        // 32 blocks are 1048576 bytes. The first case leaves 4096 of them for the signature and
        // the two XML files; the second exceeds them by one byte with the package alone.
        size_t packageBytes;
        bool released;       // unmounted before the hash step
        std::string refusal; // the controller's journal line, empty when it takes the package
    } cases[] = {
        {"a package within the blocks, released", 0x100000 - 4096, true, ""},
        {"a package larger than the blocks", 0x100000 + 1, true, "drop box holds "},
        {"the drop box still mounted", 4096, false, "drop box still mounted on the host at /tmp/SECUPD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("");
        ASSERT_TRUE(object->beginSecureUpdate(0x100000)); // 32 blocks
        ASSERT_TRUE(object->mountDynPartition());
        char mountPoint[1024] = "";
        object->getDynPartDrive(dynDriveName.c_str(), mountPoint);
        std::string box = mountPoint;
        // Asserted before anything is written, because the files below go to whatever path was
        // returned.
        ASSERT_EQ(box, "/tmp/SECUPD/");
        std::string package(c.packageBytes, 'p');
        md5wrapper md5;
        hostsim::writeFile(box + "pkg.zip", package);
        hostsim::writeFile(box + "pkg.zip.sig", md5.getHashFromString(package));
        hostsim::writeFile(box + "package.xml", "<SoftwareComponent/>\n");
        hostsim::writeFile(box + "update.xml", update);
        if (c.released) {
            ASSERT_TRUE(object->unmountDynPartition());
        }
        // Taken after the begin and mount, so that exactly one process call is expected from here
        // on.
        size_t mark = hostsim::journal().size();
        EXPECT_EQ(object->processSecureUpdate(md5.getHashFromString(update)), c.refusal.empty());
        std::vector<std::string> process = calls(mark, PROCESS);
        ASSERT_EQ(process.size(), 1u);
        EXPECT_NE(process[0].find(c.refusal.empty() ? " -> status=0 " : " -> status=1 "), std::string::npos)
            << process[0];
        bool refusedSo = false;
        for (const std::string& line : hostsim::journal()) {
            // The refusal is matched by its beginning only, so the amount after "drop box holds "
            // need not be known. Each refusal text belongs to one case, so searching the whole
            // journal cannot confuse them.
            refusedSo = refusedSo ||
                        (!c.refusal.empty() && line.find(" kestra secure-update " + c.refusal) != std::string::npos);
        }
        EXPECT_EQ(refusedSo, !c.refusal.empty());
        // The package may appear in the partition only if the controller took it; a refusal must
        // leave nothing behind.
        EXPECT_EQ(hostsim::exists(hostsim::state() + "/partitions/VEX022/pkg.zip"), c.refusal.empty());
        if (!c.released) {
            // The case that kept the volume mounted has to release it now, before the update is
            // ended and TearDown checks the host.
            ASSERT_TRUE(object->unmountDynPartition());
        }
        EXPECT_TRUE(object->endSecureUpdate());
        expectBlocksFreedOnce(from);
        TearDown();
        object = nullptr;
        SetUp();
        // The accepted case leaves its package in the partition, where it would make the next
        // case's check for an absent file fail.
        ASSERT_EQ(system(("rm -rf " + hostsim::state() + "/partitions/VEX022/pkg.zip").c_str()), 0);
    }
}

TEST_F(Steps, PowerCycleFlagWithAndWithoutSession)
{
    start("");
    ASSERT_TRUE(object->regPowerCycle() == 0);
    std::vector<std::string> flags = hostsim::requestsOf(from, "11");
    ASSERT_EQ(flags.size(), 1u);
    char handleHex[8];
    // The handle travels low byte first: 0x1234 would appear as "3412".
    snprintf(handleHex, sizeof handleHex, "%02x%02x", object->curSession.handle & 0xFF, object->curSession.handle >> 8);
    // Characters 6 to 9 are bytes 3 and 4, the handle; the flag value checked next is byte 6, at
    // character 12.
    EXPECT_EQ(flags[0].substr(6, 4), handleHex);
    EXPECT_EQ(flags[0].substr(12, 2), "05");
    EXPECT_EQ(hostsim::logCount("Setting the SSM flag succeeded"), 1u);

    // Without a session the request still goes, with handle 0, and the controller refuses it.
    ASSERT_TRUE(object->EndVexilSession());
    // A new mark keeps the first, successful request out of the count.
    size_t mark = hostsim::journal().size();
    EXPECT_EQ(object->regPowerCycle(), -1);
    flags = hostsim::requestsOf(mark, "11");
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].substr(6, 4), "0000");
    EXPECT_EQ(hostsim::logCount("Setting the SSM flag failed"), 1u);
}

} // namespace
