// Helpers, the error store through a missing object, the library log's line
// format, SIGINT, and the binding's install-script runs (in private temporary
// directories; no library of the instrumentation family is present here).
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "qirm_core_fake.h"
#include "qirmscope.h"
#include "temp_dir.h"

using qirmfake::LogCapture;

namespace
{

// Parsing stops at the first character that is not a hex digit, so "12g4" gives 0x12. A leading
// "0x" is skipped, but a bare "x10", a sign or a leading blank gives 0. "FFFFFFFF" fills all 32
// bits and comes back as -1 in the signed result.
TEST(QirmHelpers, Ascii2Hex)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"1A", 0x1A}, {"ff", 0xFF}, {"12g4", 0x12}, {"0x10", 0x10},        {"zz", 0},        {"x10", 0},
        {"0x", 0},    {"-1", 0},    {"", 0},        {"7fffffff", INT_MAX}, {"FFFFFFFF", -1}, {" 1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, Ascii2Hex(c.first)) << c.first;
    }
    EXPECT_EQ(0, Ascii2Hex(nullptr));
    EXPECT_EQ(0x3412, secureVexil::swapBytes(0x1234));
}

TEST(QirmHelpers, SleepReturnsTheSecondsAsked)
{
    // The counter lives for the whole process, so it is zeroed first; otherwise sleeps counted by
    // earlier tests would add to the 7 expected below.
    qirmfake::sleptSeconds() = 0;
    EXPECT_EQ(7u, wex_sleep(7));
    EXPECT_EQ(7u, qirmfake::sleptSeconds());
}

TEST(QirmHelpers, ASleepCutShortByASignalSleepsTheRest)
{
    // A held-off hang-up 0.6 s into a one-second wait: the remaining 0.4 s are
    // slept, not rounded away; a wait cut twice still adds up to its length.
    struct Case {
        uint32_t seconds;
        std::vector<long long> cuts;
        std::vector<std::pair<long, long>> sleeps;
    };
    const Case cases[] = {
        {1, {600000000}, {{1, 0}, {0, 400000000}}},
        {5, {1500000000, 1}, {{5, 0}, {3, 500000000}, {3, 499999999}}},
        {60, {}, {{60, 0}}},
    };
    for (const Case& c : cases) {
        qirmfake::sleepRequests().clear();
        qirmfake::sleepCuts() = c.cuts;
        qirmfake::sleptSeconds() = 0;
        EXPECT_EQ(c.seconds, wex_sleep(c.seconds));
        EXPECT_EQ(c.sleeps, qirmfake::sleepRequests()) << c.seconds;
    }
}

TEST(QirmHelpers, LogLineFormatAndSilenceWhenOff)
{
    {
        // The inner scope matters: its end runs the LogCapture destructor, which sets libDebugOn
        // back to 0 and closes the file before the second half starts.
        LogCapture log;
        logVexilMsg("../../../common/source/Some.cpp", 42, "a message");
        logVexilMsg("../../../common/source/Some.cpp", 7, std::string("ends in a line end\n"));
        // The logger adds its own line end without looking at the message, so a text that already
        // ends in one leaves an empty line behind it.
        EXPECT_EQ("../../../common/source/Some.cpp:42: a message\n"
                  "../../../common/source/Some.cpp:7: ends in a line end\n\n",
                  log.text());
    }
    // Off: nothing reaches the open log file.
    EXPECT_EQ(0, libDebugOn);
    LogCapture log;
    // LogCapture has just opened the file and set the flag. Clearing only the flag leaves a
    // writable log, so the empty text shows that libDebugOn alone holds both overloads back.
    libDebugOn = 0;
    logVexilMsg("x", 1, "lost");
    logVexilMsg("x", 2, std::string("lost too"));
    EXPECT_EQ("", log.text());
}

TEST(QirmHelpers, ErrorOfAMissingObject)
{
    LogCapture log;
    EXPECT_EQ(QIRM_NOINSTANCE, getQIRMError(nullptr));
    EXPECT_TRUE(log.has("secureVexil object does not exist"));
    secureVexil object;
    object.storeErrorInfo(QIRM_HASHMISMATCH);
    EXPECT_EQ(QIRM_HASHMISMATCH, getQIRMError(&object));
    object.storeErr(QIRM_OK_CODE);
    EXPECT_EQ(QIRM_OK_CODE, object.getQIRMError());
    EXPECT_EQ(1, object.setRestart().restartOnExit);
    // Cleared before the object goes out of scope, because a destructor that finds the restart
    // request set takes the controller reset and wait path.
    object.restartOnExit = 0;
}

