// Pravik's plain helpers: wildcard search, install directory, command runner,
// file probes and the debug log.
#include "size_limit.h"
#include "temp_dir.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Runs the helpers against real files, links and child processes, mostly inside a temporary
// directory that each fixture test gets for itself. A test usually writes its input, calls a
// helper, and reads the result back or probes for the file. The working directory and the debug
// log settings belong to the whole process, so the shared fixture remembers the first and resets
// both after each test. An unreadable file reads as an empty string here, so tests use access or
// lstat where it matters whether a file exists.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary and closes at the end of its statement, so the text is on file before
// the mode is set and a script can be run right away. The explicit chmod gives exactly the mode
// asked for, whatever the umask.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Gives an empty string if the directory cannot be read.
std::string currentDir()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // With an empty directory name, path("w") would be "/w" and the tests would write to the
        // root, so the test stops here.
        ASSERT_FALSE(tmp.dir().empty());
        dir = tmp.dir();
        startDir = currentDir();
    }
    // Members are destroyed after TearDown, so the process has already left the temporary
    // directory when tmp goes. Switching the log off keeps later tests from writing to a path that
    // no longer exists.
    void TearDown() override
    {
        ASSERT_EQ(chdir(startDir.c_str()), 0);
        SetDebuglogging("", 0);
    }
    std::string path(const std::string& name) const
    {
        return dir + "/" + name;
    }
    // Owns the directory for the life of the test; dir is only a copy of its path.
    testfs::TempDir tmp{"pravik_util"};
    std::string dir;
    std::string startDir;
};

// ---- wildcard search ----------------------------------------------------------

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

class WildcardTest : public TempDir
{
};

// The star may stand for nothing, so "*.hdr" finds ".hdr", and the pattern must cover the whole
// name. A second star is not supported. The parts before and after the star may not overlap:
// "ab*ba" needs at least four characters, so "aba" does not match.
TEST_F(WildcardTest, MatchesOneStarIgnoringCase)
{
    const MatchCase cases[] = {
        {"*.hdr", "BIOS.HDR", true},
        {"*.hdr", "a.Hdr", true},
        {"*.hdr", ".hdr", true},
        {"*.hdr", "hdr", false},
        {"*.hdr", "a.hdr.bak", false},
        {"abc*.hdr", "ABCdef.hdr", true},
        {"abc*.hdr", "abXdef.hdr", false},
        {"a*b*c", "abc", false},
        {"*", "anything", true},
        {"Exact.TXT", "exact.txt", true},
        {"exact", "exact2", false},
        {"ab*ba", "aba", false},
        {"ab*", "AB", true},
    };
    for (const MatchCase& c : cases) {
        // Each case has its own directory, named by its index, so no file of another case can
        // match. The index is the distance of c from the start of the array, which works because c
        // is a reference.
        std::string sub = path(std::string("case") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        writeFile(sub + "/" + c.name, "x");
        FindRecord rec;
        memset(&rec, 0, sizeof(rec));
        DIR* h = _findfirst((sub + "/" + c.pattern).c_str(), &rec);
        EXPECT_EQ(h != nullptr, c.matches) << c.pattern << " vs " << c.name;
        if (h != nullptr) {
            EXPECT_STREQ(rec.name, c.name);
            // The record keeps the pattern without its directory. findnext receives just the
            // handle and this record, so that is where it can find what to match.
            EXPECT_STREQ(rec.pattern, c.pattern);
        }
        // Also called with null when nothing matched, which findclose has to accept.
        findclose(h);
    }
}

// The first match is already in the record when _findfirst returns, so it is stored before the
// loop; findnext then gives 0 for each further match. A set is compared because the directory's
// order is not fixed. "hdr" lacks the dot and stays out.
TEST_F(WildcardTest, FindNextWalksEveryMatchThenEnds)
{
    for (const char* n : {"one.hdr", "two.HDR", "three.Hdr", "other.txt", "hdr"})
        writeFile(path(n), "x");
    FindRecord rec;
    memset(&rec, 0, sizeof(rec));
    DIR* h = _findfirst(path("*.hdr").c_str(), &rec);
    ASSERT_NE(h, nullptr);
    std::set<std::string> seen{rec.name};
    while (findnext(h, &rec) == 0)
        seen.insert(rec.name);
    findclose(h);
    EXPECT_EQ(seen, (std::set<std::string>{"one.hdr", "two.HDR", "three.Hdr"}));
    EXPECT_EQ(findnext(nullptr, &rec), -1);
}

TEST_F(WildcardTest, RefusesMissingDirectoryLongPatternAndMissingArguments)
{
    FindRecord rec;
    memset(&rec, 0, sizeof(rec));
    EXPECT_EQ(_findfirst(path("nodir/*.hdr").c_str(), &rec), nullptr);
    EXPECT_EQ(_findfirst(nullptr, &rec), nullptr);
    EXPECT_EQ(_findfirst(path("*").c_str(), nullptr), nullptr);
    writeFile(path("x"), "x");
    // A pattern of 256 characters is refused although the directory holds a file.
    EXPECT_EQ(_findfirst((dir + "/" + std::string(256, '*')).c_str(), &rec), nullptr);
    // No match gives the same null as an error, so a caller cannot tell the two apart.
    EXPECT_EQ(_findfirst(path("*.none").c_str(), &rec), nullptr);
}

TEST_F(WildcardTest, PathWithoutSlashSearchesCurrentDirectory)
{
    writeFile(path("image.HDR"), "x");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    FindRecord rec;
    memset(&rec, 0, sizeof(rec));
    DIR* h = _findfirst("*.hdr", &rec);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(rec.name, "image.HDR");
    findclose(h);
}

// ---- install directory --------------------------------------------------------

class InstallDirTest : public TempDir
{
};

TEST_F(InstallDirTest, FollowsTheProgramPath)
{
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Read back after the chdir instead of using dir, since the temporary path may pass through a
    // link and would then differ from what the system reports.
    std::string here = currentDir();
    // The path is cut at its last slash. A bare name gives the current directory, and "./Pravik"
    // gets the current directory in front, which leaves "/." at the end. "bin/Pravik" stays
    // relative.
    const std::pair<const char*, std::string> cases[] = {
        {"/opt/pkg/Pravik", "/opt/pkg"},
        {"./Pravik", here + "/."},
        {"Pravik", here},
        {"bin/Pravik", "bin"},
    };
    for (const auto& c : cases) {
        char* got = getInstallDirPath(c.first);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.second) << c.first;
        // The returned string is allocated for the caller, who must release it with free.
        free(got);
    }
}

