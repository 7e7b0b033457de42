#include "simsignal.h"

#include "simfiles.h"
#include "simjournal.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace sim
{

namespace
{

void send(const std::string& source, int signal)
{
    journal(source + " signal " + (signal == SIGHUP ? "HUP" : "TERM") + " pid=" + num(getpid()));
    kill(getpid(), signal);
}

} // namespace

void signalCaller(const std::string& source, int signal)
{
    if (signal != 0)
        send(source, signal);
}

bool signalDuringWait(const std::string& source, int signal)
{
    if (signal == 0)
        return false;
    // Sent while blocked here, so that it is taken only inside the wait, with
    // the mask the caller had.
    sigset_t only;
    sigset_t callers;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_BLOCK, &only, &callers);
    send(source, signal);
    struct timespec answer = {0, 20 * 1000 * 1000};
    const bool interrupted = ppoll(nullptr, 0, &answer, &callers) < 0 && errno == EINTR;
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    return interrupted;
}

} // namespace sim
