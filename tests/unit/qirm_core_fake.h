// A fake command entry for the storage library's transport: records every
// request and answers it through the case's responder. Also counts sleeps, so
// polling tests neither wait nor depend on the sandbox's clock.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "secureVexil.h"
#include "temp_dir.h"

namespace qirmfake
{

struct Request {
    uint32_t requestType;
    uint8_t slaveAddress;
    uint8_t lun;
    uint32_t requestLength;
    uint32_t responseLength;
    std::vector<uint8_t> bytes; // the requestLength data bytes sent
    bool signalsHeld;           // HUP and TERM blocked during the call
};

// Fills the response in place; returns the entry's result (0 = not delivered).
using Responder = std::function<uint16_t(_OrqIPMICmdIoctlReq&)>;

inline std::vector<Request>& requests()
{
    static std::vector<Request> list;
    return list;
}

inline Responder& responder()
{
    static Responder current;
    return current;
}

inline uint16_t command(_OrqIPMICmdIoctlReq* request, _OrqIPMICmdIoctlReq* response)
{
    Request r;
    r.requestType = request->requestType;
    r.slaveAddress = request->slaveAddress;
    r.lun = request->lun;
    r.requestLength = request->requestLength;
    r.responseLength = request->responseLength;
    uint32_t n = request->requestLength < sizeof request->data ? request->requestLength : sizeof request->data;
    r.bytes.assign(request->data, request->data + n);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    r.signalsHeld = sigismember(&mask, SIGHUP) == 1 && sigismember(&mask, SIGTERM) == 1;
    requests().push_back(r);
    if (!responder()) {
        response->status = 0;
        response->data[2] = 0;
        return 1;
    }
    return responder()(*response);
}

inline void install(Responder answer)
{
    requests().clear();
    responder() = std::move(answer);
    pfnCommand = &command;
}

// Answers with transport status 0 and the given completion code.
inline Responder answerCode(uint8_t code)
{
    return [code](_OrqIPMICmdIoctlReq& r) {
        r.status = 0;
        r.data[2] = code;
        return static_cast<uint16_t>(1);
    };
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Seconds of the sleeps that ran to their end since the last reset.
inline unsigned& sleptSeconds()
{
    static unsigned total = 0;
    return total;
}

// Every sleep asked for, in order, as (seconds, nanoseconds).
inline std::vector<std::pair<long, long>>& sleepRequests()
{
    static std::vector<std::pair<long, long>> requests;
    return requests;
}

// Signals to come: the next sleeps, one each in order, are cut short after
// these many nanoseconds (a cut not shorter than the sleep leaves it whole).
inline std::vector<long long>& sleepCuts()
{
    static std::vector<long long> cuts;
    return cuts;
}

// Turns the library debug log on into a file of the test's own.
class LogCapture
{
  public:
    LogCapture() : path_(dir_.path("log"))
    {
        if (LogFile.is_open()) {
            LogFile.close();
        }
        LogFile.clear();
        LogFile.open(path_, std::ios::out | std::ios::trunc);
        libDebugOn = 1;
    }
    ~LogCapture()
    {
        libDebugOn = 0;
        LogFile.close();
    }
    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The messages, without the "<path>:<line>: " prefix.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line)) {
            size_t first = line.find(':');
            size_t second = first == std::string::npos ? first : line.find(": ", first + 1);
            out.push_back(second == std::string::npos ? line : line.substr(second + 2));
        }
        return out;
    }
    bool has(const std::string& message) const
    {
        for (const std::string& m : messages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

  private:
    testfs::TempDir dir_{"qirm_core_log"};
    std::string path_;
};

} // namespace qirmfake

// The library waits with nanosleep(2); this definition takes the place of the C
// library's for the test binary and only counts, or ends the sleep early as a
// signal would: -1, EINTR and the time left.
extern "C" int nanosleep(const struct timespec* request, struct timespec* left) noexcept
{
    qirmfake::sleepRequests().emplace_back(request->tv_sec, request->tv_nsec);
    const long long asked = static_cast<long long>(request->tv_sec) * 1000000000LL + request->tv_nsec;
    std::vector<long long>& cuts = qirmfake::sleepCuts();
    const long long cut = cuts.empty() ? 0 : cuts.front();
    if (!cuts.empty()) {
        cuts.erase(cuts.begin());
    }
    if (cut > 0 && cut < asked) {
        const long long rest = asked - cut;
        if (left != nullptr) {
            left->tv_sec = static_cast<time_t>(rest / 1000000000LL);
            left->tv_nsec = static_cast<long>(rest % 1000000000LL);
        }
        errno = EINTR;
        return -1;
    }
    qirmfake::sleptSeconds() += static_cast<unsigned>(request->tv_sec);
    return 0;
}