// ---- command runner -----------------------------------------------------------

class RunnerTest : public TempDir
{
};

TEST_F(RunnerTest, RunsInTheGivenDirectoryAndReturnsTheExitCode)
{
    writeFile(path("exit7.sh"), "#!/bin/sh\npwd > where\nexit 7\n", 0755);
    // Both the script's name and its output file are relative, so this works only if the child
    // runs in the given directory. The caller's own directory must be unchanged afterwards.
    EXPECT_EQ(ExecCmd(dir.c_str(), "./exit7.sh", 0), 7);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    EXPECT_EQ(readFile(path("where")), std::string(real) + "\n");
    EXPECT_EQ(currentDir(), startDir);

    char out[64];
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "./exit7.sh", 0, out, sizeof(out)), 7);
    EXPECT_EQ(currentDir(), startDir);
}

// Code 3 means that the command was never started: a missing directory, a null argument, a capture
// buffer of size 0 or a line holding only blanks.
TEST_F(RunnerTest, SetupFailuresGiveThreeAndStartNothing)
{
    char out[64];
    EXPECT_EQ(ExecCmd(path("missing").c_str(), "/bin/true", 0), 3);
    EXPECT_EQ(Exec_Cmd(path("missing").c_str(), "/bin/true", 0, out, sizeof(out)), 3);
    EXPECT_EQ(ExecCmd(nullptr, "/bin/true", 0), 3);
    EXPECT_EQ(ExecCmd(dir.c_str(), nullptr, 0), 3);
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "/bin/true", 0, out, 0), 3);
    EXPECT_EQ(ExecCmd(dir.c_str(), "   ", 0), 3);
    EXPECT_EQ(currentDir(), startDir);
}

