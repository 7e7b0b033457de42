// The driver readiness and the BIOS-access adapter on a server whose
// instrumentation libraries of one generation (TUVO_GEN) are installed at start.
#include "biosheader.h"
#include "pravik_tuvo_sim.h"
#include "tuvosup.h"
#include "watchdog.h"

#include <cstring>

#ifndef TUVO_GEN
#error "TUVO_GEN must be 40, 50 or 63"
#endif

using namespace tuvosim;

namespace
{

// The generation differences below are run-time choices on this constant, so each build compiles
// the code of all three generations and only the watchdog test sits behind the preprocessor.
const int GEN = TUVO_GEN;
// Generations 50 and 63 share their entry names, so only this tag in a journal line tells which of
// the two libraries answered.
const std::string TAG = std::string(" gen=") + (GEN == 40 ? "40" : GEN == 50 ? "50" : "63");
const std::string SMBIOS = GEN == 40 ? "ZEPSMBIOSCommand" : "VNTBASSMBIOSCommand";
// The leading slash makes the tail a whole file name, and "/libvntbas.so" does not match a path
// ending in "/libvntbas32.so".
const std::string LIBFILE = GEN == 40 ? "/libvntapi32.so" : GEN == 50 ? "/libvntbas32.so" : "/libvntbas.so";
const char* const ENTRY = GEN == 40 ? "ZEPBIOSVersion" : "VNTBASBIOSVersion";

// A generation-40 machine alone does not count as installed, so its readiness
// reinstalls: the package's installer then puts generation 40 back.
const std::string BASE =
    std::string("tuvo.installed ") + std::to_string(GEN) + "\ntuvo.install 0 " + std::to_string(GEN) + "\n";

// The length is compared first because the subtraction would wrap on a shorter text, such as the
// empty string libraryOf returns when it finds no library.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Readiness runs once per process, as in the flows: a library that was loaded
// once stays mapped, and reinstalling over it would pull it from under the process.
struct Readiness {
    // Stays -1 until InitializeTUVODA has returned, so ready() cannot take a readiness that never
    // ran for a success.
    int result = -1;
    std::string journal;
    std::string log;
    uint8_t alreadyInstalled = 0;
    uint8_t freshInstall = 0;
    uint8_t serviceStarted = 0;
};
// Filled once by SetUpTestSuite and only read afterwards; the flags are copied here so that the
// tests see them as they stood right after readiness.
Readiness readiness;

class Generation : public ::testing::Test
{
  protected:
    // The order matters: the package files and the scenario must be in place before
    // InitializeTUVODA looks for a driver, and the log and journal must be open before the call to
    // catch what it writes. The library loaded here stays in hLib for all tests of the suite.
    static void SetUpTestSuite()
    {
        enterPackage();
        resetDriverState();
        replaceScenario(BASE);
        DebugLog log;
        Journal j;
        readiness.result = InitializeTUVODA(PKG, 2);
        readiness.journal = j.dump();
        readiness.log = log.text();
        readiness.alreadyInstalled = bIsTUVOAlreadyInstalled;
        readiness.freshInstall = bFreshInstall;
        readiness.serviceStarted = bTUVOServiceStarted;
    }
    void SetUp() override
    {
        ASSERT_EQ(chdir(PKG), 0);
        replaceScenario(BASE);
        // The cancel test sets this process-wide value to 0 and 1; without the reset it would
        // carry over into whichever test runs next.
        Tarn = -1;
    }
    void TearDown() override
    {
        replaceScenario(BASE);
    }
    // Besides the result and the handle, this checks the generation derived from the two bUsing
    // flags, where 40 means that neither is set.
    void ready()
    {
        ASSERT_EQ(readiness.result, 0) << readiness.journal;
        ASSERT_NE(hLib, nullptr);
        ASSERT_EQ(generation(), GEN);
    }
    // Builds an 84-byte image header in the package directory. The system-ID word goes in low byte
    // first, so 0x0135 puts 0x35 at offset 60 and 0x01 at 61; the other eleven words stay zero.
    // Writing the same name again replaces the earlier image.
    std::string image(const std::string& name, uint16_t sysId)
    {
        std::string bytes(84, '\0');
        std::memcpy(&bytes[0], "$Qxf", 4);
        bytes[5] = 2;
        std::memcpy(&bytes[8], "Copyright 2011 Zelk Inc.", 24);
        bytes[48] = 1;
        bytes[60] = static_cast<char>(sysId & 0xFF);
        bytes[61] = static_cast<char>(sysId >> 8);
        std::string path = std::string(PKG) + "/" + name;
        writeFile(path, bytes);
        return path;
    }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(Generation, ReadinessStartsTheServiceAndLoadsTheLibrary)
{
    ready();
    // The trailing blank is part of the logged command: the check below appends the line end
    // directly after it.
    const char* start = GEN == 63   ? "./sh /opt/zelk/krv/etc/init.d/vornsetup start "
                        : GEN == 50 ? "./sh /etc/init.d/vornsetup start "
                                    : "./sh /etc/init.d/zelktarvikorq start ";
    if (GEN == 40) {
        // Not counted as installed: the package's installer runs and the service is not started.
        EXPECT_EQ(readiness.alreadyInstalled, 0);
        EXPECT_EQ(readiness.freshInstall, 1);
        EXPECT_TRUE(contains(readiness.journal, "tool pellaminstall.sh install -> 0")) << readiness.journal;
        EXPECT_FALSE(contains(readiness.journal, "start ->")) << readiness.journal;
    } else {
        EXPECT_EQ(readiness.alreadyInstalled, 1);
        EXPECT_EQ(readiness.freshInstall, 0);
        EXPECT_FALSE(contains(readiness.journal, "pellaminstall.sh")) << readiness.journal;
        EXPECT_TRUE(contains(readiness.log, std::string(" :: Command to start TUVO Service ") + start + "\n"))
            << readiness.log;
        EXPECT_TRUE(contains(readiness.journal, "tool vornsetup start -> 0")) << readiness.journal;
        EXPECT_EQ(readiness.serviceStarted, 1);
        EXPECT_TRUE(
            contains(readiness.log, " :: InitializeTUVODA: TUVO Driver found. Fresh installation not required.\n"));
    }
    // The path comes from the dynamic linker, looked up from the entry's address, so it shows
    // which file was really mapped and does not rely on the module's own flags.
    EXPECT_TRUE(endsWith(libraryOf(hLib, ENTRY), LIBFILE)) << libraryOf(hLib, ENTRY);
    // generation() looks at the 63 flag first and would not notice both being set; these two lines
    // pin the pairs 1/0 for 63, 0/1 for 50 and 0/0 for 40.
    EXPECT_EQ(bUsingTUVO63, GEN == 63 ? 1 : 0);
    EXPECT_EQ(bUsingTUVO50, GEN == 50 ? 1 : 0);
    // A pre-installed driver stays after an inventory.
    if (GEN != 40) {
        Journal after;
        EXPECT_EQ(UninitializeTUVODA(PKG, 1), 0);
        EXPECT_FALSE(after.has("pellaminstall.sh")) << after.dump();
        // The later tests depend on this too, as readiness is not repeated for them.
        EXPECT_NE(hLib, nullptr);
    }
}

TEST_F(Generation, BiosVersionComesFromTheLoadedGeneration)
{
    ready();
    // The added line always follows BASE, because the new scenario takes the place of the old one
    // and must still name the installed generation.
    replaceScenario(BASE + "bios.version X99-7\n");
    Journal j;
    char version[80] = "";
    EXPECT_EQ(GetBIOSVersion(version), 0);
    EXPECT_STREQ(version, "X99-7");
    EXPECT_TRUE(j.has(std::string("bios ") + ENTRY + TAG + " -> 1 version=X99-7")) << j.dump();

    replaceScenario(BASE + "fault bios:" + ENTRY + " * undelivered\n");
    EXPECT_EQ(GetBIOSVersion(version), 14);
    // Generation 40 has to open a handle before it can ask; when that fails the caller sees the
    // same 14, but the version entry is never reached.
    if (GEN == 40) {
        replaceScenario(BASE + "fault ZEPOpen * fail\n");
        Journal k;
        EXPECT_EQ(GetBIOSVersion(version), 14);
        EXPECT_FALSE(k.has("ZEPBIOSVersion")) << k.dump();
    }
}

TEST_F(Generation, FlashHandsTheImagePathOver)
{
    DebugLog log;
    ready();
    const std::string path = image("bios.hdr", 0x0135);
    Journal j;
    EXPECT_EQ(UpdateBIOS(path.c_str()), 0);
    // Command 22 asks whether flashing is possible and has to come before command 20, which starts
    // it. The check for 0 or more is needed first, since a missing capability line would otherwise
    // let any flash position pass as later.
    const int capability = j.index(SMBIOS + TAG + " cmd=22");
    const int flash = j.index(SMBIOS + TAG + " cmd=20 path=" + path + " -> 1 status=0");
    EXPECT_GE(capability, 0) << j.dump();
    EXPECT_GT(flash, capability) << j.dump();
    // What is handed over is the path of the image and not its bytes, so the file must still be
    // there when the flash is carried out.
    EXPECT_EQ(readFile(env("SIM_STATE") + "/controller/pending_flash"), path + "\n");
    EXPECT_TRUE(log.has("Updating the BIOS through Zelk Instrumentation Driver API."));
    if (GEN == 40) { // the handle is closed again
        EXPECT_EQ(j.with("ZEPOpen").size(), j.with("ZEPClose").size());
    }
}

TEST_F(Generation, FlashFailuresStopAtTheirStep)
{
    ready();
    const std::string path = image("bios.hdr", 0x0135);
    // DebugLog::has compares the whole message, so the double blank in the generation-40 text and
    // the differing endings count.
    const std::string failLine = GEN == 40 ? "TUVO API40 Error:  updateBIOS40 function ZEPSMBIOSCommand failed"
                                           : "TUVO API50 Error: updateBIOS50 function VNTBASSMBIOSCommand call failed";
    struct Case {
        std::string scenario;
        int result;
        // True also when command 20 was sent and then failed; it separates a refusal before the
        // flash from a failure of the flash itself.
        bool flashSent;
    };
    // Trouble with command 22, be it an answer of 0 or 2, an error status or no delivery, gives 7
    // and keeps command 20 from being sent. Trouble with command 20 gives 8.
    std::vector<Case> cases = {
        {"bios.capable 0\n", 7, false},
        {"bios.capable 2\n", 7, false},
        {"fault bios:" + SMBIOS + ":22 * status 1\n", 7, false},
        {"fault bios:" + SMBIOS + ":22 * undelivered\n", 7, false},
        {"fault bios:" + SMBIOS + ":20 * status 5\n", 8, true},
        {"fault bios:" + SMBIOS + ":20 * undelivered\n", 8, true},
    };
    if (GEN == 40)
        cases.push_back({"fault ZEPOpen * fail\n", 1010, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        replaceScenario(BASE + c.scenario);
        DebugLog log;
        Journal j;
        EXPECT_EQ(UpdateBIOS(path.c_str()), c.result);
        EXPECT_EQ(j.has(SMBIOS + TAG + " cmd=20"), c.flashSent) << j.dump();
        EXPECT_EQ(log.has(failLine), c.result == 8) << log.text();
        if (GEN == 40) {
            // An open that fails is journalled but has no handle to close, so that case shows one
            // open more than closes; in the others the handle is closed despite the error.
            EXPECT_EQ(j.with("ZEPOpen").size(), j.with("ZEPClose").size() + (c.result == 1010 ? 1 : 0));
        }
    }
}

TEST_F(Generation, CancelUsesThisGenerationsCommandEntry)
{
    ready();
    // With 0 the cancel goes through the library as command 21; with 1, further down, it succeeds
    // without sending anything.
    Tarn = 0;
    Journal j;
    EXPECT_EQ(CancelBIOSUpdate(), 0);
    EXPECT_TRUE(j.has(SMBIOS + TAG + " cmd=21 -> 1 status=0")) << j.dump();

    replaceScenario(BASE + "fault bios:" + SMBIOS + ":21 * status 4\n");
    DebugLog log;
    EXPECT_EQ(CancelBIOSUpdate(), 9);
    EXPECT_TRUE(log.has(GEN == 40 ? "TUVO API40 Error: cancelBIOSUpdate40 function ZEPSMBIOSCommand call failed"
                                  : "TUVO API50 Error: cancelBIOSUpdate50 function VNTBASSMBIOSCommand call failed"));

    Tarn = 1; // the controller's update firmware applies images on these servers
    Journal k;
    EXPECT_EQ(CancelBIOSUpdate(), 0);
    EXPECT_FALSE(k.has("cmd=21")) << k.dump();
}

TEST_F(Generation, InterfaceVersionIsMajorDotMinor)
{
    ready();
    // The major number is signed: -3 and 12 must come out as "-3.12".
    replaceScenario(BASE + "bios.apiversion -3 12\n");
    char text[16] = "";
    EXPECT_EQ(GEN == 40 ? getTUVOVersion40(text) : getTUVOVersion50(text), 0);
    EXPECT_STREQ(text, "-3.12");
    replaceScenario(BASE + "fault bios:" + (GEN == 40 ? "ZEPAPIVersion" : "VNTBASAPIVersion") + " * undelivered\n");
    // The failure codes differ by generation: an undelivered call gives 14 on 40 and 6 on the
    // others, and a failed open on 40 gives 3.
    EXPECT_EQ(GEN == 40 ? getTUVOVersion40(text) : getTUVOVersion50(text), GEN == 40 ? 14 : 6);
    if (GEN == 40) {
        replaceScenario(BASE + "fault ZEPOpen * fail\n");
        EXPECT_EQ(getTUVOVersion40(text), 3);
    }
}

// The revision record read through the library: system ID 0x35, hardware revision 1.
TEST_F(Generation, SystemMatchReadsTheRevisionRecord)
{
    ready();
    // The record's type byte 0xd0 is the 208 that command 2 asks for below.
    replaceScenario(BASE + "bios.smbios.d0 d0 14 00 d0 00 00 35 01 00 00 00 00 00 00 00 00 00 00 00 00\n");
    Journal j;
    EXPECT_EQ(ChipSetCheck(image("match.hdr", 0x0135).c_str()), 0);
    EXPECT_TRUE(j.has(SMBIOS + TAG + " cmd=1")) << j.dump();
    EXPECT_TRUE(j.has(SMBIOS + TAG + " cmd=2 type=208 size=64")) << j.dump();
    // 0x0135 carries revision 1 and matches the server; 0x0035 is the same ID at revision 0, older
    // than the server's 1, and is refused.
    EXPECT_EQ(ChipSetCheck(image("older.hdr", 0x0035).c_str()), 3);
    replaceScenario(BASE + "fault bios:" + SMBIOS + ":2 * status 1\n");
    // The image that matched above is refused once the record cannot be read, so a failed read
    // never counts as a match.
    EXPECT_EQ(ChipSetCheck(image("match.hdr", 0x0135).c_str()), 3);
}

#if TUVO_GEN == 50
// The watchdog stop does not depend on the BIOS-access generation; it runs here once.
TEST_F(Generation, WatchdogStopSendsSetWatchdogTimer)
{
    DebugLog log;
    Journal j;
    EXPECT_EQ(DisableWatchDogTimer(), 0);
    // The service is stopped by the script before the timer request goes out, and the index
    // comparison holds that order.
    const int script = j.index("tool check_stop_tarvik_service.sh");
    const int request = j.index("ipmi VNTIPMCommand type=11 addr=20 lun=0 reqlen=8 rsplen=3 req=182404000010b80b -> "
                                "delivered status=0");
    EXPECT_GE(script, 0) << j.dump();
    EXPECT_GT(request, script) << j.dump();
    EXPECT_EQ(j.with("ipmi VNTIPMCommand").size(), 1u) << j.dump();
    EXPECT_TRUE(log.has("LoadIPMILibrary : Got function address"));
    EXPECT_TRUE(log.has("END FreeIPMILibrary "));

    // A completion code from the controller is passed on as the result, here 193, while a request
    // that never arrives gives -1.
    replaceScenario(BASE + "fault APP:24 * cc 193\n");
    DebugLog log2;
    EXPECT_EQ(DisableWatchDogTimer(), 193);
    EXPECT_TRUE(log2.has("IPMIDisableWatchDogTimer : response failed "));
    EXPECT_TRUE(log2.has(" DisableWatchDogTimer : IPMIDisableWatchDogTimer failed  "));

    replaceScenario(BASE + "fault APP:24 * undelivered\n");
    DebugLog log3;
    EXPECT_EQ(DisableWatchDogTimer(), -1);
    EXPECT_TRUE(log3.has("IPMIDisableWatchDogTimer : pfnCommand failed "));
}
#endif

} // namespace
