// What the controller does with a drop box handed over by the secure copy: it
// checks the hash of update.xml, then performs the listed operations on the
// partitions' backing directories, keeps log entries and the update firmware's
// instruction file, and answers queries in output.xml. Payload files are
// streamed (hashed, copied and appended piecewise), so a drop box of several
// hundred MiB never has to fit in memory.
#include "kestractx.h"

#include "biosImageHeader.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace kestra
{

namespace detail
{

// Bytes of the regular files below a directory.
uint64_t bytesBelow(const std::string& dir)
{
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat s;
        std::string path = dir + "/" + name;
        // lstat does not follow symbolic links, so a link adds nothing to the sum and cannot lead
        // the recursion in a circle. Entries that cannot be examined are left out.
        if (lstat(path.c_str(), &s) != 0)
            continue;
        if (S_ISDIR(s.st_mode))
            total += bytesBelow(path);
        else if (S_ISREG(s.st_mode))
            total += static_cast<uint64_t>(s.st_size);
    }
    closedir(d);
    return total;
}

} // namespace detail

using detail::bytesBelow;
using detail::FileOp;
using detail::readUpdate;

namespace
{

// The form the host writes around its File elements, then the document as
// libxml2 reads it; false with the reason for anything else.
bool parseUpdate(const std::string& text, std::vector<FileOp>& ops, std::string& why)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n";
    if (text.compare(0, decl.size(), decl) != 0) {
        why = "no declaration and root start";
        return false;
    }
    const std::string end = "</VEXIL_Update>\n\n";
    if (text.size() < decl.size() + end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
        why = "no root end and empty line";
        return false;
    }
    return readUpdate(text, ops, why);
}

