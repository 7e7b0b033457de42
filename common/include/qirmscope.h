// Self-releasing holders for what the library and Pravik acquire.
//
// Every holder is non-copyable, releases at most once, and never lets an
// exception out of its destructor (no exception leaves the library).
// release() gives the thing up without the clean-up: use it on the paths where
// the clean-up must not happen (a detach that failed is not retried, a foreign
// exception after which no clean-up runs, a drop box the caller keeps).
//
//   QirmAttachedPartition   a partition presented to the host.
//       Armed by the constructor (or arm()) once the attach succeeded; at scope
//       exit it runs the detach the attach calls for:
//         mask form  DetachPartition(staticMask, dropBoxMask, row)
//         row form   DetachVexilPartition(row)            (QirmByRow tag)
//       detach() runs it now, disarms whatever the result (never retried) and
//       returns it, so the caller can log its own success or failure line.
//       An optional outcome(bool) callback gets the result of the scope-exit
//       detach, for the caller's log lines.
//         QirmAttachedPartition box(object);          // nothing held yet
//         ... AttachPartition(0, mask, 0) succeeded ...
//         box.arm(0, mask, 0);
//         ... fill ...
//         if (!box.detach()) qirmThrow(QIRM_DETACHFAILED);
//
//   QirmMountedVolume       a volume mounted under /tmp/<label>.
//       At scope exit: unmountStatPartition(label), or unmountDynPartition()
//       for the drop box (QirmMountedVolume::dropBox(object)). unmount() runs
//       it now and returns its result.
//
//   QirmDropBox             the drop box recorded in row 0.
//       Armed once CreateDropBox succeeded; at scope exit: DeleteDropBox(),
//       then outcome(bool) if given. remove() deletes now, disarms, returns the
//       result. A caller whose clean-up depends on the failure code calls
//       remove() itself from its failure handler and release()s on the codes
//       that keep the drop box.
//
//   Declare these holders outside the body given to QIRM_GUARDED, so that
//   the operation's failure line (logged by the failure handler) comes before
//   the clean-up, and arm them inside the body.
//
//   QirmMallocText          a text from malloc/strdup: free() at scope exit.
//   QirmFile                a FILE from fopen: fclose() at scope exit;
//                           close() returns fclose's result (write errors).
//   QirmPipe                a FILE from popen: pclose() at scope exit;
//                           close() returns the command's wait status.
//   QirmLibrary             a handle from dlopen: dlclose() at scope exit;
//                           close() returns dlclose's result.
//   QirmDescriptor          a file descriptor: close() at scope exit, errno kept.
//
//   QirmSignalsHeld         HUP and TERM blocked for the span of a call into the
//                           server maker's libraries; the caller's mask put back
//                           at scope exit. Every such call goes through
//                           qirmLibraryCall(entry, args...).
//
// get() gives the held pointer (nullptr when none); release() hands it to the
// caller, who then frees or closes it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "secureVexil.h"

struct QirmByRow {
};

// What the attached partition's and the drop box's holders share: armed at most
// once at a time, the step run at most once, and at scope exit the step with its
// result to the outcome callback and no exception let out.
class QirmArmedStep
{
  public:
    using Outcome = std::function<void(bool)>;

    QirmArmedStep(const QirmArmedStep&) = delete;
    QirmArmedStep& operator=(const QirmArmedStep&) = delete;

    void release()
    {
        armed_ = false;
    }
    bool armed() const
    {
        return armed_;
    }

  protected:
    QirmArmedStep() = default;
    ~QirmArmedStep() = default;

    void armWith(Outcome outcome)
    {
        outcome_ = std::move(outcome);
        armed_ = true;
    }
    // Runs the step now; disarmed whatever its result.
    template <typename Step> bool runOnce(Step step)
    {
        if (!armed_) {
            return true;
        }
        armed_ = false;
        return step();
    }
    // For the holder's destructor.
    template <typename Step> void finish(Step step) noexcept
    {
        if (!armed_) {
            return;
        }
        try {
            bool done = runOnce(step);
            if (outcome_) {
                outcome_(done);
            }
        } catch (...) {
        }
    }