TEST(QirmHelpers, SigintIgnored)
{
    LogCapture log;
    // Starting from the default disposition makes the SIG_IGN found below the work of
    // setupSignalHandlers and not a leftover of an earlier test.
    signal(SIGINT, SIG_DFL);
    CSignalHandler handler;
    EXPECT_TRUE(handler.setupSignalHandlers());
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    EXPECT_EQ(std::vector<std::string>{"Inside CSignalHandler::setupSignalHandlers()"}, log.messages());
}

// The signals that a program started through the shell finds ignored, from the
// SigIgn mask of its /proc status.
uint64_t ignoredInAChild()
{
    testfs::TempDir dir("qirm_signals");
    std::string out = dir.path("ignored");
    std::string command = "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status > " + out;
    EXPECT_EQ(0, system(command.c_str()));
    std::ifstream in(out);
    std::string mask;
    in >> mask;
    EXPECT_FALSE(mask.empty());
    return std::stoull(mask, nullptr, 16);
}

uint64_t bit(int signalNumber)
{
    return uint64_t{1} << (signalNumber - 1);
}

TEST(QirmHelpers, HangUpAndKillHeldOffButNotPassedOn)
{
    // (disposition of HUP and TERM at start, HUP and TERM kept ignored)
    const std::pair<void (*)(int), bool> cases[] = {{SIG_DFL, false}, {SIG_IGN, true}};
    for (const auto& c : cases) {
        for (int signalNumber : {SIGINT, SIGHUP, SIGTERM}) {
            signal(signalNumber, signalNumber == SIGINT ? SIG_DFL : c.first);
        }
        CSignalHandler handler;
        EXPECT_TRUE(handler.setupSignalHandlers());
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(SIG_IGN, now.sa_handler);
        for (int signalNumber : {SIGHUP, SIGTERM}) {
            sigaction(signalNumber, nullptr, &now);
            if (c.second) {
                // started ignored (nohup): left so, for the program and what it starts
                EXPECT_EQ(SIG_IGN, now.sa_handler) << strsignal(signalNumber);
                continue;
            }
            EXPECT_NE(SIG_IGN, now.sa_handler) << strsignal(signalNumber);
            EXPECT_NE(SIG_DFL, now.sa_handler) << strsignal(signalNumber);
            EXPECT_NE(0, now.sa_flags & SA_RESTART) << strsignal(signalNumber);
            // held off: the process goes on
            EXPECT_EQ(0, raise(signalNumber));
        }
        // A program started through the shell gets HUP and TERM at their
        // defaults, and SIGINT ignored as this process has it.
        uint64_t ignored = ignoredInAChild();
        EXPECT_NE(0u, ignored & bit(SIGINT));
        EXPECT_EQ(c.second, (ignored & bit(SIGHUP)) != 0);
        EXPECT_EQ(c.second, (ignored & bit(SIGTERM)) != 0);
    }
    for (int signalNumber : {SIGINT, SIGHUP, SIGTERM}) {
        signal(signalNumber, SIG_DFL);
    }
}

volatile sig_atomic_t hangUps = 0;
volatile sig_atomic_t kills = 0;

void countSignal(int signalNumber)
{
    if (signalNumber == SIGHUP) {
        hangUps = hangUps + 1;
    } else {
        kills = kills + 1;
    }
}

sigset_t currentMask()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return now;
}

std::vector<int> blockedIn(const sigset_t& mask)
{
    std::vector<int> out;
    for (int n = 1; n < NSIG; ++n) {
        if (sigismember(&mask, n) == 1) {
            out.push_back(n);
        }
    }
    return out;
}

