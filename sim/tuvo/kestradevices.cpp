// How the controller presents its partitions to the host: a device record per
// attached partition under $SIM_STATE/devices, the backing directory of its
// files, and on a scratch /sys the model file the host may search.
#include "kestractx.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace kestra
{
namespace detail
{

std::string partitionsDir()
{
    return sim::stateDir() + "/partitions";
}

std::string devicesDir()
{
    return sim::stateDir() + "/devices";
}

namespace
{

bool sysBlockIsScratch()
{
    struct statfs fs;
    return statfs("/sys/block", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x01021994UL; // tmpfs
}

// Lowest disk name without a device record.
std::string freeDisk()
{
    for (char letter = 'b'; letter <= 'z'; ++letter) {
        std::string disk = std::string("sd") + letter;
        struct stat st;
        if (stat((devicesDir() + "/" + disk).c_str(), &st) != 0)
            return disk;
    }
    return {};
}

} // namespace

// Presents a partition to the host: one device record, the backing directory.
bool present(Ctx& c, const std::string& label, bool dropBox, uint64_t bytes)
{
    if (!c.st.get("disk." + label).empty())
        return true; // already attached
    std::string disk = freeDisk();
    if (disk.empty())
        return false;
    std::string backing = partitionsDir() + "/" + label;
    if (!sim::makeDirs(backing) || !sim::makeDirs(devicesDir()))
        return false;
    std::string record = "label=" + label + "\n";
    record += "fsdev=/dev/" + disk + (dropBox ? "" : "1") + "\n";
    record += "backing=" + backing + "\n";
    record += std::string("mode=") + (dropBox ? "rw" : "ro") + "\n";
    record += "discovery=" + c.sc.deviceDiscovery + "\n";
    record += "size=" + sim::num(bytes) + "\n";
    if (!sim::writeFile(devicesDir() + "/" + disk, record))
        return false;
    if (c.sc.deviceDiscovery == "model" && sysBlockIsScratch()) {
        std::string dir = "/sys/block/" + disk + "/device";
        if (sim::makeDirs(dir))
            sim::writeFile(dir + "/model", label + "\n");
    }
    c.st.set("disk." + label, disk);
    return true;
}

void withdraw(Ctx& c, const std::string& label)
{
    std::string disk = c.st.get("disk." + label);
    if (disk.empty())
        return;
    std::remove((devicesDir() + "/" + disk).c_str());
    if (sysBlockIsScratch())
        sim::removeTree("/sys/block/" + disk);
    c.st.erase("disk." + label);
}

void withdrawAll(Ctx& c)
{
    for (const auto& p : c.sc.partitions)
        withdraw(c, p.label);
    withdraw(c, "SECUPD");
    c.st.setNum("attached.static", 0);
    c.st.setNum("attached.dyn", 0);
}

namespace
{

// A mount point as /proc/self/mounts writes it, with its octal escapes undone.
std::string unescapeMountPoint(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool octal = text[i] == '\\' && i + 3 < text.size();
        for (size_t k = 1; octal && k <= 3; ++k)
            octal = text[i + k] >= '0' && text[i + k] <= (k == 1 ? '3' : '7');
        if (octal) {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string mountedAt(const std::string& backing)
{
    struct stat own;
    if (stat(backing.c_str(), &own) != 0)
        return {};
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point;
        if (!(fields >> device >> point))
            continue;
        point = unescapeMountPoint(point);
        struct stat root;
        if (point != backing && stat(point.c_str(), &root) == 0 && root.st_dev == own.st_dev &&
            root.st_ino == own.st_ino)
            return point;
    }
    return {};
}

} // namespace detail
} // namespace kestra