  private:
    bool armed_ = false;
    Outcome outcome_;
};

class QirmAttachedPartition : public QirmArmedStep
{
  public:
    explicit QirmAttachedPartition(secureVexil& object) : object_(object) {}
    QirmAttachedPartition(secureVexil& object, uint16_t staticMask, uint16_t dropBoxMask, uint16_t row,
                          Outcome outcome = Outcome())
        : object_(object)
    {
        arm(staticMask, dropBoxMask, row, std::move(outcome));
    }
    QirmAttachedPartition(secureVexil& object, QirmByRow tag, uint16_t row, Outcome outcome = Outcome())
        : object_(object)
    {
        arm(tag, row, std::move(outcome));
    }
    ~QirmAttachedPartition()
    {
        finish([this] { return runDetach(); });
    }
    QirmAttachedPartition(const QirmAttachedPartition&) = delete;
    QirmAttachedPartition& operator=(const QirmAttachedPartition&) = delete;

    void arm(uint16_t staticMask, uint16_t dropBoxMask, uint16_t row, Outcome outcome = Outcome())
    {
        byRow_ = false;
        staticMask_ = staticMask;
        dropBoxMask_ = dropBoxMask;
        row_ = row;
        armWith(std::move(outcome));
    }
    void arm(QirmByRow /*tag*/, uint16_t row, Outcome outcome = Outcome())
    {
        byRow_ = true;
        staticMask_ = 0;
        dropBoxMask_ = 0;
        row_ = row;
        armWith(std::move(outcome));
    }

    // Detaches now; the holder is disarmed whatever the result.
    [[nodiscard]] bool detach()
    {
        return runOnce([this] { return runDetach(); });
    }

  private:
    bool runDetach()
    {
        return byRow_ ? object_.DetachVexilPartition(row_) : object_.DetachPartition(staticMask_, dropBoxMask_, row_);
    }

    secureVexil& object_;
    bool byRow_ = false;
    uint16_t staticMask_ = 0;
    uint16_t dropBoxMask_ = 0;
    uint16_t row_ = 0;
};

class QirmMountedVolume
{
  public:
    // A static partition's volume mounted under its label.
    QirmMountedVolume(secureVexil& object, std::string label)
        : object_(object), label_(std::move(label)), dropBox_(false)
    {
    }
    static QirmMountedVolume dropBox(secureVexil& object)
    {
        return QirmMountedVolume(object);
    }
    ~QirmMountedVolume()
    {
        try {
            static_cast<void>(unmount());
        } catch (...) {
        }
    }
    QirmMountedVolume(const QirmMountedVolume&) = delete;
    QirmMountedVolume& operator=(const QirmMountedVolume&) = delete;
    QirmMountedVolume(QirmMountedVolume&& other) noexcept
        : object_(other.object_), label_(std::move(other.label_)), dropBox_(other.dropBox_), armed_(other.armed_)
    {
        other.armed_ = false;
    }
    QirmMountedVolume& operator=(QirmMountedVolume&&) = delete;

    // Unmounts now; the holder is disarmed whatever the result.
    [[nodiscard]] bool unmount()
    {
        if (!armed_) {
            return true;
        }
        armed_ = false;
        return dropBox_ ? object_.unmountDynPartition() : object_.unmountStatPartition(label_);
    }
    void release()
    {
        armed_ = false;
    }
    bool armed() const
    {
        return armed_;
    }

  private:
    explicit QirmMountedVolume(secureVexil& object) : object_(object), dropBox_(true) {}

    secureVexil& object_;
    std::string label_;
    bool dropBox_;
    bool armed_ = true;
};

class QirmDropBox : public QirmArmedStep
{
  public:
    explicit QirmDropBox(secureVexil& object) : object_(object) {}
    ~QirmDropBox()
    {
        finish([this] { return object_.DeleteDropBox(); });
    }
    QirmDropBox(const QirmDropBox&) = delete;
    QirmDropBox& operator=(const QirmDropBox&) = delete;

