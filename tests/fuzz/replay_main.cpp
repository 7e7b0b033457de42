// Replays fuzz seeds through a target without a fuzzing engine, so CTest runs every
// seed in every flavour. The libFuzzer build (BIOSUPDATE_LIBFUZZER, tests/README.md)
// links libFuzzer's main in place of this one.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool replayFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    // An empty seed still comes as a valid pointer, as a fuzzing engine hands it over.
    static const uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    return true;
}

int main(int argc, char* argv[])
{
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {
        };
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: no such seed path %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!replayFile(argv[i]))
                return 1;
            ++replayed;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        if (dir == nullptr)
            return 1;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (!replayFile(std::string(argv[i]) + "/" + name))
                return 1;
            ++replayed;
        }
        closedir(dir);
    }
    std::printf("replayed %d seeds\n", replayed);
    return replayed > 0 ? 0 : 1;
}
