// Mount points of volumes and the size measurement of a static partition.
#define QIRM_MODULE "LxCalculateVexilPartitionSize"

#include <sys/vfs.h>

#include <cstring>
#include <string>

#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"

// The size module's values: the number of measurements and the last measured sizes.
uint32_t partitionCnt = 0;
uint32_t lpTotalNumberOfBytes = 0;
uint32_t lpTotalNumberOfFreeBytes = 0;
uint32_t lpUsedBytes = 0;

int secureVexil::getPartDrive(const std::string& label, std::string& mountPoint)
{
    mountPoint = RHatPartDir + label + "/";
    return 1;
}

int secureVexil::getDynPartDrive(const char* label, char* buffer)
{
    std::string path = RHatPartDir + label + "/";
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

void secureVexil::LxGetVolNameInfo(uint16_t row, const std::string& /*text*/)
{
    if (!AttachVexilPartition(row)) {
        qirmThrow(QIRM_ATTACHPARTFAIL);
    }
    // Detached also when anything below throws.
    QirmAttachedPartition attached(*this, QirmByRow(), row);
    std::string mountPoint = RHatPartDir + vexilPartInfo[row].volumeLabel;
    struct statfs fs;
    if (statfs(mountPoint.c_str(), &fs) == 0) {
        auto blockSize = static_cast<uint32_t>(fs.f_bsize);
        lpTotalNumberOfBytes = static_cast<uint32_t>(fs.f_blocks) * blockSize;
        lpTotalNumberOfFreeBytes = static_cast<uint32_t>(fs.f_bfree) * blockSize;
    } else {
        // No sizes are better than stale ones.
        VLOG("statfs failed on " + mountPoint);
        lpTotalNumberOfBytes = 0;
        lpTotalNumberOfFreeBytes = 0;
    }
    lpUsedBytes = lpTotalNumberOfBytes - lpTotalNumberOfFreeBytes;
    if (!attached.detach()) {
        qirmThrow(QIRM_ATTACHPARTFAIL);
    }
}

bool secureVexil::CalculateVexilPartitionSize(uint16_t row)
{
    // Every row is measured for itself: the sizes of one partition say nothing
    // of another's.
    ++partitionCnt;
    auto measure = [&]() -> bool {
        LxGetVolNameInfo(row, std::string());
        return true;
    };
    if (!QIRM_GUARDED(*this, false, measure)) {
        return false;
    }
    if (row >= maxPartitions) {
        storeErr(QIRM_INVVEXILPART);
        return false;
    }
    vexilPartInfo[row].totalBytes = lpTotalNumberOfBytes;
    vexilPartInfo[row].freeBytes = lpTotalNumberOfFreeBytes;
    vexilPartInfo[row].usedBytes = lpTotalNumberOfBytes - lpTotalNumberOfFreeBytes;
    return true;
}