TEST_F(RunnerTest, OverLongLinesAndTooManyWordsAreRefused)
{
    std::string touch = "/usr/bin/touch " + path("made");
    // Trailing blanks add length but no words, so at 1024 characters the length alone causes the
    // refusal; the same line cut to 1023 runs. The file "made" shows whether touch was started.
    std::string padded = touch + std::string(1024 - touch.size(), ' ');
    char out[64];
    EXPECT_EQ(ExecCmd(dir.c_str(), padded.c_str(), 0), 3);
    EXPECT_EQ(Exec_Cmd(dir.c_str(), padded.c_str(), 0, out, sizeof(out)), 3);
    EXPECT_NE(access(path("made").c_str(), F_OK), 0);
    EXPECT_EQ(ExecCmd(dir.c_str(), padded.substr(0, 1023).c_str(), 0), 0);
    EXPECT_EQ(access(path("made").c_str(), F_OK), 0);

    // The program and 11 names are 12 words; one more is too many.
    std::string twelve = "/usr/bin/touch";
    for (int i = 0; i < 11; ++i)
        twelve += " w" + std::to_string(i);
    std::string thirteen = twelve + " w11";
    EXPECT_EQ(ExecCmd(dir.c_str(), thirteen.c_str(), 0), 3);
    EXPECT_NE(access(path("w0").c_str(), F_OK), 0);
    // The capturing runner takes one word fewer than ExecCmd: 12 words are refused here but
    // accepted by ExecCmd below.
    EXPECT_EQ(Exec_Cmd(dir.c_str(), twelve.c_str(), 0, out, sizeof(out)), 3);
    EXPECT_NE(access(path("w0").c_str(), F_OK), 0);
    // Drops the last name and leaves the program with w0 to w9, 11 words in all. w10 is therefore
    // still absent until ExecCmd runs the full line.
    std::string eleven = twelve.substr(0, twelve.rfind(' '));
    EXPECT_EQ(Exec_Cmd(dir.c_str(), eleven.c_str(), 0, out, sizeof(out)), 0);
    EXPECT_EQ(access(path("w9").c_str(), F_OK), 0);
    EXPECT_NE(access(path("w10").c_str(), F_OK), 0);
    EXPECT_EQ(ExecCmd(dir.c_str(), twelve.c_str(), 0), 0);
    EXPECT_EQ(access(path("w10").c_str(), F_OK), 0);
}

TEST_F(RunnerTest, MissingProgramGivesOneWithTheStartFailureInTheCapture)
{
    char out[512];
    // A program that cannot be started gives 1, unlike the 3 for a failed setup, because the
    // failure happens in the child.
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "./no-such-program arg", 0, out, sizeof(out)), 1);
    // The reason and the line end are two writes: the capture holds the tail.
    const std::string full = "execvp: No such file or directory\n\n";
    std::string got = out;
    ASSERT_FALSE(got.empty());
    // Accepts any ending of the full message, since how the two writes fall into reads decides how
    // much the last block holds: everything, or just the final line end.
    EXPECT_EQ(full.substr(full.size() - got.size()), got);
    EXPECT_EQ(ExecCmd(dir.c_str(), "no-such-program-on-path", 0), 1);
}

TEST_F(RunnerTest, CaptureKeepsTheLastBlockAndTakesStandardError)
{
    // Eight bytes hold seven characters and the terminator. The 20 characters arrive as 0123456,
    // 789abcd and efghij, and each block replaces the one before.
    char out[8];
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "/usr/bin/printf 0123456789abcdefghij", 0, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "efghij");

    writeFile(path("err.sh"), "#!/bin/sh\necho oops >&2\nexit 2\n", 0755);
    char big[64];
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "./err.sh", 0, big, sizeof(big)), 2);
    EXPECT_STREQ(big, "oops\n");

    // A single byte has room for the terminator alone. It starts as 'x' so that the check shows it
    // was written.
    char one[1] = {'x'};
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "/usr/bin/printf abc", 0, one, sizeof(one)), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(RunnerTest, BlanksSeparateWordsWithoutQuoting)
{
    // The script puts each argument in brackets on its own line, which makes the word boundaries
    // visible. Quotes are ordinary characters to the runner, so 'two three' becomes two words that
    // each keep one quote.
    writeFile(path("args.sh"), "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > args\n", 0755);
    char out[256];
    EXPECT_EQ(Exec_Cmd(dir.c_str(), "  ./args.sh   one  'two three'  ", 0, out, sizeof(out)), 0);
    EXPECT_EQ(readFile(path("args")), "[one]\n['two]\n[three']\n");
}

TEST_F(RunnerTest, ChildKilledBySignalIsNotSuccess)
{
    writeFile(path("kill.sh"), "#!/bin/sh\nkill -9 $$\n", 0755);
    // The signal number is added to 128, as shells do: signal 9 gives 137.
    EXPECT_EQ(ExecCmd(dir.c_str(), "./kill.sh", 0), 128 + 9);
}

// ---- file probes and the debug log ------------------------------------------

class FilesTest : public TempDir
{
};

