// Putting the rollback repository back after a staging that failed once the
// controller had confirmed the moves that set its files aside: one more exchange
// of a drop box undoes them, so that "current" holds again what it held before the
// run, and an instruction still pending with the controller applies an image that
// was verified. A run that moved nothing takes back what it placed in "current".
//
// The exchange works from what the controller still holds of this run (a drop box
// that the failure left is detached again and carries it), and is repeated while
// the controller cannot have carried out the undo, or refused it at a step.
#define QIRM_MODULE "RestoreRepository"

#include <sys/stat.h>

#include <algorithm>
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
// Exchanges of one restore, the first included.
const int RESTORE_EXCHANGES = 3;
// Only partition numbers 0 to 7 are handled.
const uint16_t HANDLED_PARTITIONS = 0x00FF;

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

void renumber(std::vector<cfgEntry>& operations)
{
    for (size_t i = 0; i < operations.size(); ++i) {
        operations[i].order = static_cast<int32_t>(i + 1);
    }
}

// One exchange of the undo. `answer` tells how far its hand-over got.
bool restoreExchange(secureVexil& object, const std::vector<cfgEntry>& undo, RunDropBox& boxes, HandOverAnswer& answer)
{
    answer = HandOverAnswer::notSent;
    // Declared outside the guarded body: the failure line comes before the clean-up.
    QirmDropBox dropBox(object);
    QirmAttachedPartition attached(object);

    auto body = [&]() -> bool {
        if (boxes.stillThere()) {
            // The controller takes no second drop box while one of this run is
            // there, attached or not: detached again, it carries the restore.
            VLOG("A drop box of this run is still there: it carries the restore");
            if (!object.DetachPartition(0, vexilPartInfo[dynPartSlot].partMask, 0)) {
                VLOG("DetachPartition failed");
                qirmThrow(QIRM_DETACHFAILED);
            }
        } else {
            uint32_t size = RESTORE_BOX + eps;
            if (object.maxPayloadSize != 0 && size > object.maxPayloadSize) {
                size = object.maxPayloadSize;
            }
            uint32_t granted = 0;
            if (!boxes.create(size, granted)) {
                qirmThrow(QIRM_NODYNPRESENT);
            }
        }
        dropBox.arm([](bool deleted) { VLOG(deleted ? "DeleteDropBox succeeded" : "DeleteDropBox Failed"); });
        char mountPoint[1024] = {0};
        handOverDropBox(
            object, attached, mountPoint,
            [&](const std::string&, std::ostringstream& stream) {
                for (const cfgEntry& entry : undo) {
                    if (!AddCfgEntry(stream, entry, false)) {
                        qirmThrow(QIRM_FINDMOUNTERR);
                    }
                }
            },
            answer);
        VLOG("Repository put back");
        VLOG(dropBox.remove() ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
        return true;
    };

    // The staging's clean-up, for this drop box alone.
    auto onFailure = [&](uint8_t code) {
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

    return QIRM_GUARDED(object, false, body, onFailure);
}

bool present(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The controller carried out the operations before the one it refused, so a move
// back whose source is gone and whose destination holds it is done: a read-only look
// at the partition finds those, and they and the deletes of their destinations are
// left out of the repeat (doing them again would delete the file just put back and
// then fail on the missing source). False when the partition cannot be looked at.
bool leaveOutMovesDone(secureVexil& object, std::vector<cfgEntry>& undo)
{
    auto move = std::find_if(undo.begin(), undo.end(), [](const cfgEntry& e) { return e.mode == modeFileMove; });
    if (move == undo.end()) {
        // Directories come back whole: a repeat after any refused step ends right.
        return true;
    }
    const uint16_t row = move->partIndex;
    VLOG("Looking at which moves back are done");
    if (row >= maxPartitions || !object.AttachVexilPartition(row)) {
        VLOG("Attach partition failed");
        return false;
    }
    QirmAttachedPartition look(object, QirmByRow(), row);
    std::string mountPoint;
    object.getPartDrive(vexilPartInfo[row].volumeLabel, mountPoint);
    std::vector<std::string> done;
    for (const cfgEntry& e : undo) {
        if (e.mode == modeFileMove && !present(mountPoint + partitionRelative(e.srcName)) &&
            present(mountPoint + partitionRelative(e.dstName))) {
            VLOG("Moved back already: " + e.dstName);
            done.push_back(e.dstName);
        }
    }
    const bool detached = look.detach();
    VLOG(detached ? "DetachPartition succeeded" : "DetachPartition failed");
    undo.erase(std::remove_if(undo.begin(), undo.end(),
                              [&](const cfgEntry& e) {
                                  return (e.mode == modeFileMove || e.mode == modeFileDelete) &&
                                         std::find(done.begin(), done.end(), e.dstName) != done.end();
                              }),
               undo.end());
    renumber(undo);
    return true;
}

} // namespace

bool RunDropBox::create(uint32_t size, uint32_t& granted)
{
    if (object_.CreateDropBox(dynDriveName, size, granted)) {
        unconfirmed_ = false;
        return true;
    }
    // Its answer, or the mask read after it, may be what failed: the drop box may
    // be there without its bit known. A bit that appears beyond the mask as the
    // library last read it is this creation's.
    if (!unconfirmed_) {
        unconfirmed_ = true;
        seen_ = object_.curSession.dynPartMask;
    }
    return false;
}

bool RunDropBox::stillThere()
{
    // A mask that cannot be read leaves the one read last: a drop box wrongly
    // believed there or gone fails its exchange before the hand-over.
    const auto now = static_cast<uint16_t>(object_.getDynPartIndexInfo() & HANDLED_PARTITIONS);
    spartInfo& row = vexilPartInfo[dynPartSlot];
    if ((row.partMask & now) != 0) {
        return true;
    }
    const auto fresh = static_cast<uint16_t>(now & ~seen_);
    if (!unconfirmed_ || fresh == 0) {
        return false;
    }
    // Named as CreateDropBox names the bit that appeared with its creation.
    object_.getDynPartInfo(fresh);
    if ((row.partMask & fresh) == 0) {
        return false;
    }
    unconfirmed_ = false;
    return true;
}

std::vector<cfgEntry> repositoryUndo(const std::vector<cfgEntry>& queue, size_t performed, size_t reached,
                                     const std::string& current)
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
    // Directories moved aside whole, and those that files were moved out of or
    // that held nothing of an earlier update.
    std::vector<std::string> moved;
    std::vector<std::string> emptied = {current};
    for (size_t i : moves) {
        if (queue[i].mode == modeDirMove) {
            moved.push_back(queue[i].srcName);
        } else {
            emptied.push_back(parentOf(queue[i].srcName));
        }
    }

    std::vector<cfgEntry> undo;
    // What the run may have placed there (in a pass handed to the controller, cut
    // or whole; a copy that never arrived is no error to delete) goes; a directory
    // moved aside is replaced whole below. Files placed elsewhere stay as they are.
    for (size_t i = std::min(reached, queue.size()); i-- > 0;) {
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
    renumber(undo);
    return undo;
}

bool secureVexil::RestoreRepository(std::vector<cfgEntry> undo, RunDropBox& boxes)
{
    VLOG("Putting the repository back");
    for (int exchange = 1;; ++exchange) {
        HandOverAnswer answer = HandOverAnswer::notSent;
        if (restoreExchange(*this, undo, boxes, answer)) {
            return true;
        }
        // Never after a hand-over whose answer is unknown: the undo may be done,
        // and doing it again would take away what it put back.
        if (exchange == RESTORE_EXCHANGES || answer == HandOverAnswer::unknown) {
            break;
        }
        if (answer == HandOverAnswer::refused && !leaveOutMovesDone(*this, undo)) {
            break;
        }
        if (undo.empty()) {
            VLOG("Repository put back");
            return true;
        }
        VLOG("Putting the repository back again");
    }
    VLOG("Repository could not be put back");
    return false;
}
