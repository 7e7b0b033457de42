// A state directory of its own for each test, and the built stand-ins loaded
// from the build directory.
#pragma once

#include "orqipmi.h"
#include "simstate.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

class SimState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.dir().empty());
        dir = tmp.dir();
        setenv("SIM_STATE", dir.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("SIM_STATE");
    }

    void scenario(const std::string& text)
    {
        ASSERT_TRUE(sim::writeFile(dir + "/scenario", text));
    }

    // The file is read anew on each call, so the result includes the latest lines. Without a
    // journal the list is empty.
    std::vector<std::string> journal() const
    {
        std::vector<std::string> lines;
        std::ifstream in(dir + "/journal");
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    std::string lastJournal() const
    {
        auto lines = journal();
        return lines.empty() ? std::string() : lines.back();
    }

    bool journalHas(const std::string& text) const
    {
        for (const auto& line : journal())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    static void* load(const std::string& file)
    {
        std::string path = std::string(TEST_BUILD_DIR) + "/sim/lib/" + file;
        // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
        // keeps the library's symbols from resolving references in libraries loaded later.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        return handle;
    }

    testfs::TempDir tmp{"simtest"};
    std::string dir;
};

// How the process calling a stand-in has HUP, for the `signal ... wait` rules:
// caught by a handler that counts, caught and blocked, or ignored. Set for the
// scope, then put back with the mask as it was.
class HangUpAsCallerHasIt
{
  public:
    enum How { Caught, Blocked, Ignored };

    explicit HangUpAsCallerHasIt(How how)
    {
        caught() = 0;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = how == Ignored ? SIG_IGN : count;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART; // as the programs hold it off: a wait ends with EINTR all the same
        sigaction(SIGHUP, &act, &before_);
        sigset_t hup = only();
        sigprocmask(how == Blocked ? SIG_BLOCK : SIG_UNBLOCK, &hup, &mask_);
    }
    ~HangUpAsCallerHasIt()
    {
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        sigaction(SIGHUP, &before_, nullptr);
    }
    HangUpAsCallerHasIt(const HangUpAsCallerHasIt&) = delete;
    HangUpAsCallerHasIt& operator=(const HangUpAsCallerHasIt&) = delete;

    static volatile sig_atomic_t& caught()
    {
        static volatile sig_atomic_t n = 0;
        return n;
    }
    static bool blocked()
    {
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGHUP) == 1;
    }
    static bool pending()
    {
        sigset_t now;
        sigpending(&now);
        return sigismember(&now, SIGHUP) == 1;
    }
    // Unblocks HUP, which delivers a pending one.
    static void unblock()
    {
        sigset_t hup = only();
        sigprocmask(SIG_UNBLOCK, &hup, nullptr);
    }

  private:
    static void count(int)
    {
        caught() = caught() + 1;
    }
    static sigset_t only()
    {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        return hup;
    }
    struct sigaction before_;
    sigset_t mask_;
};

// Sends one request record through the IPMI stand-in.
class Ipmi : public SimState
{
  protected:
    void SetUp() override
    {
        SimState::SetUp();
        lib = load("libvntipm.so.5");
        ASSERT_NE(lib, nullptr);
        command = reinterpret_cast<PFN_VNTIPMCommand>(dlsym(lib, FSTRVNTIPMCOMMAND));
        ASSERT_NE(command, nullptr);
        info = reinterpret_cast<PFN_VNTIPMGetSystemInfoParameter>(dlsym(lib, FSTRVNTIPMGETSYSTEMINFOPARAMETER));
        ASSERT_NE(info, nullptr);
        release = reinterpret_cast<PFN_VNTIPMIFreeGeneric>(dlsym(lib, FSTRVNTIPMIFREEGENERIC));
        ASSERT_NE(release, nullptr);
    }

    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp, so lib may still be null.
        if (lib)
            dlclose(lib);
        // every response block handed out freed exactly once, as on the host
        for (const auto& problem : sim::blockProblems())
            ADD_FAILURE() << problem;
        // This comes last because it unsets SIM_STATE, which stays set while the blocks are
        // checked.
        SimState::TearDown();
    }

    struct Answer {
        uint16_t ret;
        int32_t status;
        std::vector<uint8_t> data;
        // The completion code is the third byte; an answer too short to hold one gives 0xFF.
        uint8_t cc() const
        {
            return data.size() > 2 ? data[2] : 0xFF;
        }
    };

    Answer send(std::initializer_list<uint8_t> bytes, uint32_t reqlen, uint32_t rsplen)
    {
        return send(std::vector<uint8_t>(bytes), reqlen, rsplen);
    }

    Answer send(const std::vector<uint8_t>& bytes, uint32_t reqlen, uint32_t rsplen)
    {
        _OrqIPMICmdIoctlReq r;
        std::memset(&r, 0, sizeof r);
        r.requestType = 11;
        r.slaveAddress = 0x20;
        r.requestLength = reqlen;
        r.responseLength = rsplen;
        size_t i = 0;
        for (uint8_t b : bytes)
            r.data[i++] = b;
        return sendRecord(r);
    }

    Answer sendRecord(_OrqIPMICmdIoctlReq& r)
    {
        Answer a;
        // One record serves as request and response, so the answer overwrites what was sent.
        a.ret = command(&r, &r);
        a.status = r.status;
        // At most 40 bytes are copied: a responseLength of 9 gives 9 bytes, 60 gives 40.
        a.data.assign(r.data, r.data + (r.responseLength > 40 ? 40 : r.responseLength));
        return a;
    }

    // Opens a session; the first of a state directory gets handle 0x1a 0x00.
    void begin()
    {
        Answer a = send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9);
        ASSERT_EQ(a.ret, 1);
        ASSERT_EQ(a.cc(), 0);
        ASSERT_EQ(a.data[3], 0x1a);
        ASSERT_EQ(a.data[4], 0x00);
    }

    void* lib = nullptr;
    PFN_VNTIPMCommand command = nullptr;
    PFN_VNTIPMGetSystemInfoParameter info = nullptr; // the system-information entry
    PFN_VNTIPMIFreeGeneric release = nullptr;        // and its free entry
};
