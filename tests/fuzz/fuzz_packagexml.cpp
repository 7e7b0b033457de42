// "package.xml" as the rollback repository reads its component ID: any bytes in
// the file give either error 53, or an ID that is one path component of its own.
// The storage-access object it needs is built on the simulated server: run it
// inside sim/host/sandbox, as CTest does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "secureVexil.h"

namespace
{

// The file is read from the current directory: work in a directory of our own.
struct WorkDir {
    std::string path;
    WorkDir()
    {
        char name[] = "/tmp/fuzzpkgXXXXXX";
        if (mkdtemp(name) == nullptr || chdir(name) != 0)
            std::abort();
        path = name;
    }
    ~WorkDir()
    {
        unlink((path + "/package.xml").c_str());
        rmdir(path.c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static WorkDir dir;
    static secureVexil* object = new secureVexil();

    FILE* f = std::fopen("package.xml", "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);

    object->storeErr(QIRM_OK_CODE);
    std::string id = "unset";
    bool found = object->get_comp_id(id);
    if (!found) {
        if (object->getQIRMError() != QIRM_PACKAGEXMLERROR || id != "unset")
            std::abort();
        return 0;
    }
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\\') != std::string::npos)
        std::abort();
    return 0;
}
