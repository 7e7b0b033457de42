// The BIOS-access stand-ins of generations 40, 50 and 63.
#include "sim_fixture.h"
#include "tuvoapi.h"

namespace
{

// Drives the built BIOS-access libraries through their C entries and compares return values,
// output buffers, the last journal line and the controller's pending_flash file with what each
// scenario sets up. A test writes its scenario, loads a library, resolves entries by name and then
// calls them in an order that matters, because fault rules count occurrences. Libraries with
// VNTBAS entries take a request block and no handle, while the ZEP ones need an open handle for
// each call. The return value tells whether the call got through, and the block's status tells how
// the request ended.
class Bios : public SimState
{
  protected:
    // A missing entry is recorded as a failure under its name and comes back as null; a fatal
    // ASSERT would not compile here, since it needs a function returning void.
    template <typename F> F entry(void* h, const char* name)
    {
        void* p = dlsym(h, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    // Zeroing the whole block gives parameter bytes that a test leaves unset a known value.
    static TuvoSmbiosRequest block(uint32_t command)
    {
        TuvoSmbiosRequest b;
        std::memset(&b, 0, sizeof b);
        b.command = command;
        return b;
    }
};

TEST_F(Bios, Generation50FlashesThroughTheRequestBlock)
{
    scenario("bios.version 2.4.1\nbios.capable 1\nbios.maxstruct 40\n"
             "bios.smbios.d0 d0 14 00 d0 00 00 fe 01 35 01 00 00 00 00 00 00 00 00 00 00\n"
             "fault bios:VNTBASSMBIOSCommand:20 2 status 5\n");
    for (const char* file : {"libvntbas32.so", "libvntbas.so"}) {
        // Both passes expect the first flash to succeed and the second to be faulted, so the
        // second library must not inherit the first one's controller state.
        sim::removeTree(dir + "/controller");
        void* h = load(file);
        ASSERT_NE(h, nullptr);
        auto version = entry<PFN_VNTBASBIOSVersion>(h, "VNTBASBIOSVersion");
        auto smbios = entry<PFN_VNTBASSMBIOSCommand>(h, "VNTBASSMBIOSCommand");
        EXPECT_EQ(dlsym(h, "ZEPOpen"), nullptr);
        char text[TUVO_VERSION_LEN] = {};
        EXPECT_EQ(version(text), 1);
        EXPECT_STREQ(text, "2.4.1");

        TuvoSmbiosRequest info = block(TUVO_CMD_SMBIOS_INFO);
        EXPECT_EQ(smbios(&info), 1);
        EXPECT_EQ(info.status, 0u);
        EXPECT_EQ(tuvoGet<uint16_t>(info, TUVO_OFF_MAX_STRUCT), 40);

        uint8_t record[40] = {};
        TuvoSmbiosRequest read = block(TUVO_CMD_SMBIOS_STRUCT);
        tuvoSet<uint8_t>(read, TUVO_OFF_STRUCT_TYPE, 0xD0);
        tuvoSet<uint16_t>(read, TUVO_OFF_STRUCT_SIZE, sizeof record);
        // The block carries only the pointer, so the buffer must outlive the call.
        tuvoSet<uint8_t*>(read, TUVO_OFF_STRUCT_BUF, record);
        EXPECT_EQ(smbios(&read), 1);
        EXPECT_EQ(read.status, 0u);
        // Indexes count from the first byte of the scenario's d0 line: byte 6 is fe and byte 8 is
        // 35.
        EXPECT_EQ(record[6], 0xFE);
        EXPECT_EQ(record[8], 0x35);

        TuvoSmbiosRequest capable = block(TUVO_CMD_FLASH_CAPABILITY);
        EXPECT_EQ(smbios(&capable), 1);
        EXPECT_EQ(tuvoGet<uint16_t>(capable, TUVO_OFF_CAPABILITY), 1);

        std::string image = dir + "/bios.hdr";
        ASSERT_TRUE(sim::writeFile(image, "image"));
        TuvoSmbiosRequest flash = block(TUVO_CMD_FLASH);
        tuvoSet<const char*>(flash, TUVO_OFF_IMAGE_PATH, image.c_str());
        EXPECT_EQ(smbios(&flash), 1);
        EXPECT_EQ(flash.status, 0u);
        // The pending file holds the image's path and a newline, not its content.
        EXPECT_EQ(*sim::readFile(dir + "/controller/pending_flash"), image + "\n");
        std::string gen = std::string(file) == "libvntbas.so" ? "63" : "50";
        EXPECT_EQ(lastJournal(),
                  "t=0 bios VNTBASSMBIOSCommand gen=" + gen + " cmd=20 path=" + image + " -> 1 status=0");

        TuvoSmbiosRequest cancel = block(TUVO_CMD_CANCEL);
        EXPECT_EQ(smbios(&cancel), 1);
        EXPECT_FALSE(sim::readFile(dir + "/controller/pending_flash").has_value());

        // the second flash request of a state directory is faulted
        TuvoSmbiosRequest again = block(TUVO_CMD_FLASH);
        tuvoSet<const char*>(again, TUVO_OFF_IMAGE_PATH, image.c_str());
        // The faulted request still returns 1; only status 5 shows the failure, and no flash is
        // left pending.
        EXPECT_EQ(smbios(&again), 1);
        EXPECT_EQ(again.status, 5u);
        EXPECT_FALSE(sim::readFile(dir + "/controller/pending_flash").has_value());
        dlclose(h);
    }
}

// A `signal ... wait` rule on a BIOS-access entry, with the caller's mask: a
// caught hang-up cuts the wait once the BIOS took the request, and the entry
// returns 0; blocked or ignored, the call is answered.
TEST_F(Bios, SignalDuringTheWaitTakesTheCallersMask)
{
    scenario("signal bios:VNTBASSMBIOSCommand:20 * HUP wait\nsignal bios:VNTBASBIOSVersion * HUP wait\n");
    void* h = load("libvntbas32.so");
    ASSERT_NE(h, nullptr);
    auto version = entry<PFN_VNTBASBIOSVersion>(h, "VNTBASBIOSVersion");
    auto smbios = entry<PFN_VNTBASSMBIOSCommand>(h, "VNTBASSMBIOSCommand");
    std::string image = dir + "/bios.hdr";
    ASSERT_TRUE(sim::writeFile(image, "image"));
    using How = HangUpAsCallerHasIt;
    for (How::How how : {How::Caught, How::Blocked, How::Ignored}) {
        SCOPED_TRACE(how);
        // Without this, the file from an earlier pass could satisfy the pending_flash check below.
        std::remove((dir + "/controller/pending_flash").c_str());
        // Lives for one pass. In the blocked pass its destructor restores the mask before the old
        // handler, so a pending hang-up reaches the counting handler rather than the default
        // action, which would end the process.
        How caller(how);
        const bool cut = how == How::Caught;
        TuvoSmbiosRequest flash = block(TUVO_CMD_FLASH);
        tuvoSet<const char*>(flash, TUVO_OFF_IMAGE_PATH, image.c_str());
        EXPECT_EQ(smbios(&flash), cut ? 0 : 1);
        EXPECT_EQ(lastJournal(), "t=0 bios VNTBASSMBIOSCommand gen=50 cmd=20 path=" + image +
                                     (cut ? " -> 0 interrupted" : " -> 1 status=0"));
        EXPECT_EQ(*sim::readFile(dir + "/controller/pending_flash"), image + "\n") << "the BIOS took it";
        char text[TUVO_VERSION_LEN] = {};
        EXPECT_EQ(version(text), cut ? 0 : 1);
        EXPECT_STREQ(text, cut ? "" : "A07");
        // Two when caught: one hang-up from the flash request and one from the version call.
        EXPECT_EQ(How::caught(), cut ? 2 : 0);
        EXPECT_EQ(How::blocked(), how == How::Blocked);
        EXPECT_EQ(How::pending(), how == How::Blocked);
    }
    dlclose(h);
}

TEST_F(Bios, Generation40NeedsAnOpenHandle)
{
    scenario("fault ZEPOpen 2 fail\nfault bios:ZEPBIOSVersion 2 undelivered\n");
    void* h = load("libvntapi32.so");
    ASSERT_NE(h, nullptr);
    auto open = entry<PFN_ZEPOpen>(h, "ZEPOpen");
    auto close = entry<PFN_ZEPClose>(h, "ZEPClose");
    auto version = entry<PFN_ZEPBIOSVersion>(h, "ZEPBIOSVersion");
    auto api = entry<PFN_ZEPAPIVersion>(h, "ZEPAPIVersion");
    EXPECT_EQ(dlsym(h, "VNTBASSMBIOSCommand"), nullptr);

    // Refused for its vendor, this call still counts as the first ZEPOpen, so the next one meets
    // the rule for occurrence 2 and the third gets a handle.
    EXPECT_EQ(open(0x1234, 1), -1) << "wrong vendor";
    int32_t handle = open(ZELK_VENDOR_FOR_TEST, 1);
    EXPECT_EQ(handle, -1) << "second open is faulted";
    handle = open(ZELK_VENDOR_FOR_TEST, 1);
    ASSERT_NE(handle, -1);
    char text[TUVO_VERSION_LEN] = {};
    EXPECT_EQ(version(handle, text), 1);
    EXPECT_STREQ(text, "A07");
    EXPECT_EQ(version(handle, text), 0) << "second version call undelivered";
    int8_t v[2] = {};
    EXPECT_EQ(api(handle, v), 1);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(v[1], 0);
    close(handle);
    EXPECT_NE(lastJournal().find("ZEPClose gen=40 handle=" + std::to_string(handle) + " -> ok"), std::string::npos);
    EXPECT_EQ(api(handle, v), 0) << "closed handle";
    // Closing again is harmless to the caller and shows only in the journal, as unknown instead of
    // ok.
    close(handle);
    EXPECT_NE(lastJournal().find("-> unknown"), std::string::npos);
    dlclose(h);
}

} // namespace
