// The files the tool reads from outside: only a regular file is opened, without
// waiting on a FIFO or a device, the list counts only when read to its end, and
// a records file only up to what one drop box holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ListFile.h"
#include "safeFile.h"
#include "temp_dir.h"

namespace
{

// Every allocation of this test goes through here: one larger than 64 MiB is
// refused and noted, so that the read of a large file can be seen tried
// without holding it.
const size_t REFUSED_ABOVE = size_t{64} << 20;
size_t largestRefused = 0;

void* allocate(size_t size)
{
    if (size > REFUSED_ABOVE) {
        largestRefused = std::max(largestRefused, size);
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateOrNull(size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

void* operator new(size_t size)
{
    return allocate(size);
}
void* operator new[](size_t size)
{
    return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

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

TEST(RecordsFile, ReadUpToWhatOneDropBoxHoldsBesideItsMargin)
{
    // 2 GiB less the 32 KiB margin is tried whole (its text asked for at full
    // size), one byte more is not tried at all. Sparse, and refused by the
    // allocator here, neither costs disk or memory. A 32-bit text holds less
    // than the limit: there nothing that large is tried.
    testfs::TempDir dir("quorvex_records");
    ASSERT_FALSE(dir.dir().empty());
    const uint64_t limit = (uint64_t{2} << 30) - (uint64_t{32} << 10);
    const bool textHoldsLimit = limit <= std::string().max_size();
    const struct {
        uint64_t size;
        bool tried;
    } cases[] = {{limit, textHoldsLimit}, {limit + 1, false}};
    for (const auto& c : cases) {
        const std::string name = dir.path("records" + std::to_string(c.size));
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate64(fd, static_cast<off64_t>(c.size)), 0);
        close(fd);
        largestRefused = 0;
        std::string contents = "left over";
        EXPECT_FALSE(readRecordsFile(name.c_str(), contents)) << c.size;
        EXPECT_EQ(contents, "") << c.size;
        EXPECT_EQ(largestRefused > c.size, c.tried) << c.size;
        EXPECT_LE(largestRefused, c.size + 1) << c.size;
    }

    // A small file is read whole.
    std::string contents;
    EXPECT_TRUE(readRecordsFile(dir.write("small", "<Records/>\n").c_str(), contents));
    EXPECT_EQ(contents, "<Records/>\n");
}

} // namespace