TEST_F(FilesTest, ProbesAndWriteToFile)
{
    writeFile(path("full"), "old contents");
    EXPECT_TRUE(isWritable(path("full").c_str()));
    EXPECT_EQ(readFile(path("full")), "");
    EXPECT_TRUE(isWritable(path("new").c_str()));
    EXPECT_TRUE(isFilePresent(path("new").c_str()));
    EXPECT_FALSE(isWritable(path("nodir/x").c_str()));
    EXPECT_FALSE(isFilePresent(path("absent").c_str()));
    // Only a regular file is present; opening a FIFO would wait for a writer.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    EXPECT_FALSE(isFilePresent(path("fifo").c_str()));
    EXPECT_FALSE(isFilePresent(dir.c_str()));
    EXPECT_FALSE(isFilePresent("/dev/null"));

    EXPECT_EQ(WriteToFile("a", path("w").c_str(), "a+"), 0);
    EXPECT_EQ(WriteToFile("b", path("w").c_str(), "a+"), 0);
    EXPECT_EQ(readFile(path("w")), "ab");
    EXPECT_EQ(WriteToFile("a", path("nodir/w").c_str(), "a+"), 100);

    char cwd[8];
    EXPECT_EQ(getCurrentWorkingDir(cwd, sizeof(cwd)), startDir.size() < sizeof(cwd) ? 0 : 28);
    char big[PATH_MAX];
    EXPECT_EQ(getCurrentWorkingDir(big, sizeof(big)), 0);
    EXPECT_EQ(std::string(big), startDir);
}

TEST_F(FilesTest, DebugLogLinesCarryTheLocalTimeStamp)
{
    std::string log = path("debug.log");
    DebugLogNew("before the log is on");
    EXPECT_NE(access(log.c_str(), F_OK), 0);

    SetDebuglogging(log.c_str(), 1);
    EXPECT_EQ(gIsDebug, 1);
    EXPECT_STREQ(gDebugLog, log.c_str());
    DebugLogNew("OS check completed");
    // Longer than one log line may be: the line is cut to 4999 characters, counting its line end,
    // so the next entry would still start on a new line.
    DebugLogNew(std::string(6000, 'x').c_str());
    std::string text = readFile(log);
    // The clock runs over 12 hours with AM or PM. The pattern is anchored at the start because the
    // log must begin with this line; the message sent before logging was switched on must not
    // appear.
    std::regex first(R"(^ \d\d/\d\d/\d\d -- (0\d|1[0-2]):[0-5]\d:[0-5]\d (AM|PM) :: OS check completed\n)");
    EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 80);
    size_t second = text.find('\n') + 1;
    std::string cut = text.substr(second);
    EXPECT_EQ(cut.size(), 4999u);
    EXPECT_EQ(cut.back(), '\n');

    SetDebuglogging(log.c_str(), 0);
    DebugLogNew("after the log is off");
    EXPECT_EQ(readFile(log), text);
}

// ---- files written as root at names from the command line -----------------------

TEST(ProtectedLinksTest, LinksInStickyWorldWritableDirectoriesOnlyOfRootOrTheOwner)
{
    // A link is refused only when its directory is both sticky and world-writable and the link
    // belongs to neither root nor the directory's owner. Mode 01775 lacks the write bit for
    // others, so the link is followed; 01757 has it, so another user's link is refused.
    struct Case {
        uid_t link;
        mode_t directory;
        uid_t directoryOwner;
        bool followed;
    };
    const Case cases[] = {
        {1000, S_IFDIR | 01777, 0, false},                                      // another user's link in /tmp
        {0, S_IFDIR | 01777, 0, true},                                          // root's
        {1000, S_IFDIR | 01777, 1000, true},                                    // the directory owner's
        {2000, S_IFDIR | 01777, 1000, false}, {1000, S_IFDIR | 00777, 0, true}, // not sticky
        {1000, S_IFDIR | 01775, 0, true},                                       // sticky, not world-writable
        {1000, S_IFDIR | 01757, 0, false},                                      // world-writable whatever the group
    };
    for (const Case& c : cases)
        EXPECT_EQ(linkMayBeFollowed(c.link, c.directory, c.directoryOwner), c.followed)
            << "link of " << c.link << " in " << std::oct << c.directory << std::dec << " of " << c.directoryOwner;
}

