// The older kernels' O_PATH inside the sandbox (kernel.opath): registered once per
// meaning, in both flavours, so the 64-bit and the 32-bit shim are both exercised.
//   dropped  an open with O_PATH is a plain open for reading
//   nofstat  the descriptor is an O_PATH one, and fstat on it fails with EBADF
// and their O_CLOEXEC (kernel.cloexec dropped, with O_PATH dropped): ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace
{

std::string meaning()
{
    const char* m = std::getenv("SIM_KERNEL_OPATH");
    return m == nullptr ? "" : m;
}

class OldKernel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(meaning() == "dropped" || meaning() == "nofstat") << "run with kernel.opath in the sandbox";
        ASSERT_FALSE(tmp.dir().empty());
        std::ofstream(tmp.path("file")) << "bytes";
        ASSERT_EQ(symlink("file", tmp.path("link").c_str()), 0);
        ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0666), 0);
    }
    testfs::TempDir tmp{"host_oldkernel"};
};

TEST_F(OldKernel, OpenWithOPath)
{
    const bool dropped = meaning() == "dropped";
    const std::string file = tmp.path("file");
    const int dir = open(tmp.dir().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int fd : {open(file.c_str(), O_PATH), open64(file.c_str(), O_PATH), openat(dir, "file", O_PATH),
                   openat64(dir, "file", O_PATH | O_CLOEXEC)}) {
        ASSERT_GE(fd, 0);
        // Dropped: a descriptor open for reading. Otherwise one that reads nothing.
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_PATH) != 0, !dropped);
        char buffer[8];
        errno = 0;
        EXPECT_EQ(read(fd, buffer, sizeof buffer), dropped ? 5 : -1);
        if (!dropped) {
            EXPECT_EQ(errno, EBADF);
        }
        struct stat st {
        };
        struct stat64 st64 {
        };
        errno = 0;
        EXPECT_EQ(fstat(fd, &st), dropped ? 0 : -1);
        EXPECT_EQ(fstat64(fd, &st64), dropped ? 0 : -1);
        if (!dropped) {
            EXPECT_EQ(errno, EBADF);
        }
        close(fd);
    }
    // A link held without following it: refused when the flag is dropped (O_NOFOLLOW alone).
    errno = 0;
    const int link = openat(dir, "link", O_PATH | O_NOFOLLOW);
    EXPECT_EQ(link >= 0, !dropped);
    if (dropped) {
        EXPECT_EQ(errno, ELOOP);
    } else {
        close(link);
    }
    // A FIFO opened for reading, which only O_NONBLOCK keeps from waiting for a writer.
    const int fifo = openat(dir, "fifo", O_PATH | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ((fcntl(fifo, F_GETFL) & O_ACCMODE) == O_RDONLY && (fcntl(fifo, F_GETFL) & O_PATH) == 0, dropped);
    close(fifo);
    close(dir);
}

TEST_F(OldKernel, OpenWithOCloexec)
{
    const char* cloexec = std::getenv("SIM_KERNEL_CLOEXEC");
    const bool dropped = cloexec != nullptr && std::string(cloexec) == "dropped";
    const std::string file = tmp.path("file");
    const int dir = open(tmp.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int fd : {open(file.c_str(), O_RDONLY | O_CLOEXEC), open64(file.c_str(), O_RDONLY | O_CLOEXEC),
                   openat(dir, "file", O_RDONLY | O_CLOEXEC), openat64(dir, "file", O_RDONLY | O_CLOEXEC)}) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, !dropped);
        // fcntl marks it on every kernel.
        ASSERT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    close(dir);
}

TEST_F(OldKernel, EverythingElseAsUsual)
{
    const int fd = open(tmp.path("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {
    };
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    close(fd);
    const int created = open(tmp.path("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(created, 0);
    EXPECT_EQ(fstat(created, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(created);
}

} // namespace
