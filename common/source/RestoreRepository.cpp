// Putting the rollback repository back after a staging that failed once the
// controller had confirmed the moves that set its files aside: one more exchange
// of a drop box of its own undoes them, so that "current" holds again what it
// held before the run, and an instruction still pending with the controller
// applies an image that was verified.
#define QIRM_MODULE "RestoreRepository"

#include <sstream>
#include <string>
#include <vector>

#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"

namespace
{

// The smallest drop box: it carries only "update.xml".
const uint32_t RESTORE_BOX = 0x10000;

// The directory a partition path lies in; empty for a path without "/".
std::string parentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether a partition path lies below one of the directories.
bool below(const std::string& path, const std::vector<std::string>& directories)
{
    for (const std::string& dir : directories) {
        if (!dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
            path[dir.size()] == '/') {
            return true;
        }
    }
    return false;
}

cfgEntry operation(exmlMode mode, const std::string& source, const std::string& destination, uint16_t partIndex)
{
    cfgEntry entry;
    entry.mode = mode;
    entry.algorithm = 1;
    entry.partIndex = partIndex;
    entry.srcName = source;
    entry.dstName = destination;
    return entry;
}

} // namespace

std::vector<cfgEntry> repositoryUndo(const std::vector<cfgEntry>& queue, size_t performed)
{
    std::vector<size_t> moves;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].mode != modeDirMove && queue[i].mode != modeFileMove) {
            continue;
        }
        if (i >= performed) {
            // Its pass was not confirmed: the move may not have happened, and
            // undoing it would take the good files out of their place.
            return {};
        }
        moves.push_back(i);
    }
    // Directories moved aside whole, and those that files were moved out of.
    std::vector<std::string> moved;
    std::vector<std::string> emptied;
    for (size_t i : moves) {
        if (queue[i].mode == modeDirMove) {
            moved.push_back(queue[i].srcName);
        } else {
            emptied.push_back(parentOf(queue[i].srcName));
        }
    }

    std::vector<cfgEntry> undo;
    // What the run placed where files were moved out of goes, cut or whole (a
    // copy that never arrived is no error to delete); a directory moved aside is
    // replaced whole below. Files placed elsewhere stay as the run left them.
    for (size_t i = queue.size(); i-- > 0;) {
        const cfgEntry& placed = queue[i];
        if ((placed.mode != modeFileCopy && placed.mode != modeFileAppend) || !below(placed.dstName, emptied) ||
            below(placed.dstName, moved)) {
            continue;
        }
        bool listed = false;
        for (const cfgEntry& u : undo) {
            listed = listed || u.dstName == placed.dstName;
        }
        if (!listed) {
            undo.push_back(operation(modeFileDelete, "", placed.dstName, placed.partIndex));
        }
    }
    // The moves back, the last one first.
    for (auto at = moves.rbegin(); at != moves.rend(); ++at) {
        const cfgEntry& move = queue[*at];
        if (move.mode == modeDirMove) {
            undo.push_back(operation(modeDirDelete, move.srcName, "", move.partIndex));
            undo.push_back(operation(modeDirMove, move.dstName, move.srcName, move.partIndex));
        } else {
            undo.push_back(operation(modeFileMove, move.dstName, move.srcName, move.partIndex));
        }
    }
    for (size_t i = 0; i < undo.size(); ++i) {
        undo[i].order = static_cast<int32_t>(i + 1);
    }
    return undo;
}

bool secureVexil::RestoreRepository(const std::vector<cfgEntry>& undo, bool boxLeft)
{
    // Declared outside the guarded body: the failure line comes before the clean-up.
    QirmDropBox dropBox(*this);
    QirmAttachedPartition attached(*this);

    auto body = [&]() -> bool {
        VLOG("Putting the repository back");
        if (boxLeft) {
            // The controller refuses a second drop box while the staging's is
            // still there: that one, detached, carries the restore.
            VLOG("The staging's drop box is still there: it carries the restore");
        } else {
            uint32_t size = RESTORE_BOX + eps;
            if (maxPayloadSize != 0 && size > maxPayloadSize) {
                size = maxPayloadSize;
            }
            uint32_t granted = 0;
            if (!CreateDropBox(dynDriveName, size, granted)) {
                qirmThrow(QIRM_NODYNPRESENT);
            }
        }
        dropBox.arm([](bool deleted) { VLOG(deleted ? "DeleteDropBox succeeded" : "DeleteDropBox Failed"); });
        char mountPoint[1024] = {0};
        handOverDropBox(*this, attached, mountPoint, [&](const std::string&, std::ostringstream& stream) {
            for (const cfgEntry& entry : undo) {
                if (!AddCfgEntry(stream, entry, false)) {
                    qirmThrow(QIRM_FINDMOUNTERR);
                }
            }
        });
        VLOG("Repository put back");
        VLOG(dropBox.remove() ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
        return true;
    };

    // The staging's clean-up, for this drop box alone.
    auto onFailure = [&](uint8_t code) {
        VLOG("Repository could not be put back");
        if (code == QIRM_NODYNPRESENT && dropBox.armed()) {
            // A failed attach can leave the drop box presented.
            attached.arm(0, vexilPartInfo[dynPartSlot].partMask, 0);
        }
        if (attached.armed()) {
            VLOG(attached.detach() ? "DetachPartition succeeded" : "DetachPartition Failed");
        }
        if (code == QIRM_DETACHFAILED) {
            // As after any failed detach, the drop box stays.
            dropBox.release();
        }
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}
