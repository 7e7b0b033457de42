// Files opened as root under fixed names and names from outside: what may stand
// at a fixed name, every link on the way judged where it sits, files not written
// whole, and reads that never wait on a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "safeFile.h"
#include "size_limit.h"
#include "temp_dir.h"

namespace
{

const uid_t OTHER = 4242; // neither root nor the owner of anything here

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What stands at a name, as lstat sees it.
std::string kindOf(const std::string& path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0) {
        return "absent";
    }
    if (S_ISLNK(st.st_mode)) {
        return "link";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "fifo";
    }
    if (S_ISDIR(st.st_mode)) {
        return "directory";
    }
    return S_ISREG(st.st_mode) ? "file:" + readFile(path) : "other";
}

class SafeFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.dir().empty());
        // A hang is a failure, not a stuck run.
        alarm(60);
    }
    void TearDown() override
    {
        alarm(0);
    }
    std::string path(const std::string& name) const
    {
        return tmp.path(name);
    }
    testfs::TempDir tmp{"qirm_safefile"};
};

// ---- fixed names ----------------------------------------------------------------

// Each way of writing a file under a fixed name, with the text "new".
struct Writer {
    const char* name;
    bool appends;
    std::function<bool(const std::string&)> write;
};

const Writer WRITERS[] = {
    {"writeFixedName", false, [](const std::string& p) { return safefile::writeFixedName(p, "new", 0644); }},
    {"FixedNameFile", false,
     [](const std::string& p) {
         safefile::FixedNameFile f(p, 0644);
         return f && fputs("new", f.get()) >= 0 && f.finish();
     }},
    {"openLog, emptied", false,
     [](const std::string& p) {
         std::ofstream log;
         if (!safefile::openLog(log, p, std::ios::out | std::ios::trunc)) {
             return false;
         }
         log << "new" << std::flush;
         return log.good();
     }},
    {"openLog, appended", true,
     [](const std::string& p) {
         std::ofstream log;
         if (!safefile::openLog(log, p, std::ios::out | std::ios::app)) {
             return false;
         }
         log << "new" << std::flush;
         return log.good();
     }},
};

TEST_F(SafeFile, AFixedNameIsWrittenOnlyAsARegularFile)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        const char* left; // what stands at the name afterwards; nullptr: the writer's own text
    };
    const std::string victim = path("victim");
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, nullptr},
        {"a regular file", [](const std::string& p) { std::ofstream(p) << "old"; }, nullptr},
        {"root's link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         "link"},
        {"a dangling link",
         [&](const std::string& p) { ASSERT_EQ(symlink((victim + ".created").c_str(), p.c_str()), 0); }, "link"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, "fifo"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const Writer& w : WRITERS) {
            std::ofstream(victim) << "root:secret\n";
            const std::string name = path("name" + std::to_string(n++));
            c.plant(name);
            const std::string before = kindOf(name);
            EXPECT_EQ(w.write(name), c.left == nullptr) << c.what << ", " << w.name;
            const std::string expected = c.left != nullptr                 ? c.left
                                         : w.appends && before != "absent" ? before + "new"
                                                                           : "file:new";
            EXPECT_EQ(kindOf(name), expected) << c.what << ", " << w.name;
            EXPECT_EQ(readFile(victim), "root:secret\n") << c.what << ", " << w.name;
            EXPECT_EQ(kindOf(victim + ".created"), "absent") << c.what << ", " << w.name;
        }
    }
}

TEST_F(SafeFile, AFifoWithAReaderIsRefusedWithoutWaiting)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const Writer& w : WRITERS) {
        EXPECT_FALSE(w.write(fifo)) << w.name;
    }
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0); // nothing was written into it
    close(reader);
}

TEST_F(SafeFile, AFileNotWrittenWholeIsRemovedOnlyWhileItIsTheOneOpened)
{
    const std::string text(4096, 'x');
    std::ofstream(path("old")) << "an older file";
    {
        testfs::SizeLimit limit(1000);
        EXPECT_FALSE(safefile::writeFixedName(path("new"), text, 0644));
        EXPECT_FALSE(safefile::writeFixedName(path("old"), text, 0644));
        safefile::FixedNameFile piecewise(path("piecewise"), 0666);
        ASSERT_TRUE(piecewise);
        fputs(text.c_str(), piecewise.get());
        EXPECT_FALSE(piecewise.finish());
    }
    EXPECT_EQ(kindOf(path("new")), "absent");
    EXPECT_EQ(kindOf(path("old")), "absent");
    EXPECT_EQ(kindOf(path("piecewise")), "absent");

    // Another file put at the name while this one was written stays.
    safefile::FixedNameFile replaced(path("replaced"), 0666);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(rename(path("replaced").c_str(), path("moved").c_str()), 0);
    std::ofstream(path("replaced")) << "someone else's";
    {
        testfs::SizeLimit limit(1000);
        fputs(text.c_str(), replaced.get());
        EXPECT_FALSE(replaced.finish());
    }
    EXPECT_EQ(kindOf(path("replaced")), "file:someone else's");

    // Written whole: the file holds the text; a scope exit without finish keeps what was written.
    EXPECT_TRUE(safefile::writeFixedName(path("whole"), text, 0644));
    EXPECT_EQ(readFile(path("whole")), text);
    {
        safefile::FixedNameFile partly(path("partly"), 0666);
        fputs("head", partly.get());
    }
    EXPECT_EQ(readFile(path("partly")), "head");
}

