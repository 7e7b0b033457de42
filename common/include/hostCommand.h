// Running host commands through the system shell.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "qirmscope.h"

// The library holds a hang-up off, but the programs it starts keep the default
// dispositions: a hang-up sent to the process group ends the command that runs
// then (the shell gets it too), before the command ran to its end.
inline bool endedBySignal(int status)
{
    return status != -1 && WIFSIGNALED(status);
}

// A command whose exit status the library does not look at.
inline void runIgnored(const std::string& command)
{
    int status = std::system(command.c_str());
    static_cast<void>(status);
}

// A command that puts the host back (an unmount, the removal of what the run
// made): run once more when a signal ended it, so that one hang-up does not
// leave the host changed. The status as system() gives it.
inline int runCleanUp(const std::string& command)
{
    int status = std::system(command.c_str());
    if (endedBySignal(status)) {
        status = std::system(command.c_str());
    }
    return status;
}

// Reads at most `limit` bytes of the command's standard output and waits for it
// to end. False when the command could not be started.
inline bool readCommandOutput(const std::string& command, size_t limit, std::string& output)
{
    output.clear();
    QirmPipe pipe(popen(command.c_str(), "r"));
    if (!pipe) {
        return false;
    }
    char buffer[1024];
    while (output.size() < limit) {
        size_t want = limit - output.size() < sizeof(buffer) ? limit - output.size() : sizeof(buffer);
        size_t got = fread(buffer, 1, want, pipe.get());
        if (got == 0) {
            break;
        }
        output.append(buffer, got);
    }
    pipe.close();
    return true;
}
