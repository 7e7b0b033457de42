/*
 * Stamps each journal line with the clock value found in the state directory; without that
 * directory the clock reads 0 and nothing is logged.
 */
#include "simjournal.h"

#include "simfiles.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace sim
{

long clockNow()
{
    std::string dir = stateDir();
    if (dir.empty())
        return 0;
    auto text = readFile(dir + "/clock");
    if (!text)
        return 0;
    return std::strtol(text->c_str(), nullptr, 10);
}

void journal(const std::string& line)
{
    std::string dir = stateDir();
    if (dir.empty())
        return;
    std::string text = "t=" + sim::num(clockNow()) + " " + line + "\n";
    int fd = open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The result is dropped, so a failed journal write does not stop the caller.
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

} // namespace sim