// ---- every link on the way --------------------------------------------------------

TEST_F(SafeFile, EveryLinkOnTheWayIsJudgedWhereItSits)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "planting another user's link needs root";
    }
    // box: sticky and world-writable, as /tmp; plain: world-writable, not sticky.
    const std::string box = path("box");
    const std::string plain = path("open");
    const std::string real = path("real");
    for (const std::string& d : {box, plain, real}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(box.c_str(), 01777), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0777), 0);
    const auto link = [](const std::string& target, const std::string& at, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        ASSERT_EQ(lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    link(real, box + "/other", OTHER);
    link(real, box + "/root", 0);
    link("../real", box + "/relative", 0);
    link(box + "/other", box + "/chain", 0);
    link(box + "/other/f", path("through"), 0);
    link(real, plain + "/other", OTHER);
    link(box + "/loop", box + "/loop", 0);
    link(real + "/f", box + "/last", OTHER);

    struct Case {
        std::string name;
        int error; // 0: opened
    };
    const Case cases[] = {
        {box + "/other/f", EACCES},   // another user's link to a directory on the way
        {box + "/root/f", 0},         // root's
        {box + "/relative/f", 0},     // root's, relative
        {box + "/chain/f", EACCES},   // root's link to another user's link
        {path("through"), EACCES},    // a link whose target passes another user's link
        {plain + "/other/f", 0},      // not sticky
        {box + "/loop/f", ELOOP},     // a loop of links
        {box + "/last", EACCES},      // as the last component
        {box + "/root/../real/f", 0}, // ".." after a link: the target's parent
        {real + "/../box/other/", EACCES},
    };
    for (const Case& c : cases) {
        errno = 0;
        const int fd =
            safefile::openForWriting(c.name.c_str(), O_WRONLY | O_CREAT, 0644, safefile::LastLink::UnderTheRule);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.name;
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_EQ(kindOf(real + "/f"), "file:");

    // The directory's owner may link.
    ASSERT_EQ(chown(box.c_str(), OTHER, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(safefile::writeFixedName(box + "/other/f", "through the owner's link", 0644));
    EXPECT_EQ(readFile(real + "/f"), "through the owner's link");
    ASSERT_EQ(chown(box.c_str(), 0, static_cast<gid_t>(-1)), 0);
    // A fixed name reached through another user's link is refused too.
    EXPECT_FALSE(safefile::writeFixedName(box + "/other/f", "refused", 0644));
    EXPECT_EQ(readFile(real + "/f"), "through the owner's link");
}

TEST_F(SafeFile, ANameFromOutsideStillReachesDevicesAndLinksOfItsOwn)
{
    // The last component's link of root's is followed, a device is opened as it stands.
    std::ofstream(path("target")) << "old";
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    for (const char* name : {"link", "/dev/null"}) {
        const std::string p = name[0] == '/' ? name : path(name);
        const int fd = safefile::openForWriting(p.c_str(), O_WRONLY | O_TRUNC, 0666, safefile::LastLink::UnderTheRule);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) {
            EXPECT_TRUE(safefile::writeAll(fd, "new", 3));
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << name;
            close(fd);
        }
    }
    EXPECT_EQ(readFile(path("target")), "new");
    EXPECT_EQ(safefile::openForWriting("", O_WRONLY, 0, safefile::LastLink::UnderTheRule), -1);
    EXPECT_EQ(
        safefile::openForWriting(path("nodir/f").c_str(), O_WRONLY | O_CREAT, 0644, safefile::LastLink::UnderTheRule),
        -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- reads ----------------------------------------------------------------------

TEST_F(SafeFile, OnlyARegularFileIsRead)
{
    std::ofstream(path("image")) << "bytes";
    ASSERT_EQ(symlink(path("image").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    const struct {
        std::string name;
        bool read;
    } cases[] = {
        {path("image"), true}, {path("link"), true}, {path("fifo"), false},
        {tmp.dir(), false},    {"/dev/zero", false}, {path("absent"), false},
    };
    for (const auto& c : cases) {
        FILE* f = safefile::fopenForReading(c.name.c_str());
        EXPECT_EQ(f != nullptr, c.read) << c.name;
        if (f != nullptr) {
            char buffer[16] = "";
            EXPECT_EQ(fread(buffer, 1, sizeof buffer, f), 5u);
            EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
            fclose(f);
        }
    }
}

} // namespace
