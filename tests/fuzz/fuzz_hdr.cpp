// Image header parser: any bytes as a ".hdr" file must give 0, 10 or 11 and a
// version text that fits the caller's 80 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "biosheader.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static testfs::TempDir scratch("fuzzhdr");
    const std::string path = scratch.path("image.hdr");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);

    char version[80];
    std::memset(version, 'x', sizeof version);
    int rc = ValidateBIOSHDR(path.c_str(), version);
    if (rc != 0 && rc != 10 && rc != 11)
        std::abort();
    if (rc != 10 && std::memchr(version, '\0', sizeof version) == nullptr)
        std::abort();
    return 0;
}