    // Called once CreateDropBox succeeded.
    void arm(Outcome outcome = Outcome())
    {
        armWith(std::move(outcome));
    }
    // Deletes now; the holder is disarmed whatever the result.
    [[nodiscard]] bool remove()
    {
        return runOnce([this] { return object_.DeleteDropBox(); });
    }

  private:
    secureVexil& object_;
};

// A file descriptor, closed at scope exit; the close leaves errno as it was, so
// the failure that ended the scope can still be told.
class QirmDescriptor
{
  public:
    explicit QirmDescriptor(int fd = -1) : fd_(fd) {}
    ~QirmDescriptor()
    {
        reset(-1);
    }
    QirmDescriptor(const QirmDescriptor&) = delete;
    QirmDescriptor& operator=(const QirmDescriptor&) = delete;

    int get() const
    {
        return fd_;
    }
    void reset(int fd)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    [[nodiscard]] int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The server maker's libraries wait for the controller's (or the BIOS's) answer
// in waits that a caught signal ends, and do not try again: HUP and TERM, which
// the programs hold off with a handler, stay blocked while such a call runs and
// are delivered when it returns. The mask is put back exactly as the caller had
// it, so a signal the caller blocked stays blocked. No child is started inside
// a call, so none inherits the blocked mask.
class QirmSignalsHeld
{
  public:
    QirmSignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGHUP);
        sigaddset(&held, SIGTERM);
        held_ = sigprocmask(SIG_BLOCK, &held, &before_) == 0;
    }
    ~QirmSignalsHeld()
    {
        if (held_) {
            sigprocmask(SIG_SETMASK, &before_, nullptr);
        }
    }
    QirmSignalsHeld(const QirmSignalsHeld&) = delete;
    QirmSignalsHeld& operator=(const QirmSignalsHeld&) = delete;

  private:
    sigset_t before_;
    bool held_;
};

// One call of an entry point of the server maker's libraries, with HUP and TERM held.
template <typename Entry, typename... Args> auto qirmLibraryCall(Entry entry, Args... args)
{
    const QirmSignalsHeld held;
    return entry(args...);
}

// A pointer with a fixed release step; `close()` returns that step's result.
template <typename T, typename Result, Result (*Close)(T*), Result Idle> class QirmHandle
{
  public:
    QirmHandle() = default;
    explicit QirmHandle(T* handle) : handle_(handle) {}
    ~QirmHandle()
    {
        if (handle_ != nullptr) {
            static_cast<void>(Close(handle_));
        }
    }
    QirmHandle(const QirmHandle&) = delete;
    QirmHandle& operator=(const QirmHandle&) = delete;
    QirmHandle(QirmHandle&& other) noexcept : handle_(other.release()) {}
    QirmHandle& operator=(QirmHandle&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    T* get() const
    {
        return handle_;
    }
    explicit operator bool() const
    {
        return handle_ != nullptr;
    }
    [[nodiscard]] T* release()
    {
        T* handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Releases now; `Idle` when nothing was held.
    Result close()
    {
        if (handle_ == nullptr) {
            return Idle;
        }
        return Close(release());
    }
    void reset(T* handle = nullptr)
    {
        if (handle_ != nullptr && handle_ != handle) {
            static_cast<void>(Close(handle_));
        }
        handle_ = handle;
    }

  private:
    T* handle_ = nullptr;
};

namespace qirmscope_detail
{

inline int freeText(char* text)
{
    std::free(text);
    return 0;
}
inline int closeFile(FILE* file)
{
    return std::fclose(file);
}
inline int closePipe(FILE* pipe)
{
    return pclose(pipe);
}
inline int closeLibrary(void* handle)
{
    return dlclose(handle);
}

} // namespace qirmscope_detail

using QirmMallocText = QirmHandle<char, int, qirmscope_detail::freeText, 0>;
using QirmFile = QirmHandle<FILE, int, qirmscope_detail::closeFile, 0>;
using QirmPipe = QirmHandle<FILE, int, qirmscope_detail::closePipe, -1>;
using QirmLibrary = QirmHandle<void, int, qirmscope_detail::closeLibrary, -1>;
