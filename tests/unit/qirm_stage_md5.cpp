// The MD5 helper: texts, files, the "-1" of a file that cannot be hashed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "md5wrapper.h"
#include "temp_dir.h"

namespace
{

const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

std::string pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

bool isHashText(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Md5Wrapper, TextsOverTheirFullLength)
{
    md5wrapper md5;
    const struct {
        std::string text;
        const char* hash;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"},
        {std::string("a\0b\0", 4), "aa3a791e273bce9cf4a2a7caa9028b36"},
        {pattern(5000), "046b3239eaade30920069f171518d956"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.hash, md5.getHashFromString(c.text)) << c.text.size() << " bytes";
        EXPECT_EQ(c.hash, md5.hashit(c.text));
    }
}

TEST(Md5Wrapper, FilesHashLikeTheirBytes)
{
    testfs::TempDir scratch;
    md5wrapper md5;
    // Sizes around the 1024-byte reads.
    for (size_t length : {0, 1, 1023, 1024, 1025, 5000}) {
        std::string bytes = pattern(length);
        std::string file = scratch.write("f" + std::to_string(length), bytes);
        EXPECT_EQ(md5.getHashFromString(bytes), md5.getHashFromFile(file)) << length;
    }
    EXPECT_EQ(EMPTY_MD5, md5.getHashFromFile(scratch.path("f0")));
    EXPECT_EQ("9ee0a0e0c0bc0f1ff29d663d1fdf0743", md5.getHashFromFile(scratch.path("f1024")));
}

TEST(Md5Wrapper, MissingFileThenCreated)
{
    testfs::TempDir scratch;
    md5wrapper md5;
    const std::string file = scratch.path("later.bin");
    EXPECT_EQ("-1", md5.getHashFromFile(file));
    EXPECT_EQ("-1", md5.getHashFromFile(""));
    scratch.write("later.bin", "abc");
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5.getHashFromFile(file));
}

TEST(Md5Wrapper, OnlyARegularFileHasAHash)
{
    // A directory, whose every read fails; a FIFO without a writer and a device
    // without end, either of which would be read for ever.
    testfs::TempDir scratch;
    md5wrapper md5;
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0666), 0);
    alarm(60); // a wait is a failure, not a stuck run
    for (const std::string& path : {scratch.dir(), scratch.path("fifo"), std::string("/dev/zero")}) {
        EXPECT_EQ("-1", md5.getHashFromFile(path)) << path;
    }
    alarm(0);
    // A link to a regular file is hashed as the file.
    const std::string file = scratch.write("file", "abc");
    ASSERT_EQ(symlink(file.c_str(), scratch.path("link").c_str()), 0);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5.getHashFromFile(scratch.path("link")));
}

TEST(Md5Wrapper, DigestText)
{
    md5wrapper md5;
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) {
        digest[i] = static_cast<unsigned char>(i * 17);
    }
    EXPECT_EQ("00112233445566778899aabbccddeeff", md5.convToString(digest));
    digest[0] = 0x0a;
    digest[15] = 0xf0;
    EXPECT_EQ("0a112233445566778899aabbccddeef0", md5.convToString(digest));
    EXPECT_TRUE(isHashText(md5.getHashFromString("x")));
}

} // namespace
