/*
 * Keeps key=value state across processes: the constructor loads the whole file into a map, the
 * other methods work on that map, and the destructor saves it. The lock is taken before the read
 * and let go after the write, so two holders cannot overwrite each other's changes. When the
 * directory or the lock cannot be had, lockFd stays -1, the map starts empty and nothing is saved.
 */
#include "controllerstate.h"

#include "simfiles.h"
#include "simscenario.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace sim
{

std::string runningBiosVersion(const Scenario& scenario)
{
    // Takes the first line; without a line break find gives npos and the whole text is used.
    if (auto flashed = readFile(stateDir() + "/controller/bios_version"))
        return flashed->substr(0, flashed->find('\n'));
    return scenario.biosVersion;
}

ControllerState::ControllerState()
{
    std::string dir = stateDir();
    if (dir.empty())
        return;
    controllerDir = dir + "/controller";
    if (!makeDirs(controllerDir))
        return;
    int fd = open((controllerDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // A signal can interrupt the wait for the lock, so EINTR tries again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    lockFd = fd;
    auto text = readFile(controllerDir + "/state");
    if (!text)
        return;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Splits at the first '=', so a=b=c gives key a and value b=c. A key must therefore hold
        // no '='.
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

ControllerState::~ControllerState()
{
    if (lockFd < 0)
        return;
    if (dirty) {
        std::string text;
        for (const auto& kv : values)
            text += kv.first + "=" + kv.second + "\n";
        writeFile(controllerDir + "/state", text);
    }
    flock(lockFd, LOCK_UN);
    close(lockFd);
}

std::string ControllerState::get(const std::string& key, const std::string& fallback) const
{
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

long ControllerState::getNum(const std::string& key, long fallback) const
{
    auto it = values.find(key);
    // Base 0 reads 0x10 as 16. The fallback stands for an absent key; a text that is no number
    // gives 0.
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}

void ControllerState::set(const std::string& key, const std::string& value)
{
    values[key] = value;
    dirty = true;
}

void ControllerState::setNum(const std::string& key, long value)
{
    set(key, sim::num(value));
}

void ControllerState::erase(const std::string& key)
{
    if (values.erase(key))
        dirty = true;
}

unsigned ControllerState::count(const std::string& kind)
{
    long n = getNum("count." + kind) + 1;
    setNum("count." + kind, n);
    return static_cast<unsigned>(n);
}

} // namespace sim