// Decides whether a path stays below the directory it will be joined to, from its text alone. Only
// whole pieces count: "a/../b" is refused, "a..b" passes. Empty and absolute paths are refused, so
// callers that allow an empty path must test for it first, as Work::target does.
bool safeRelative(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

// Pieces of 128 KiB: larger writes are markedly slower into the page cache here.
const size_t STREAM_PIECE = 128 << 10;

// Owns one descriptor and closes it on every way out of a function. A negative value means there
// is nothing to close, either because open failed or because the descriptor was taken out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same number twice, the second time perhaps a descriptor opened since.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The next piece of fd into buf: its length, 0 at the end, negative on an error.
ssize_t readPiece(int fd, std::vector<unsigned char>& buf)
{
    while (true) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // Only an interrupted read is repeated; the end of the file and other errors go to the
        // caller.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// MD5 of a file read piecewise; false when it cannot be read to its end.
bool md5OfFile(const std::string& path, std::string& out)
{
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    std::vector<unsigned char> buf(STREAM_PIECE);
    while (true) {
        ssize_t n = readPiece(in.fd, buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    out = sim::hex(digest, len);
    return true;
}

// A write may take fewer bytes than offered, so this goes on with the rest until the count is used
// up. A result of 0 counts as a failure, since repeating it might never end.
bool writeAll(int fd, const unsigned char* data, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `from` into `to` (replacing it, or after its end with `append`). The
// byte at offset `flipAt` of the destination file, when not negative, is
// altered as it is written.
bool streamInto(const std::string& from, const std::string& to, bool append, long long flipAt)
{
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return false;
    Fd out(open(to.c_str(), O_WRONLY | O_CLOEXEC | (append ? 0 : O_CREAT | O_TRUNC), 0644));
    if (out.fd < 0 || lseek(out.fd, 0, SEEK_END) < 0)
        return false;
    struct stat s;
    if (fstat(out.fd, &s) != 0)
        return false;
    long long at = s.st_size; // offset in the destination of the next byte written
    const bool flips = flipAt >= 0 && flipAt >= at;
    if (!flips) {
        // In the kernel, as cp does; read and write below where that is not possible.
        while (true) {
            ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                return close(std::exchange(out.fd, -1)) == 0;
            if (n < 0)
                break;
            at += n;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            return false;
    }
    std::vector<unsigned char> buf(STREAM_PIECE);
    while (true) {
        ssize_t n = readPiece(in.fd, buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (flips && flipAt >= at && flipAt < at + n) {
            unsigned char& byte = buf[static_cast<size_t>(flipAt - at)];
            byte = static_cast<unsigned char>(byte ^ 0x5A);
        }
        at += n;
        if (!writeAll(out.fd, buf.data(), static_cast<size_t>(n)))
            return false;
    }
    return close(std::exchange(out.fd, -1)) == 0;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Work {
    const sim::Scenario& sc;
    sim::ControllerState& st;
    std::string box;        // backing directory of the drop box
    std::string partitions; // $SIM_STATE/partitions
    std::string error;

    // Backing path of a partition path such as vex022/159/current/bios.hdr.
    bool target(const std::string& partitionPath, std::string& out)
    {
        // For vex022/159/current/bios.hdr the first part is vex022. It is compared in upper case
        // with the scenario's labels, and the result is VEX022/159/current/bios.hdr below the
        // partitions directory. Without a slash the whole text is the partition name.
        auto slash = partitionPath.find('/');
        std::string first = partitionPath.substr(0, slash);
        bool known = false;
        for (const auto& p : sc.partitions)
            known = known || p.label == upper(first);
        if (!known) {
            error = "no partition " + first;
            return false;
        }
        // The known label is checked first, so VEX022 is reported as wrongly written and not as
        // unknown.
        for (char c : first)
            if (std::isupper(static_cast<unsigned char>(c))) {
                error = "partition name " + first + " not in lower case";
                return false;
            }
        std::string rest = slash == std::string::npos ? std::string() : partitionPath.substr(slash + 1);
        // Trailing slashes go, because parentOf would otherwise return the directory itself
        // instead of its parent. What is left may be empty, which means the root of the partition.
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        if (!rest.empty() && !safeRelative(rest)) {
            error = "bad path " + partitionPath;
            return false;
        }
        out = partitions + "/" + upper(first) + (rest.empty() ? "" : "/" + rest);
        return true;
    }

    // Turns a name from update.xml into a path in the drop box. It does not check that the file
    // exists; hashMatches or the read that follows does.
    bool boxFile(const std::string& relative, std::string& out)
    {
        if (!safeRelative(relative)) {
            error = "bad drop-box path " + relative;
            return false;
        }
        out = box + "/" + relative;
        return true;
    }

    // The path must come from boxFile, since the messages cut off the box prefix and one slash. A
    // file that cannot be read counts as missing. The hashes are compared as text, so the case of
    // the digits matters.
    bool hashMatches(const std::string& path, const std::string& hash)
    {
        std::string actual;
        if (!md5OfFile(path, actual)) {
            error = "missing " + path.substr(box.size() + 1);
            return false;
        }
        if (actual != hash) {
            error = "hash mismatch " + path.substr(box.size() + 1);
            return false;
        }
        return true;
    }

    // Expects a path with a slash in it, which target guarantees.
    std::string parentOf(const std::string& path)
    {
        return path.substr(0, path.rfind('/'));
    }

    // Offset of the byte that arrives altered in the copy of a partition path: 0
    // for `kestra.corrupt`, the first byte past a BIOS image's header for
    // `kestra.corrupt.payload`; -1 when the copy arrives intact.
    long long corruptAt(const std::string& partitionPath) const
    {
        for (const auto& corrupt : sc.corrupt)
            if (corrupt == partitionPath)
                return 0;
        for (const auto& corrupt : sc.corruptPayload)
            if (corrupt == partitionPath)
                return static_cast<long long>(sizeof(zelkBiosHeader));
        return -1;
    }

    // Streams a drop-box file into a partition, appended to what is there with
    // `append`. A copy the scenario marks corrupted arrives with one byte altered.
    bool store(const std::string& partitionPath, const std::string& from, const std::string& path, bool append)
    {
        if (!sim::makeDirs(parentOf(path))) {
            error = "cannot make " + parentOf(path);
            return false;
        }
        struct stat s;
        if (append && (lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode))) {
            error = "append to missing " + partitionPath;
            return false;
        }
        if (!streamInto(from, path, append, corruptAt(partitionPath))) {
            error = "cannot write " + partitionPath;
            return false;
        }
        return true;
    }

    // Writes the reply of an operation for the host to fetch. The scenario can suppress it or put
    // its own text in place of any reply; the operation succeeds either way.
    void answer(const std::string& text)
    {
        if (sc.kestraOutput == "none")
            return;
        sim::writeFile(box + "/output.xml", sc.answerSet ? sc.answer : text);
    }

    bool run(const FileOp& op)
    {
        const std::string& m = op.mode;
        std::string src, dst;
        if (m == "filecopy" || m == "fileappend") {
            if (!boxFile(op.source, src) || !target(op.destination, dst) || !hashMatches(src, op.hash))
                return false;
            return store(op.destination, src, dst, m == "fileappend");
        }
        if (m == "dirmake") {
            if (!target(op.destination, dst))
                return false;
            if (!sim::makeDirs(dst)) {
                error = "cannot make " + op.destination;
                return false;
            }
            return true;
        }
        if (m == "filedelete" || m == "dirdelete") {
            if (!target(op.destination, dst))
                return false;
            struct stat s;
            if (lstat(dst.c_str(), &s) != 0)
                return true; // nothing to delete
            if (m == "filedelete" && S_ISDIR(s.st_mode)) {
                error = "filedelete of a directory " + op.destination;
                return false;
            }
            if (!sim::removeTree(dst)) {
                error = "cannot delete " + op.destination;
                return false;
            }
            return true;
        }
        if (m == "filemove" || m == "dirmove") {
            if (!target(op.sourceVexil, src) || !target(op.destination, dst))
                return false;
            struct stat s;
            if (lstat(src.c_str(), &s) != 0) {
                // The repository's rotation moves "current" aside on every update, the first one
                // onto an empty partition too: a directory that is not there has nothing to move.
                if (m == "dirmove")
                    return true;
                error = "move of missing " + op.sourceVexil;
                return false;
            }
            if ((m == "dirmove") != S_ISDIR(s.st_mode)) {
                error = m + " of the wrong kind " + op.sourceVexil;
                return false;
            }
            if (!sim::makeDirs(parentOf(dst)) || !sim::removeTree(dst) || std::rename(src.c_str(), dst.c_str()) != 0) {
                error = "cannot move " + op.sourceVexil;
                return false;
            }
            return true;
        }
        if (m == "traq") {
            if (!boxFile(op.source, src) || !hashMatches(src, op.hash))
                return false;
            std::string dir = st.dir() + "/traq";
            if (!sim::makeDirs(dir) || !streamInto(src, dir + "/" + op.source, false, -1)) {
                error = "cannot keep " + op.source;
                return false;
            }
            return true;
        }
        if (m == "tobrin_update_records" || m == "tobrin_update_entire_inventory") {
            if (!boxFile(op.source, src))
                return false;
            if (m == "tobrin_update_entire_inventory" && !hashMatches(src, op.hash))
                return false;
            auto doc = sim::readFile(src);
            if (!doc) {
                error = "missing " + op.source;
                return false;
            }
            long n = st.getNum("tobrin.entries") + 1;
            std::string dir = st.dir() + "/tobrin";
            if (!sim::makeDirs(dir) || !sim::writeFile(dir + "/" + sim::num(n) + ".xml", *doc)) {
                error = "cannot keep the log entry";
                return false;
            }
            st.setNum("tobrin.entries", n);
            answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Tobrin><status>0</status></Tobrin>");
            return true;
        }
        if (m == "tobrin_query_current_records" || m == "tobrin_query_history_records" ||
            m == "tobrin_query_event_records") {
            answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Tobrin><status>0</status><Records count=\"" +
                   sim::num(st.getNum("tobrin.entries")) + "\"/></Tobrin>");
            return true;
        }
        if (m == "tobrin_query_dependency") {
            if (op.source != "package.xml") {
                error = "dependency source not package.xml";
                return false;
            }
            if (!boxFile(op.source, src) || !hashMatches(src, op.hash))
                return false;
            const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
            if (sc.depcheckPass)
                answer(decl + "<DependencyCheck><status>0</status></DependencyCheck>");
            else
                answer(decl + sc.depcheckReply);
            return true;
        }
        error = "unsupported mode '" + m + "'";
        return false;
    }
};

// `fault op:<mode> <occurrence> fail`: the operations of that mode count, across
// the runs on a state directory, only while a rule names the mode.
bool refusedByScenario(const sim::Scenario& scenario, sim::ControllerState& state, const std::string& mode)
{
    const std::string request = "op:" + mode;
    bool named = false;
    for (const auto& rule : scenario.faults)
        named = named || rule.request == request;
    if (!named)
        return false;
    const sim::FaultRule* rule = scenario.fault(request, state.count(request));
    return rule && rule->action == "fail";
}

} // namespace

uint8_t processDropBox(const sim::Scenario& scenario, sim::ControllerState& state, const std::string& hash)
{
    Work w{scenario, state, sim::stateDir() + "/partitions/SECUPD", sim::stateDir() + "/partitions", {}};
    auto update = sim::readFile(w.box + "/update.xml");
    if (!update) {
        sim::journal("kestra secure-copy update.xml missing -> 1");
        return 1;
    }
    std::string actual = md5Hex(*update);
    if (actual != hash) {
        sim::journal("kestra secure-copy hash " + hash + " but update.xml has " + actual + " -> 1");
        return 1;
    }
    // The drop box is a volume of a fixed size: it cannot have held more.
    uint64_t capacity = uint64_t(state.getNum("dropbox.blocks")) * 0x8000;
    uint64_t held = bytesBelow(w.box);
    if (held > capacity) {
        sim::journal("kestra secure-copy drop box holds " + sim::num(held) + " bytes, more than its " +
                     sim::num(capacity) + " -> 1");
        return 1;
    }
    std::vector<FileOp> ops;
    std::string why;
    if (!parseUpdate(*update, ops, why)) {
        sim::journal("kestra secure-copy update.xml malformed: " + why + " -> 1");
        return 1;
    }
    std::remove((w.box + "/output.xml").c_str());
    for (const auto& op : ops) {
        std::string what = "kestra op order=" + op.order + " mode=" + op.mode;
        if (!op.source.empty())
            what += " src=" + op.source;
        if (!op.sourceVexil.empty())
            what += " from=" + op.sourceVexil;
        if (!op.destination.empty())
            what += " dst=" + op.destination;
        if (refusedByScenario(scenario, state, op.mode)) {
            sim::journal(what + " -> failed: refused by the scenario");
            return 1;
        }
        if (!w.run(op)) {
            sim::journal(what + " -> failed: " + w.error);
            return 1;
        }
        sim::journal(what + " -> ok");
    }
    state.setNum("copies", state.getNum("copies") + 1);
    sim::journal("kestra secure-copy done ops=" + sim::num(ops.size()) + " -> 0");
    return 0;
}

} // namespace kestra