TEST(QirmHelpers, LibraryCallHoldsHangUpAndKillUntilItReturns)
{
    // A hang-up and a kill that arrive inside the call are taken when it
    // returns, not in it; the caller's mask comes back exactly, a signal it
    // had blocked staying blocked (and pending).
    struct sigaction counting;
    memset(&counting, 0, sizeof counting);
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    struct sigaction hupBefore;
    struct sigaction termBefore;
    sigaction(SIGHUP, &counting, &hupBefore);
    sigaction(SIGTERM, &counting, &termBefore);
    const sigset_t start = currentMask();
    for (int callerBlocks : {0, SIGUSR1, SIGHUP}) {
        SCOPED_TRACE(callerBlocks);
        sigset_t callers = start;
        sigdelset(&callers, SIGHUP);
        sigdelset(&callers, SIGTERM);
        if (callerBlocks != 0) {
            sigaddset(&callers, callerBlocks);
        }
        sigprocmask(SIG_SETMASK, &callers, nullptr);
        hangUps = 0;
        kills = 0;
        bool heldInside = false;
        int caughtInside = -1;
        const int result = qirmLibraryCall(
            [&](int value) {
                sigset_t inside = currentMask();
                heldInside = sigismember(&inside, SIGHUP) == 1 && sigismember(&inside, SIGTERM) == 1;
                raise(SIGHUP);
                raise(SIGTERM);
                caughtInside = hangUps + kills;
                return value;
            },
            42);
        EXPECT_EQ(42, result);
        EXPECT_TRUE(heldInside);
        EXPECT_EQ(0, caughtInside);
        EXPECT_EQ(blockedIn(callers), blockedIn(currentMask()));
        EXPECT_EQ(1, kills);
        EXPECT_EQ(callerBlocks == SIGHUP ? 0 : 1, hangUps);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(callerBlocks == SIGHUP, sigismember(&pending, SIGHUP) == 1);
        sigprocmask(SIG_SETMASK, &start, nullptr); // the one kept pending is taken here
    }
    sigaction(SIGHUP, &hupBefore, nullptr);
    sigaction(SIGTERM, &termBefore, nullptr);
}

