// Measurements for scripts/bench.sh, run inside the sandbox:
//   qirm_stage2_bench hash <file>    seconds of md5wrapper::getHashFromFile
//   qirm_stage2_bench stage <file>   one copy session staging <file> into VEX022
// Each prints key=value words on one line.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "md5wrapper.h"
#include "secureVexil.h"

namespace
{

// Steady, so a change of the system time cannot distort a measurement. Only differences between
// two calls mean anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the number in the clock file of the simulator's state directory. It is 0 when the file is
// absent or holds no number, so stage then reports a difference of 0.
double ledger()
{
    const char* state = getenv("SIM_STATE");
    std::ifstream in(std::string(state != nullptr ? state : "") + "/clock");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The line is printed even when hashing failed; a digest of "-1" then sets the exit status to 1.
int hash(const std::string& path)
{
    md5wrapper hasher;
    double start = now();
    std::string digest = hasher.getHashFromFile(path);
    std::printf("seconds=%.3f hash=%s\n", now() - start, digest.c_str());
    return digest == "-1" ? 1 : 0;
}

int stage(const std::string& path)
{
    auto* object = new secureVexil();
    if (!object->secureVexilInit()) {
        std::fprintf(stderr, "storage object not initialised: %u\n", object->getQIRMError());
        return 1;
    }
    double clockBefore = ledger();
    double start = now();
    // Each step runs only if the one before it succeeded, so after a failure the time covers just
    // the steps reached.
    bool ok = object->StartCopyFile() && object->AddFile(path, "vex022/159/current/" + baseName(path), modeFileCopy) &&
              object->CompleteCopyFile();
    double seconds = now() - start;
    double waited = ledger() - clockBefore;
    // Asked for after the timing has ended, so it does not count towards the seconds. The size is
    // then capped at maxPayloadSize.
    uint32_t wanted = 0;
    object->CalculateAndAdjustPayloadSize(wanted);
    uint32_t capacity = wanted < object->maxPayloadSize ? wanted : object->maxPayloadSize;
    // Has to be read before the object is deleted.
    uint8_t error = object->getQIRMError();
    delete object;
    struct rusage usage {
    };
    // Linux gives ru_maxrss in KiB, as the peak of the whole process, so initialisation is
    // included and the delete above does not lower it.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("ok=%d error=%u seconds=%.3f clock=%.0f peak_rss_kib=%ld buffer_bytes=%u\n", ok ? 1 : 0, error, seconds,
                waited, usage.ru_maxrss, capacity - eps + 1);
    return ok ? 0 : 1;
}

} // namespace

// Exit status 2 means wrong usage, which keeps it apart from the 1 of a failed measurement.
int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "hash") {
        return hash(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "stage") {
        return stage(argv[2]);
    }
    std::fprintf(stderr, "usage: %s hash|stage <file>\n", argv[0]);
    return 2;
}
