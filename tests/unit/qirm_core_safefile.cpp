// Files opened as root under fixed names and names from outside: what may stand
// at a fixed name, every link on the way judged where it sits, nothing opened but
// a regular file, files not written whole removed through the directory that was
// checked, the run's own descriptors, and reads that never wait.
//
// Also run under the older kernels' meanings of O_PATH (kernel.opath dropped and
// nofstat), where a walk that held names with O_PATH would open a FIFO or fail,
// and where O_CLOEXEC is ignored as well (kernel.cloexec dropped).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "safeFile.h"
#include "size_limit.h"
#include "temp_dir.h"

// Run once just before the next removal of a name, between the look at it and
// the unlink: a way to change what a path leads to at that moment.
std::function<void()> beforeRemoval;

void runBeforeRemoval()
{
    std::function<void()> hook;
    hook.swap(beforeRemoval);
    if (hook) {
        hook();
    }
}

extern "C" int unlink(const char* name)
{
    runBeforeRemoval();
    return static_cast<int>(syscall(SYS_unlink, name));
}

extern "C" int unlinkat(int directory, const char* name, int flags)
{
    runBeforeRemoval();
    return static_cast<int>(syscall(SYS_unlinkat, directory, name, flags));
}

// Run once just before the next open of a name that is not a directory, between
// the look at the name and the open: a way to put something else there then.
std::function<void()> beforeOpen;

extern "C" int openat(int directory, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    if ((flags & O_DIRECTORY) == 0) {
        std::function<void()> hook;
        hook.swap(beforeOpen);
        if (hook) {
            hook();
        }
    }
    // On to the older kernel's open where the sandbox preloads one, else the C library's.
    using Open = int (*)(int, const char*, int, ...);
    static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "openat"));
    return next(directory, name, flags, mode);
}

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
        // the victim's second name: emptying or appending to it would reach the victim
        {"a hard link", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
         "file:root:secret\n"},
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