// A temporary directory that becomes the current directory for the test.
class InDirectory : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(nullptr, getcwd(here, sizeof here));
        previous = here;
        ASSERT_FALSE(tmp.dir().empty());
        root = tmp.dir();
        // This flag is global and outlives a test, so each case starts as if no library had been
        // found yet.
        TUVOAlreadyInstalled = 0;
    }
    void TearDown() override
    {
        // Leaves the temporary directory before the tmp member is destroyed, which happens after
        // TearDown, and gives the next test the directory it expects.
        ASSERT_EQ(0, chdir(previous.c_str()));
    }
    // Makes dir (below root) the current directory.
    void enter(const std::string& dir)
    {
        // Creates one path component per pass, since mkdir makes a single level. For "a/b" the
        // first pass makes root/a and moves start to 2, the second makes root/a/b and moves start
        // past the end. Results of mkdir are not looked at; the chdir after the loop decides.
        std::string path = root;
        size_t start = 0;
        while (start < dir.size()) {
            size_t end = dir.find('/', start);
            if (end == std::string::npos) {
                end = dir.size();
            }
            path += "/" + dir.substr(start, end - start);
            mkdir(path.c_str(), 0755);
            start = end + 1;
        }
        ASSERT_EQ(0, chdir(path.c_str()));
        cwd = path;
    }
    // An install script that records its arguments and exits with the status.
    void script(int status)
    {
        // The script finds its own directory through $0, so the args file lands beside it whatever
        // directory it is started from. It appends, so an install followed by an uninstall leaves
        // two lines in call order.
        std::string text =
            "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args\"\nexit " + std::to_string(status) + "\n";
        // The name is relative, so enter() has to come first; otherwise the script would be
        // written to the directory the test started in.
        FILE* f = fopen("krvpellaminstall.sh", "w");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
        chmod("krvpellaminstall.sh", 0755);
    }
    std::string args() const
    {
        // A script that never ran leaves no args file, and the failed open then yields an empty
        // string, which the tests use as proof that nothing was run.
        std::ifstream in(cwd + "/args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testfs::TempDir tmp{"qirm_core_bind"};
    std::string previous, root, cwd;
};

TEST_F(InDirectory, NoLibraryAndNoScript)
{
    LogCapture log;
    enter("pkg");
    EXPECT_EQ(3, InstallIPMI());
    EXPECT_EQ(nullptr, pfnCommand);
    // Comparing the whole list fixes the order of the search steps and also fails on an additional
    // message.
    EXPECT_EQ((std::vector<std::string>{"libvntipm NOT found on system", "libvntipm32 NOT found on system",
                                        "libvntipm NOT found at /opt/zelk/krv/lib", "libvntipm NOT found on system",
                                        "Error! Unable to find krvpellaminstall.sh script"}),
              log.messages());
    // The uninstall still runs and reports the shell's status.
    EXPECT_NE(0, UnInstallIPMI());
}

TEST_F(InDirectory, ScriptRunsWithoutTheDirectoryChangingTheCommand)
{
    // Quotes, blanks, substitutions and separators in the package directory.
    const std::string hostile = "p k'g\"$(touch subst);touch semi `touch tick` &x";
    // The name holds no slash, so enter() makes it as a single component.
    enter(hostile);
    script(0);
    LogCapture log;
    EXPECT_EQ(1, InstallIPMI()); // installed, but nothing loads from /opt/zelk/krv/lib here
    EXPECT_EQ("install\n", args());
    EXPECT_TRUE(log.has("TUVO not found, installing..."));
    EXPECT_TRUE(log.has("krvpellaminstall.sh install successful"));
    EXPECT_TRUE(log.has("TUVO NOT found at /opt/zelk/krv/lib"));
    EXPECT_EQ(0, UnInstallIPMI());
    EXPECT_EQ("install\nuninstall\n", args());
    struct stat info;
    // A command started out of the directory name would leave its file in a current directory, so
    // both the package directory and its parent are looked at.
    for (const char* planted : {"subst", "semi", "tick", "x"}) {
        EXPECT_NE(0, stat((cwd + "/" + planted).c_str(), &info)) << planted;
        EXPECT_NE(0, stat((root + "/" + planted).c_str(), &info)) << planted;
    }
}

TEST_F(InDirectory, ScriptStatuses)
{
    enter("pkg");
    script(2);
    LogCapture log;
    EXPECT_EQ(1, InstallIPMI());
    EXPECT_TRUE(log.has("Error! Unable to execute krvpellaminstall.sh install"));
    // The uninstall status comes back raw, as the shell gives it.
    EXPECT_EQ(2 << 8, UnInstallIPMI());
    EXPECT_TRUE(log.has("Error unloading TUVO Library"));
}

TEST_F(InDirectory, LongDirectories)
{
    // 256 characters or more: the current directory cannot be read into 256 bytes.
    std::string longPath;
    // Adds 60-character components, each short enough for a file name. With a root of 20
    // characters the loop stops at four components, 243 characters, and the full path has 264.
    while (root.size() + longPath.size() < 256) {
        longPath += std::string(longPath.empty() ? "" : "/") + std::string(60, 'd');
    }
    enter(longPath);
    ASSERT_GE(cwd.size(), 256u);
    script(0);
    LogCapture log;
    EXPECT_EQ(3, InstallIPMI());
    EXPECT_TRUE(log.has("Error! Unable to determine cwd to run krvpellaminstall.sh"));
    EXPECT_EQ(3, UnInstallIPMI());
    EXPECT_TRUE(log.has("Error! Unable to determine cwd to run pellaminstall"));
    EXPECT_EQ("", args());
}

TEST_F(InDirectory, CommandLineThatWouldNotFitIsNotRun)
{
    // Readable, but "<cwd>/./krvpellaminstall.sh install" needs more than 256 bytes.
    enter(std::string(230 - root.size() - 1, 'e'));
    // The command adds "/./" (3), the script name (19) and " install" (8) to the 230 characters,
    // which makes 260 before the terminating zero.
    ASSERT_EQ(230u, cwd.size());
    script(0);
    EXPECT_EQ(1, InstallIPMI());
    EXPECT_NE(0, UnInstallIPMI());
    EXPECT_EQ("", args());
}

TEST_F(InDirectory, BindingWithoutLibraryAndChangeDrive)
{
    LogCapture log;
    EXPECT_EQ(nullptr, GetFunctPtr("VNTIPMCommand"));
    EXPECT_TRUE(log.has("Error! Unable to bind VNTIPMCommand"));
    EXPECT_EQ(-1, FreeIPMILibrary());

    enter("pkg");
    // ChangeDrive looks for "tuvo" below the current directory. Without it the call returns 1 and
    // moves nowhere; with it the call returns 0, enters it, sets u8ChangePath and keeps the
    // directory it left in currentpath.
    u8ChangePath = 0;
    EXPECT_EQ(1, ChangeDrive());
    EXPECT_EQ(0, u8ChangePath);
    char here[512];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(cwd, here);
    mkdir("tuvo", 0755);
    EXPECT_EQ(0, ChangeDrive());
    EXPECT_EQ(1, u8ChangePath);
    EXPECT_EQ(cwd, currentpath);
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(cwd + "/tuvo", here);
    EXPECT_EQ(0, InstallFiles("true"));
    EXPECT_EQ(1, InstallFiles("false"));
}

} // namespace
