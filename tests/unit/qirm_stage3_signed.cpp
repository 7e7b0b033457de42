// A signed package handed to the simulated controller through the secure
// update (Red Hat 5 host, VEX022 as static partition 1): the package, its
// signature and "package.xml" unpacked into VEX022, the size limit, and each
// failure with whether the secure update was ended, the host left clean and
// every response block given back once.
#include <gtest/gtest.h>

#include <functional>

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

// An empty path yields the partition's directory with a trailing slash, which SetUp extends with
// "*" to empty it.
std::string vex022(const std::string& path)
{
    return hostsim::state() + "/partitions/VEX022/" + path;
}

// Each test may run several cases in a loop. After a case it calls TearDown and SetUp by hand, so
// that every case gets a fresh run directory and object, and the pair gtest calls itself encloses
// the whole loop.
class Signed : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmsigned"));
        halAsFound = hostsim::halState();
        hostsim::writeFile("pkg.zip", "signed package bytes");
        md5wrapper md5;
        // The signature the controller accepts is the MD5 of the package as hex text. It must be
        // made after pkg.zip is written, since it is computed from the file on disk.
        hostsim::writeFile("pkg.zip.sig", md5.getHashFromFile("pkg.zip") + "\n");
        hostsim::writeFile("package.xml", "<SoftwareComponent/>\n");
        // The partition is emptied so that a package unpacked by an earlier case cannot satisfy a
        // later check. The shell expands the "*", so the directory itself stays.
        ASSERT_EQ(system(("rm -rf " + vex022("") + "* ").c_str()), 0);
    }
    // The order matters: a drop box still on the controller is given back while the object and its
    // session exist, and with the scenario cleared so that a case's injected fault cannot hit this
    // end step. Only after the object is deleted is the host compared with the state SetUp
    // recorded.
    void TearDown() override
    {
        if (object != nullptr && hostsim::exists(hostsim::state() + "/controller/dropbox")) {
            hostsim::setScenario("");
            EXPECT_TRUE(object->endSecureUpdate());
        }
        delete object;
        // The loops call TearDown by hand and gtest calls it once more at the end. Without the
        // reset that second call would use and delete the same object again.
        object = nullptr;
        hostsim::expectHostClean(halAsFound);
        EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/dropbox"));
    }

    // A ready object whose session holds the signed package for `destination`.
    void start(const std::string& scenario, const std::string& destination = "vex022/pkg.zip")
    {
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        ASSERT_TRUE(object->StartCopyFile());
        ASSERT_TRUE(object->AddFile("pkg.zip", destination, modeSignedUnzip));
        // Taken after the session is open and the package queued, so calls(from, ...) sees only
        // what the test itself triggers.
        from = hostsim::journal().size();
    }

    // Asks the object for the size of the queue as it stands, so it needs start() first and gives
    // the expected value for the begin arguments and for the limit.
    uint32_t payloadSize()
    {
        uint32_t size = 0;
        object->CalculateAndAdjustPayloadSize(size);
        return size;
    }

    // What the log shows after "copyPayload failed": the end step's verdict.
    std::vector<std::string> afterFailure() const
    {
        std::vector<std::string> log = hostsim::logMessages();
        std::vector<std::string> out;
        // Verdicts logged before "copyPayload failed" are skipped. That is why the "end refused"
        // case expects an empty list: there the failed end is itself the cause and is logged
        // first.
        bool seen = false;
        for (const std::string& m : log) {
            if (seen && (m == "EndSecureUpdate succeeded" || m == "EndSecureUpdate Failed")) {
                out.push_back(m);
            }
            seen = seen || m == "copyPayload failed";
        }
        return out;
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
};

