// mkhdr puts every header field at its offset.
#include "hdrimage.h"
#include "simstate.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Starts the built tool in a child process without a shell, so arguments such as "signature=$qxf"
// arrive unexpanded. A tool that cannot be started gives 127, one that ends by a signal -1.
int run(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string tool = std::string(TEST_BUILD_DIR) + "/sim/bin/mkhdr";
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // _exit and not exit, so that the child does not run the test process's exit handlers or
        // flush its buffered output a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Mkhdr : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.dir().empty());
        dir = tmp.dir();
    }
    testfs::TempDir tmp{"mkhdrtest"};
    std::string dir;
};

TEST_F(Mkhdr, DefaultsGiveAValidHeaderWithPayload)
{
    std::string out = dir + "/a.hdr";
    ASSERT_EQ(run({out}), 0);
    std::string image = *sim::readFile(out);
    // More bytes than the header alone means that a payload follows it.
    ASSERT_GT(image.size(), HDR_IMAGE_HEADER_SIZE);
    EXPECT_EQ(image.substr(0, 4), "$Qxf");
    EXPECT_EQ(static_cast<uint8_t>(image[4]), 84);
    EXPECT_EQ(image[5], 2);
    EXPECT_EQ(image.substr(8, 9), "Copyright");
    EXPECT_EQ(image.substr(23, 4), "Zelk");
    EXPECT_EQ(image.substr(48, 3), std::string("\x01\x02\x03", 3));
}

TEST_F(Mkhdr, FieldsLandAtTheirOffsets)
{
    std::string out = dir + "/b.hdr";
    ASSERT_EQ(run({out, "signature=$qxf", "major=1", "minor=7", "version=A12 ", "systems=0x0235,0x0835,0x0935",
                   "size=120", "poke=10:00"}),
              0);
    std::string image = *sim::readFile(out);
    // size= is the length of the whole file, header included. The check also ensures that the copy
    // into h below has enough bytes.
    ASSERT_EQ(image.size(), 120u);
    HdrImageHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    EXPECT_EQ(std::string(h.signature, 4), "$qxf");
    EXPECT_EQ(h.majorVersion, 1);
    EXPECT_EQ(h.minorVersion, 7);
    EXPECT_EQ(h.numSystems, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.version), 4), "A12 ");
    // System ids are stored low byte first from offset 60, so 0x0235 becomes 35 02 and the third
    // id ends at offset 65.
    EXPECT_EQ(static_cast<uint8_t>(image[60]), 0x35);
    EXPECT_EQ(static_cast<uint8_t>(image[61]), 0x02);
    EXPECT_EQ(static_cast<uint8_t>(image[62]), 0x35);
    EXPECT_EQ(static_cast<uint8_t>(image[63]), 0x08);
    EXPECT_EQ(static_cast<uint8_t>(image[65]), 0x09);
    EXPECT_EQ(image[10], '\0') << "poke";
    EXPECT_EQ(image[11], 'y');

    std::string shortImage = dir + "/c.hdr";
    // A size below the 84-byte header cuts the header short.
    ASSERT_EQ(run({shortImage, "size=50"}), 0);
    EXPECT_EQ(sim::readFile(shortImage)->size(), 50u);

    EXPECT_NE(run({dir + "/d.hdr", "colour=blue"}), 0);
    EXPECT_NE(run({dir + "/d.hdr", "version=1.2"}), 0);
    // From offset 60 to the header's end at 84 there is room for 12 two-byte ids, so 13 are
    // refused.
    EXPECT_NE(run({dir + "/d.hdr", "systems=1,2,3,4,5,6,7,8,9,10,11,12,13"}), 0);
}

} // namespace