TEST_F(SafeFile, WhatIsPutAtTheNameAfterTheLookIsNeitherEmptiedNorWaitedOn)
{
    // Between the look at a regular file and its open, the name is turned into a
    // second name of the victim (emptied by an open that truncates, or by a cut
    // before the check that it is the file looked at), or into a FIFO that no one
    // reads (an open that may block would wait for ever).
    const std::string victim = path("victim");
    struct Swap {
        const char* what;
        std::function<void(const std::string&)> put;
        const char* left;
    };
    const Swap swaps[] = {
        {"a hard link",
         [&](const std::string& p) {
             ASSERT_EQ(link(victim.c_str(), (p + ".new").c_str()), 0);
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         },
         "file:root:secret\n"},
        {"a FIFO",
         [](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         },
         "fifo"},
    };
    std::vector<Writer> openers(std::begin(WRITERS), std::end(WRITERS));
    openers.push_back({"openForWriting", false, [](const std::string& p) {
                           const int fd = safefile::openForWriting(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                                                                   safefile::LastLink::UnderTheRule);
                           return fd >= 0 && safefile::writeAll(fd, "new", 3) && close(fd) == 0;
                       }});
    openers.push_back({"openForReading", false, [](const std::string& p) {
                           const int fd = safefile::openForReading(p.c_str());
                           return fd >= 0 && close(fd) == 0;
                       }});
    int n = 0;
    for (const Swap& swap : swaps) {
        for (const Writer& o : openers) {
            std::ofstream(victim) << "root:secret\n";
            const std::string name = path("swapped" + std::to_string(n++));
            std::ofstream(name) << "old";
            beforeOpen = [&] { swap.put(name); };
            EXPECT_FALSE(o.write(name)) << swap.what << ", " << o.name;
            EXPECT_FALSE(beforeOpen) << swap.what << ", " << o.name << ": no open was tried";
            beforeOpen = nullptr;
            EXPECT_EQ(kindOf(name), swap.left) << swap.what << ", " << o.name;
            EXPECT_EQ(readFile(victim), "root:secret\n") << swap.what << ", " << o.name;
        }
    }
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

TEST_F(SafeFile, ARemovalGoesThroughTheDirectoryThatWasChecked)
{
    // The name is reached through root's link "way" to "a"; between the look at the
    // file not written whole and its removal, "way" is turned to "b", where another
    // file of that name lies.
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    std::ofstream(path("b/f")) << "someone else's";
    ASSERT_EQ(symlink("a", path("way").c_str()), 0);
    beforeRemoval = [this] {
        ASSERT_EQ(symlink("b", path("way.new").c_str()), 0);
        ASSERT_EQ(rename(path("way.new").c_str(), path("way").c_str()), 0);
    };
    {
        testfs::SizeLimit limit(1000);
        EXPECT_FALSE(safefile::writeFixedName(path("way/f"), std::string(4096, 'x'), 0644));
    }
    EXPECT_FALSE(beforeRemoval) << "no removal was tried";
    beforeRemoval = nullptr;
    EXPECT_EQ(kindOf(path("b/f")), "file:someone else's");
    EXPECT_EQ(kindOf(path("a/f")), "absent");
}

// ---- nothing but a regular file is opened -------------------------------------------

// Whether anything opened the name since the watch began.
class OpenWatch
{
  public:
    explicit OpenWatch(const std::string& name)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watch_(inotify_add_watch(fd_, name.c_str(), IN_OPEN))
    {
    }
    ~OpenWatch()
    {
        close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool watching() const
    {
        return watch_ >= 0;
    }
    bool opened() const
    {
        char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

  private:
    int fd_;
    int watch_;
};

TEST_F(SafeFile, NothingButARegularFileIsOpened)
{
    // A device of the null device's numbers: opening one arms what a device
    // driver does at an open (a watchdog starts counting down).
    struct Plant {
        const char* what;
        std::function<int(const std::string&)> make;
    };
    const Plant plants[] = {
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
        {"a device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
    };
    struct Opener {
        const char* what;
        std::function<bool(const std::string&)> open;
    };
    std::vector<Opener> openers;
    for (const Writer& w : WRITERS) {
        openers.push_back({w.name, w.write});
    }
    openers.push_back({"openForReading", [](const std::string& p) {
                           const int fd = safefile::openForReading(p.c_str());
                           return fd >= 0 && close(fd) == 0;
                       }});
    openers.push_back({"readXmlFile", [](const std::string& p) {
                           xmlDocPtr doc = safefile::readXmlFile(p.c_str(), XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
                           xmlFreeDoc(doc);
                           return doc != nullptr;
                       }});
    // A name from outside takes a device as it stands, but never a FIFO.
    openers.push_back({"openForWriting, a FIFO only", [](const std::string& p) {
                           struct stat st {
                           };
                           if (stat(p.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
                               return false;
                           }
                           const int fd = safefile::openForWriting(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                                                                   safefile::LastLink::UnderTheRule);
                           return fd >= 0 && close(fd) == 0;
                       }});
    int n = 0;
    for (const Plant& plant : plants) {
        for (const Opener& o : openers) {
            // Through root's link as well as at the name itself.
            for (bool through : {false, true}) {
                const std::string name = path("planted" + std::to_string(n++));
                ASSERT_EQ(plant.make(name), 0) << plant.what;
                if (through) {
                    ASSERT_EQ(symlink(name.c_str(), (name + ".link").c_str()), 0);
                }
                OpenWatch watch(name);
                ASSERT_TRUE(watch.watching());
                EXPECT_FALSE(o.open(through ? name + ".link" : name)) << plant.what << ", " << o.what;
                EXPECT_FALSE(watch.opened()) << plant.what << ", " << o.what << (through ? ", through a link" : "");
            }
        }
    }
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

    // A second name of another file, at the name or behind a link of root's, is refused as a FIFO is.
    std::ofstream(path("victim")) << "root:secret\n";
    ASSERT_EQ(link(path("victim").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(symlink(path("hard").c_str(), path("tohard").c_str()), 0);
    for (const char* name : {"hard", "tohard"}) {
        errno = 0;
        EXPECT_EQ(safefile::openForWriting(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                                           safefile::LastLink::UnderTheRule),
                  -1)
            << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(readFile(path("victim")), "root:secret\n");

    EXPECT_EQ(safefile::openForWriting("", O_WRONLY, 0, safefile::LastLink::UnderTheRule), -1);
    EXPECT_EQ(
        safefile::openForWriting(path("nodir/f").c_str(), O_WRONLY | O_CREAT, 0644, safefile::LastLink::UnderTheRule),
        -1);
    EXPECT_EQ(errno, ENOENT);
}

// The run's own descriptors, whatever they are, under each name that stands for them.
TEST_F(SafeFile, TheRunsOwnDescriptorsAreTakenAsTheyAre)
{
    struct Kind {
        const char* what;
        std::function<void(int&, int&)> make; // the end written, the end read back
    };
    const std::string file = path("file");
    const Kind kinds[] = {
        {"a pipe",
         [](int& in, int& out) {
             int ends[2];
             ASSERT_EQ(pipe(ends), 0);
             out = ends[0];
             in = ends[1];
         }},
        {"a socket",
         [](int& in, int& out) {
             int ends[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
             out = ends[0];
             in = ends[1];
         }},
        // opened again as the kernel opens the name: emptied
        {"a file",
         [&](int& in, int& out) {
             std::ofstream(file) << "an earlier text";
             in = open(file.c_str(), O_WRONLY);
             out = open(file.c_str(), O_RDONLY);
         }},
    };
    const int N = 57; // a descriptor the run was given
    const struct {
        std::string name;
        int fd;
    } names[] = {{"/dev/stdout", STDOUT_FILENO},
                 {"/dev/stderr", STDERR_FILENO},
                 {"/dev/fd/" + std::to_string(N), N},
                 {"/proc/self/fd/" + std::to_string(N), N}};
    for (const Kind& k : kinds) {
        for (const auto& n : names) {
            int in = -1;
            int out = -1;
            k.make(in, out);
            ASSERT_GE(in, 0);
            ASSERT_GE(out, 0);
            fflush(nullptr);
            const int saved = dup(n.fd);
            ASSERT_EQ(dup2(in, n.fd), n.fd);
            const int fd = safefile::openForWriting(n.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                                                    safefile::LastLink::UnderTheRule);
            const bool written = fd >= 0 && safefile::writeAll(fd, "document", 8);
            const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
            if (fd >= 0) {
                close(fd);
            }
            if (saved >= 0) {
                dup2(saved, n.fd);
                close(saved);
            } else {
                close(n.fd);
            }
            close(in);
            EXPECT_TRUE(written) << n.name << " on " << k.what;
            EXPECT_EQ(flags & O_NONBLOCK, 0) << n.name << " on " << k.what;
            char got[64] = "";
            const ssize_t size = read(out, got, sizeof got - 1);
            EXPECT_EQ(std::string(got, size > 0 ? static_cast<size_t>(size) : 0), "document")
                << n.name << " on " << k.what;
            close(out);
        }
    }

    // A descriptor the run does not have is no file; the names are only these.
    close(N);
    EXPECT_EQ(safefile::openForWriting(names[2].name.c_str(), O_WRONLY, 0, safefile::LastLink::UnderTheRule), -1);
}

// ---- descriptors kept from the programs the run starts ----------------------------

// The descriptors open in this process (the listing's own aside).
std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return fds;
    }
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') {
            fds.insert(atoi(entry->d_name));
        }
    }
    fds.erase(dirfd(listing));
    closedir(listing);
    return fds;
}

TEST_F(SafeFile, WhatIsLeftOpenIsKeptFromThePrograms)
{
    // Every descriptor that a helper leaves open, the file's and the directory a
    // place holds, is closed in the programs the run starts, also on a kernel
    // that ignores O_CLOEXEC (kernel.cloexec dropped), where only fcntl marks it.
    if (getenv("SIM_KERNEL_CLOEXEC") != nullptr) {
        const int plain = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(plain, 0);
        EXPECT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0) << "the older kernel's O_CLOEXEC is not in force";
        close(plain);
    }
    std::ofstream(path("existing")) << "old";
    const int N = 57; // a socket the run was given
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(dup2(ends[0], N), N);
    close(ends[0]);

    using Closer = std::function<void()>;
    const auto closing = [](int fd) { return Closer([fd] { close(fd); }); };
    const auto placed = [](const std::function<int(safefile::Place*)>& opener) {
        auto place = std::make_shared<safefile::Place>();
        const int fd = opener(place.get());
        return Closer([fd, place] { close(fd); });
    };
    const struct {
        const char* what;
        std::function<Closer()> open;
    } cases[] = {
        {"openForWriting, a new name",
         [&] {
             return placed([&](safefile::Place* place) {
                 return safefile::openForWriting(path("new").c_str(), O_WRONLY | O_CREAT, 0644,
                                                 safefile::LastLink::UnderTheRule, place);
             });
         }},
        {"openFixedName",
         [&] {
             return placed([&](safefile::Place* place) {
                 return safefile::openFixedName(path("existing").c_str(), false, 0644, place);
             });
         }},
        {"FixedNameFile",
         [&] {
             auto file = std::make_shared<safefile::FixedNameFile>(path("fixed"), 0644);
             return Closer([file] {});
         }},
        {"openLog",
         [&] {
             auto log = std::make_shared<std::ofstream>();
             safefile::openLog(*log, path("log"), std::ios::out | std::ios::app);
             return Closer([log] {});
         }},
        {"openForReading", [&] { return closing(safefile::openForReading(path("existing").c_str())); }},
        {"fopenForReading",
         [&] {
             FILE* file = safefile::fopenForReading(path("existing").c_str());
             return Closer([file] {
                 if (file != nullptr) {
                     fclose(file);
                 }
             });
         }},
        {"the run's standard error",
         [&] {
             return closing(safefile::openForWriting("/dev/stderr", O_WRONLY, 0, safefile::LastLink::UnderTheRule));
         }},
        {"the run's socket",
         [&] {
             return closing(safefile::openForWriting(("/dev/fd/" + std::to_string(N)).c_str(), O_WRONLY, 0,
                                                     safefile::LastLink::UnderTheRule));
         }},
    };
    for (const auto& c : cases) {
        const std::set<int> before = openDescriptors();
        const Closer release = c.open();
        std::vector<int> added;
        for (int fd : openDescriptors()) {
            if (before.count(fd) == 0) {
                added.push_back(fd);
            }
        }
        EXPECT_FALSE(added.empty()) << c.what;
        for (int fd : added) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what << ", descriptor " << fd;
        }
        release();
    }
    ::close(N);
    ::close(ends[1]);
}

// ---- reads ----------------------------------------------------------------------

TEST_F(SafeFile, OnlyARegularFileIsRead)
{
    std::ofstream(path("image")) << "bytes";
    ASSERT_EQ(symlink(path("image").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(link(path("image").c_str(), path("second").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    const struct {
        std::string name;
        bool read;
    } cases[] = {
        {path("image"), true}, {path("link"), true}, {path("second"), true},  {path("fifo"), false},
        {tmp.dir(), false},    {"/dev/zero", false}, {path("absent"), false},
    };
    for (const auto& c : cases) {
        FILE* f = safefile::fopenForReading(c.name.c_str());
        EXPECT_EQ(f != nullptr, c.read) << c.name;
        if (f != nullptr) {
            char buffer[16] = "";
            EXPECT_EQ(fread(buffer, 1, sizeof buffer, f), 5u);
            // Kept non-blocking, so a "regular" file that would block the read fails it.
            EXPECT_NE(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
            fclose(f);
        }
    }
}

} // namespace