TEST_F(Signed, PackageUnpackedIntoItsPartition)
{
    for (const char* destination : {"vex022/pkg.zip", "vex022/159/pkg.zip"}) {
        SCOPED_TRACE(destination);
        start("", destination);
        uint32_t size = payloadSize();
        // 0x10000 + 5 * 0x100000 is 65536 + 5242880 = 5308416 bytes.
        EXPECT_EQ(size, 0x10000u + 5 * 0x100000u); // a small package: 64 KiB, the margin and four more
        ASSERT_TRUE(object->CompleteSignedUnzip());
        EXPECT_EQ(object->l_state, 0u);
        EXPECT_TRUE(object->copyVerified);
        // Drops the seven characters of "vex022/", leaving "pkg.zip" or "159/pkg.zip": the path in
        // the drop box and, after unpacking, the path inside the partition.
        std::string source = std::string(destination).substr(7);
        EXPECT_EQ(hostsim::readFile(vex022(source)), "signed package bytes");

        std::vector<std::string> begin = calls(from, BEGIN);
        ASSERT_EQ(begin.size(), 1u);
        // The size is announced in blocks of 32 KiB, hence the shift by 15: 5308416 >> 15 is 162.
        EXPECT_NE(begin[0].find(",255,1200," + std::to_string(size >> 15) + ","), std::string::npos) << begin[0];
        ASSERT_EQ(calls(from, PROCESS).size(), 1u);
        ASSERT_EQ(calls(from, END).size(), 1u);
        // The File element names the package by its drop-box path and the partition's root.
        std::string element = "\t<File order=\"1\"><Source>" + source +
                              "</Source><Destination>vex022/.</Destination><Mode>signedunzip</Mode></File>\n";
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n" + element + "</VEXIL_Update>\n\n";
        // The same text is checked twice, in the debug log and through the MD5 handed to the
        // process step, so any change of a tab, a newline or the element order in the generated
        // XML fails here.
        EXPECT_NE(hostsim::readFile("QIRM_DBG.log").find(text), std::string::npos);
        md5wrapper md5;
        EXPECT_NE(calls(from, PROCESS)[0].find(" hash=" + md5.getHashFromString(text) + " "), std::string::npos);
        // The drop box held the package, its signature and package.xml at the root.
        std::vector<std::string> ops;
        // The whole journal is searched and the last match taken, which is the unpacking of the
        // current destination.
        for (const std::string& line : hostsim::journal()) {
            if (line.find(" kestra op mode=signedunzip ") != std::string::npos) {
                ops.push_back(line);
            }
        }
        ASSERT_FALSE(ops.empty());
        EXPECT_NE(ops.back().find(" -> ok"), std::string::npos) << ops.back();
        EXPECT_EQ(hostsim::logCount("doCopy of Package XML file succeeded"), 1u);
        EXPECT_EQ(hostsim::logCount("EndSecureUpdate succeeded"), 1u);
        expectBlocksFreedOnce(from);
        // Closes this destination with all of TearDown's host checks, then prepares the next one.
        // After the last destination the fresh setup is left for gtest's own TearDown.
        TearDown();
        SetUp();
    }
}

// A hang-up or kill that arrives while a step waits for the controller's
// answer, the library holding both off: the step is answered, and the
// package goes through as without it.
TEST_F(Signed, HangUpOrKillWhileAStepWaitsForItsAnswer)
{
    for (const char* entry : {BEGIN, PROCESS, END}) {
        for (const char* signal : {"HUP", "TERM"}) {
            SCOPED_TRACE(std::string(entry) + " " + signal);
            start(std::string("signal ") + entry + " * " + signal + " wait\n");
            ASSERT_TRUE(object->CompleteSignedUnzip());
            EXPECT_EQ(hostsim::readFile(vex022("pkg.zip")), "signed package bytes");
            std::vector<std::string> step = calls(from, entry);
            ASSERT_EQ(step.size(), 1u);
            EXPECT_EQ(step[0].find("interrupted"), std::string::npos) << step[0];
            std::vector<std::string> all = hostsim::journal();
            std::vector<std::string> sent;
            for (size_t i = from; i < all.size(); ++i) {
                size_t at = all[i].find(" ipmi signal ");
                if (at != std::string::npos) {
                    sent.push_back(all[i].substr(at + 1, all[i].find(" pid=") - at - 1));
                }
            }
            EXPECT_EQ(sent, std::vector<std::string>{std::string("ipmi signal ") + signal});
            expectBlocksFreedOnce(from);
            TearDown();
            SetUp();
        }
    }
}

