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
#include "temp_dir.h"

namespace
{

// The file is read from the current directory: work in a directory of our own,
// in the sandbox's /tmp.
struct WorkDir {
    testfs::TempDir dir{"fuzzpkg", "/tmp"};
    WorkDir()
    {
        if (dir.dir().empty() || chdir(dir.dir().c_str()) != 0)
            std::abort();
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
