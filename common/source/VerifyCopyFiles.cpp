// Proving that the staged copies arrived intact: the partition of the first
// queued operation is attached read-only and every copied file is hashed where
// it landed and compared with the hash taken when it was queued.
#define QIRM_MODULE "VerifyCopyFiles"

#include <string>

#include "md5wrapper.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"

namespace
{

const char* const NO_HASH = "-1";

md5wrapper& verifyHasher()
{
    static md5wrapper hasher;
    return hasher;
}

} // namespace

bool secureVexil::VerifyCopyFiles()
{
    QirmAttachedPartition verified(*this);

    auto body = [&]() -> bool {
        // Nothing was queued, so nothing was copied and nothing is attached.
        if (cfgEntries.empty()) {
            VLOG("VerifyCopyFiles Succeeded");
            return true;
        }
        const uint16_t row = cfgEntries.front().partIndex;
        if (row > 256) {
            VLOG("Attach partition failed");
            qirmThrow(QIRM_ATTACHPARTFAIL);
        }
        const std::string label = vexilPartInfo[row].volumeLabel;
        if (!AttachVexilPartition(label)) {
            VLOG("Attach partition failed");
            qirmThrow(QIRM_ATTACHPARTFAIL);
        }
        verified.arm(QirmByRow(), getPartIndex(label));
        std::string mountPoint;
        getPartDrive(label, mountPoint);
        VLOG("AttachPartition succeeded");
        VLOG("Dynamic Partition Mount Point found");
        VLOG(mountPoint);

        for (const cfgEntry& entry : cfgEntries) {
            if (entry.mode != modeFileCopy && entry.mode != modeFileAppend) {
                continue;
            }
            VLOG("Constructing the target file name");
            const std::string target = mountPoint + partitionRelative(entry.dstName);
            const std::string hash = verifyHasher().getHashFromFile(target);
            VLOG("Verifying: ");
            VLOG(target);
            // A copy that cannot be read never matches, not even a source
            // that could not be read either.
            if (hash == NO_HASH || hash != entry.hash) {
                std::string line = "File: ";
                line.append(target).append("Target File Hash: ").append(hash);
                line.append(", Payload File Hash: ").append(entry.hash);
                VLOG(line);
                VLOG("The file copied to the vexil did not match the original file.");
                qirmThrow(QIRM_COPYVERIFYFAIL);
            }
            VLOG("Verify Successful");
        }

        copyVerified = true;
        if (!verified.detach()) {
            VLOG("DetachPartition failed");
            qirmThrow(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartition succeeded");
        VLOG("VerifyCopyFiles Succeeded");
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG("Verification failed.");
        if (verified.armed()) {
            // The failure is the one reported, whatever the detach gives.
            static_cast<void>(verified.detach());
            storeErr(code);
        }
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}