TEST_F(Signed, SizeLimit)
{
    start("");
    object->maxPayloadSize = payloadSize();
    ASSERT_TRUE(object->CompleteSignedUnzip()); // equal passes
    TearDown();
    SetUp();

    start("");
    // One byte under the computed size is enough to refuse, which together with the equal case
    // above pins the limit as inclusive.
    object->maxPayloadSize = payloadSize() - 1;
    EXPECT_FALSE(object->CompleteSignedUnzip());
    EXPECT_EQ(object->getQIRMError(), QIRM_PAYLOADSIZEGTMAX);
    EXPECT_EQ(object->l_state, 0u);
    // The limit is checked before the controller is involved, so nothing was begun and no end step
    // is due.
    EXPECT_TRUE(calls(from, BEGIN).empty());
    EXPECT_EQ(hostsim::logCount("Payload size exceeds Maximum Dynamic partition size."), 1u);
}

TEST_F(Signed, FailuresAndWhetherTheUpdateWasEnded)
{
    struct Case {
        const char* name;
        std::function<std::string()> scenario; // made when the case starts: the controller counts calls
        // Runs after start() has queued the package and before CompleteSignedUnzip, so it can
        // change the queue or the files behind the object's back.
        std::function<void(secureVexil&)> prepare;
        uint8_t code;
        const char* logLine;
        std::vector<std::string> ended; // the end step's verdict after "copyPayload failed"
    } cases[] = {
        {"begin refused with status 5",
         [] { return nextCall(BEGIN, "status 5"); },
         nullptr,
         QIRM_BEGIN_SECUREUPDATE_FAILED,
         "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x0005",
         {}},
        {"begin pending then failed",
         [] { return nextCall(BEGIN, "pending 2 1"); },
         nullptr,
         QIRM_BEGIN_SECUREUPDATE_FAILED,
         "Begin Secure Update failed.",
         {}},
        {"drop box never mounts",
         [] { return std::string("mount.fail 100000"); },
         nullptr,
         QIRM_FINDMOUNTERR,
         "mountDynPartition did not succeed.",
         {"EndSecureUpdate succeeded"}},
        {"fill fails: the first operation is no file",
         nullptr,
         [](secureVexil& o) { o.cfgEntries.front().mode = modeFileMove; },
         QIRM_FINDMOUNTERR,
         "doCopy of Payload zip failed",
         {"EndSecureUpdate succeeded"}},
        {"signature refused by the controller",
         nullptr,
         [](secureVexil&) { hostsim::writeFile("pkg.zip.sig", "0123456789abcdef0123456789abcdef\n"); },
         QIRM_PROCESS_SECUREUPDATE_FAILED,
         "processSecureUpdate failed",
         {"EndSecureUpdate succeeded"}},
        {"hash hand-over fails and so does the end",
         [] { return nextCall(PROCESS, "status 5") + "\n" + nextCall(END, "status 5"); },
         nullptr,
         QIRM_PROCESS_SECUREUPDATE_FAILED,
         "processSecureUpdate failed",
         {"EndSecureUpdate Failed"}},
        {"package grown past the announced blocks after it was queued",
         nullptr,
         [](secureVexil&) {
             // 6 << 20 is 6291456 bytes, more than the 5308416 announced for the small package
             // that was queued.
             std::string grown(6 << 20, 'g');
             md5wrapper md5;
             hostsim::writeFile("pkg.zip", grown);
             // The signature is renewed to match the grown package, so that the size and not the
             // signature is what makes the process step fail.
             hostsim::writeFile("pkg.zip.sig", md5.getHashFromString(grown) + "\n");
         },
         QIRM_PROCESS_SECUREUPDATE_FAILED,
         "processSecureUpdate failed",
         {"EndSecureUpdate succeeded"}},
        {"package.xml gone before the fill",
         nullptr,
         [](secureVexil&) { unlink("package.xml"); },
         QIRM_PROCESS_SECUREUPDATE_FAILED,
         "processSecureUpdate failed",
         {"EndSecureUpdate succeeded"}},
        {"end refused",
         [] { return nextCall(END, "status 5"); },
         nullptr,
         QIRM_END_SECUREUPDATE_FAILED,
         "EndSecureUpdate Failed",
         {}},
        {"empty queue: nothing begun",
         nullptr,
         [](secureVexil& o) { o.cfgEntries.clear(); },
         QIRM_FINDMOUNTERR,
         "No pending operation to stage",
         {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a scenario function runs against a controller with no injected fault.
        start(c.scenario ? c.scenario() : std::string());
        if (c.prepare) {
            c.prepare(*object);
        }
        EXPECT_FALSE(object->CompleteSignedUnzip());
        EXPECT_EQ(object->getQIRMError(), c.code);
        EXPECT_EQ(object->l_state, 0u);
        EXPECT_EQ(hostsim::logCount(c.logLine), 1u);
        EXPECT_EQ(hostsim::logCount("copyPayload failed"), 1u);
        EXPECT_EQ(afterFailure(), c.ended);
        // Exactly one end call is due whenever the begin step succeeded, even if that end is
        // refused. The empty queue has to be told apart by name, because it shares
        // QIRM_FINDMOUNTERR with cases that did begin an update.
        bool began = c.code != QIRM_BEGIN_SECUREUPDATE_FAILED && std::string(c.name) != "empty queue: nothing begun";
        EXPECT_EQ(calls(from, END).size(), began ? 1u : 0u);
        // Nothing left mounted, no drop box left on the controller unless the end itself failed.
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        // Two cases are exempt, the one where hand-over and end both fail and the one where only
        // the end is refused. Their drop box is given back by TearDown.
        if (c.code != QIRM_END_SECUREUPDATE_FAILED && c.ended != std::vector<std::string>{"EndSecureUpdate Failed"}) {
            EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/dropbox"));
        }
        expectBlocksFreedOnce(from);
        TearDown();
        SetUp();
    }
}

// Registered with a scenario whose IPMI library lacks the end entry.
TEST(SignedWithoutEnd, FailsAtTheEndStep)
{
    // Without the fixture the run directory, the package files and the host snapshot are prepared
    // by hand.
    hostsim::makePolicyDirs();
    hostsim::enterPackageDir("/root/qirmsignednoend");
    hostsim::writeFile("pkg.zip", "signed package bytes");
    md5wrapper md5;
    hostsim::writeFile("pkg.zip.sig", md5.getHashFromFile("pkg.zip"));
    hostsim::writeFile("package.xml", "<SoftwareComponent/>\n");
    std::string hal = hostsim::halState();
    {
        // The inner scope destroys the object, and with it the session, before the host is
        // compared with the snapshot.
        secureVexil object;
        ASSERT_TRUE(object.secureVexilInit());
        ASSERT_TRUE(object.StartCopyFile());
        ASSERT_TRUE(object.AddFile("pkg.zip", "vex022/pkg.zip", modeSignedUnzip));
        EXPECT_FALSE(object.CompleteSignedUnzip());
        EXPECT_EQ(object.getQIRMError(), QIRM_END_SECUREUPDATE_FAILED);
        EXPECT_EQ(hostsim::logCount("endSecureUpdate : pfnEndSecureUpdate is NULL "), 1u);
        EXPECT_EQ(hostsim::logCount("EndSecureUpdate Failed"), 1u);
        // A missing end entry shows only at the last step: the result is false although the
        // package has already reached its partition.
        EXPECT_EQ(hostsim::readFile(vex022("pkg.zip")), "signed package bytes");
    }
    hostsim::expectHostClean(hal);
}

} // namespace