TEST_F(FilesTest, FifoAtTheNameIsRefusedWithoutWaiting)
{
    const std::string fifo = path("fifo");
    // Nothing reads from this FIFO, so a plain open for writing would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_FALSE(isWritable(fifo.c_str()));
    EXPECT_EQ(WriteToFile("line\n", fifo.c_str(), "a+"), 100);
    EXPECT_FALSE(writeResultFile(fifo.c_str(), "<doc/>"));
    struct stat st;
    // lstat shows that the name is still the FIFO: the failed result file neither replaced nor
    // removed it.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FilesTest, LinksInAStickyDirectoryAreFollowedOnlyForRootOrTheOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    const uid_t other = 4242;
    const std::string box = path("box");
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    // Set separately because the umask may take bits from mkdir's mode, and the rule depends on
    // the write bit for others.
    ASSERT_EQ(chmod(box.c_str(), 01777), 0);
    writeFile(path("victim"), "root:secret\n");
    ASSERT_EQ(symlink(path("victim").c_str(), (box + "/other").c_str()), 0);
    // lchown changes the link itself and not the file it leads to; a group of -1 leaves the group
    // as it was.
    ASSERT_EQ(lchown((box + "/other").c_str(), other, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), (box + "/root").c_str()), 0);

    // Every way a name is opened for writing refuses the other user's link.
    EXPECT_FALSE(isWritable((box + "/other").c_str()));
    EXPECT_EQ(WriteToFile("line\n", (box + "/other").c_str(), "a+"), 100);
    EXPECT_FALSE(writeResultFile((box + "/other").c_str(), "<doc/>"));
    // Even the probe would have emptied the victim had it followed the link, so the unchanged text
    // covers all three calls.
    EXPECT_EQ(readFile(path("victim")), "root:secret\n");

    EXPECT_EQ(WriteToFile("line\n", (box + "/root").c_str(), "a+"), 0);
    EXPECT_EQ(readFile(path("victim")), "root:secret\nline\n");

    // The same for a link on the way: another user's link to a directory.
    ASSERT_EQ(symlink(dir.c_str(), (box + "/otherdir").c_str()), 0);
    ASSERT_EQ(lchown((box + "/otherdir").c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(isWritable((box + "/otherdir/victim").c_str()));
    EXPECT_EQ(WriteToFile("line\n", (box + "/otherdir/victim").c_str(), "a+"), 100);
    EXPECT_FALSE(writeResultFile((box + "/otherdir/new.xml").c_str(), "<doc/>"));
    EXPECT_EQ(readFile(path("victim")), "root:secret\nline\n");
    EXPECT_NE(access(path("new.xml").c_str(), F_OK), 0);

    // The directory's owner may link: the link is followed.
    ASSERT_EQ(chown(box.c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(writeResultFile((box + "/other").c_str(), "<doc/>"));
    EXPECT_EQ(readFile(path("victim")), "<doc/>");
}

TEST_F(FilesTest, ResultFileHoldsTheTextOrNothing)
{
    writeFile(path("r.xml"), "an older and longer document");
    EXPECT_TRUE(writeResultFile(path("r.xml").c_str(), "<doc/>"));
    EXPECT_EQ(readFile(path("r.xml")), "<doc/>");

    // No write may grow a file: the document fails after the open.
    writeFile(path("target"), "old");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    bool created = false;
    bool emptied = false;
    bool throughLink = false;
    {
        // No file can grow while this object lives, so opening works but writing the document
        // fails. The results are only stored inside the block and checked after it, since a
        // failure report sent to a file would meet the same limit.
        testfs::SizeLimit none(0);
        created = writeResultFile(path("new.xml").c_str(), "<doc/>");
        emptied = writeResultFile(path("r.xml").c_str(), "<doc/>");
        throughLink = writeResultFile(path("link").c_str(), "<doc/>");
    }

    EXPECT_FALSE(created);
    EXPECT_FALSE(emptied);
    EXPECT_FALSE(throughLink);
    EXPECT_NE(access(path("new.xml").c_str(), F_OK), 0);
    // After a failed write the file is removed even though it existed before, so no empty or
    // partial document is left at that name.
    EXPECT_NE(access(path("r.xml").c_str(), F_OK), 0);
    // The link is not the file that was opened: it stays, and its target is left empty.
    struct stat st;
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(path("target")), "");
}

TEST(LoaderTest, WrappersOverTheDynamicLoader)
{
    void* h = LoadLibrary("libm.so.6");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(GetProcAddress(h, "cos"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "no_such_entry"), nullptr);
    // The wrapper has to catch a null handle itself: on Linux the loader's own lookup takes null
    // as a search of everything already loaded and might find "cos".
    EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
    EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);
    EXPECT_EQ(FreeLibrary(h), 0);
    // Null is refused with -1 instead of being passed on, while releasing a real handle gives 0.
    EXPECT_EQ(FreeLibrary(nullptr), -1);
    EXPECT_EQ(LoadLibrary("libno-such-library.so"), nullptr);
}

} // namespace
