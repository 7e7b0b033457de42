// The files the tool reads from outside: only a regular file is opened, without
// waiting on a FIFO or a device, and the list counts only when read to its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ListFile.h"
#include "safeFile.h"
#include "temp_dir.h"

namespace
{

using Paths = std::vector<std::string>;

TEST(ListFile, OnlyARegularFileIsOpened)
{
    testfs::TempDir dir("quorvex_listfile");
    ASSERT_FALSE(dir.dir().empty());
    const std::string list = dir.write("Quorvex.lst", "bios.hdr\n");
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.path("directory").c_str(), 0700), 0);
    ASSERT_EQ(symlink(list.c_str(), dir.path("link").c_str()), 0);
    struct Case {
        const char* what;
        std::string name;
        bool opens;
    };
    const Case cases[] = {
        {"a regular file", list, true},
        {"a link to one", dir.path("link"), true},
        // Opening a FIFO without a writer would wait for ever.
        {"a FIFO", dir.path("fifo"), false},
        {"a directory", dir.path("directory"), false},
        {"a device", "/dev/zero", false},
        {"a missing name", dir.path("missing"), false},
    };
    for (const Case& c : cases) {
        int fd = safefile::openForReading(c.name.c_str());
        EXPECT_EQ(fd >= 0, c.opens) << c.what;
        if (fd >= 0) {
            Paths paths;
            EXPECT_TRUE(readListedPaths(fd, paths)) << c.what;
            EXPECT_EQ(paths, Paths{"bios.hdr"}) << c.what;
            close(fd);
        }
    }
}

TEST(ListFile, AListReadToItsEndGivesItsPaths)
{
    testfs::TempDir dir("quorvex_listfile");
    ASSERT_FALSE(dir.dir().empty());
    // Longer than one read, a line across the reads' border.
    const std::string text = "bios.hdr\n\n\ndir/with blank\r\n" + std::string(70000, 'x') + "\nlast";
    int fd = open(dir.write("Quorvex.lst", text).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Paths paths{"left over"};
    EXPECT_TRUE(readListedPaths(fd, paths));
    EXPECT_EQ(paths, (Paths{"bios.hdr", "dir/with blank\r", std::string(70000, 'x'), "last"}));
    close(fd);
}

TEST(ListFile, AReadErrorNamesNothing)
{
    testfs::TempDir dir("quorvex_listfile");
    ASSERT_FALSE(dir.dir().empty());
    struct Case {
        const char* what;
        int fd;
        int writer;
    };
    // Part way: lines come, then the read fails (nothing more to read from a
    // non-blocking pipe whose writer is still there).
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    const std::string text = "one.hdr\ntwo.hdr\n";
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const Case cases[] = {
        {"a read failing part way", ends[0], ends[1]},
        {"a descriptor that cannot be read", open(dir.write("w", "one.hdr\n").c_str(), O_WRONLY), -1},
        {"a directory", open(dir.dir().c_str(), O_RDONLY | O_DIRECTORY), -1},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.fd, 0) << c.what;
        Paths paths{"left over"};
        EXPECT_FALSE(readListedPaths(c.fd, paths)) << c.what;
        EXPECT_EQ(paths, Paths{}) << c.what;
        close(c.fd);
        if (c.writer >= 0) {
            close(c.writer);
        }
    }
}

} // namespace
