// How the controller presents its partitions to the host: a device record per
// attached partition under $SIM_STATE/devices, the backing directory of its
// files, and on a scratch /sys the model file the host may search.
#include "kestractx.h"

#include <cstdio>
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

} // namespace detail
} // namespace kestra
