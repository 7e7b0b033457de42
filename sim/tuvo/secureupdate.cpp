// The secure update of a signed package, as the IPMI stand-in's three entry
// points and the controller's work behind them: the begin step makes a drop box
// of the announced size available to the host, the hash step checks
// "update.xml" and unpacks the signed package into its partition, the end step
// withdraws the drop box. A step the scenario keeps pending completes through
// the storage command's status poll (sub-commands 0x20, 0x22, 0x23).
#include "kestractx.h"
#include "simstate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kestra
{
namespace detail
{

namespace
{

const int32_t STATUS_PENDING = 0x1002;
const uint8_t SUB_BEGIN = 0x20;
const uint8_t SUB_PROCESS = 0x22;
const uint8_t SUB_END = 0x23;

std::string dropBoxDir()
{
    return partitionsDir() + "/SECUPD";
}

// Hashes the file in pieces of 1 MiB, so a large package is not held in memory at once. out is set
// only when the whole file was read.
bool md5OfFile(const std::string& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The deleter frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    std::vector<unsigned char> buf(1 << 20);
    while (ok) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is repeated; otherwise it would count as a read error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero bytes means the end of the file and is the only good way out of the loop. A
            // negative count is an error.
            ok = n == 0;
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    if (!ok)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    out = sim::hex(digest, len);
    return true;
}

bool copyFile(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If the target cannot be opened, the loop is skipped, but the source is still closed below.
    bool ok = out >= 0;
    std::vector<char> buf(1 << 20);
    while (ok) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest is offered again from done until the
        // piece is out or a write fails.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    close(in);
    // Some write errors show up only at close, so its result counts towards success.
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

// A relative path without empty, "." or ".." components.
bool plainRelative(const std::string& path)
{
    // An absolute path is refused before the split. The loop then tests each piece, including the
    // last: "a/b.bin" passes, while "a//b", "a/../b" and "a/" fail, the last one because its final
    // piece is empty.
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::string upper(std::string s)
{
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

// Unpacks the signed package that "update.xml" names: one File element of mode
// signedunzip whose Source is the package's drop-box path and whose Destination
// is "<partition>/.". The package, "<package>.sig" and "package.xml" must lie in
// the drop box, and the signature file must hold the package's MD5 (32
// lowercase hex digits, a line end allowed after them). The package is kept in
// the partition under its drop-box path.
bool unpack(Ctx& c, const std::string& update, std::string& why)
{
    std::vector<FileOp> ops;
    if (!readUpdate(update, ops, why))
        return false;
    // This and the read failure return before there is an operation to describe, so they set why
    // without the "kestra op" journal line that later failures write.
    if (ops.size() != 1) {
        why = "not one File element";
        return false;
    }
    const std::string& mode = ops[0].mode;
    const std::string& source = ops[0].source;
    const std::string& destination = ops[0].destination;
    std::string line = "kestra op mode=" + mode + " src=" + source + " dst=" + destination;
    // Every later check leaves through this helper, which gives the reason to the caller, journals
    // the operation and returns false.
    auto fail = [&](const std::string& reason) {
        why = reason;
        sim::journal(line + " -> failed: " + reason);
        return false;
    };
    if (mode != "signedunzip")
        return fail("mode not signedunzip");
    if (!plainRelative(source))
        return fail("bad source " + source);
    // At least three characters leave a non-empty partition name before "/.". "vex022/." becomes
    // the label "VEX022" below.
    if (destination.size() < 3 || destination.compare(destination.size() - 2, 2, "/.") != 0)
        return fail("destination not <partition>/.");
    std::string label = upper(destination.substr(0, destination.size() - 2));
    bool known = false;
    // The label must match one of the scenario's partitions, because it becomes part of the path
    // that the package is written to.
    for (const auto& p : c.sc.partitions)
        known = known || p.label == label;
    if (!known)
        return fail("no partition " + label);

    std::string box = dropBoxDir();
    std::string package = box + "/" + source;
    struct stat st;
    // source was checked as a plain relative path above, so this lookup cannot climb out of the
    // drop box by its name.
    if (stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("missing " + source);
    auto signature = sim::readFile(package + ".sig");
    if (!signature)
        return fail("missing " + source + ".sig");
    if (stat((box + "/package.xml").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("missing package.xml");
    std::string digest;
    if (!md5OfFile(package, digest))
        return fail("unreadable " + source);
    std::string signed_ = *signature;
    // Only one trailing newline is dropped, and only at length 33. Any other extra byte, such as a
    // carriage return, makes the comparison fail.
    if (signed_.size() == 33 && signed_.back() == '\n')
        signed_.pop_back();
    if (signed_ != digest)
        return fail("bad signature");

    // A source "a/b.bin" for VEX022 is kept as "VEX022/a/b.bin" below the partitions directory.
    // The text up to the last slash is the directory to make first. Copying comes after all the
    // checks, so a refused package changes nothing in the partition.
    std::string kept = partitionsDir() + "/" + label + "/" + source;
    if (!sim::makeDirs(kept.substr(0, kept.rfind('/'))) || !copyFile(package, kept))
        return fail("cannot keep " + source);
    sim::journal(line + " -> ok");
    return true;
}

void begin(Ctx& c)
{
    unsigned blocks = c.q[5] | (c.q[6] << 8);
    if (blocks == 0) {
        c.cc() = CC_INVALID;
        return;
    }
    if (dropBoxMask(c) != 0 || c.st.getNum("secupd.active") == 1) {
        c.cc() = CC_FAILURE; // one drop box at a time
        return;
    }
    uint64_t bytes = uint64_t(blocks) * 0x8000;
    if (bytes > uint64_t(c.sc.dropboxMaxMiB) << 20) {
        c.cc() = CC_OVERFLOW;
        return;
    }
    if (!sim::removeTree(dropBoxDir()) || !sim::makeDirs(dropBoxDir())) {
        c.cc() = CC_FAILURE;
        return;
    }
    c.st.setNum("dropbox.bit", c.sc.dropBoxNumber());
    c.st.setNum("dropbox.blocks", blocks);
    writeDropBoxFile(c);
    if (!present(c, "SECUPD", true, bytes)) {
        c.cc() = CC_FAILURE;
        return;
    }
    c.st.setNum("attached.dyn", c.st.getNum("attached.dyn") | dropBoxMask(c));
    c.st.setNum("secupd.active", 1);
    sim::journal("kestra secure-update begin blocks=" + sim::num(blocks) + " -> 0");
}

// Checks the drop box and then unpacks it. A failure leaves secupd.active set, so the host can
// still correct the box and repeat the step, or end the update. Success does not touch the
// completion code.
void process(Ctx& c)
{
    if (c.st.getNum("secupd.active") != 1) {
        c.cc() = CC_INVALID;
        return;
    }
    // The controller reads the volume only once the host has let go of it.
    std::string mountPoint = mountedAt(dropBoxDir());
    if (!mountPoint.empty()) {
        sim::journal("kestra secure-update drop box still mounted on the host at " + mountPoint + " -> 1");
        c.cc() = CC_FAILURE;
        return;
    }
    // The hash is the 16 raw bytes after the handle, at q[5] to q[20], turned into 32 hex digits
    // to compare with the MD5 of the file.
    std::string hash = sim::hex(&c.q[5], 16);
    auto update = sim::readFile(dropBoxDir() + "/update.xml");
    if (!update) {
        sim::journal("kestra secure-update update.xml missing -> 1");
        c.cc() = CC_FAILURE;
        return;
    }
    // This comes before unpack, which takes its source and destination from the same text. The
    // text read once is used for both, so the file cannot change between the check and the use.
    std::string actual = md5Hex(*update);
    if (actual != hash) {
        sim::journal("kestra secure-update hash " + hash + " but update.xml has " + actual + " -> 1");
        c.cc() = CC_FAILURE;
        return;
    }
    // The drop box is a volume of the blocks the begin step announced: it cannot have held more.
    uint64_t capacity = uint64_t(c.st.getNum("dropbox.blocks")) * 0x8000;
    uint64_t held = bytesBelow(dropBoxDir());
    if (held > capacity) {
        sim::journal("kestra secure-update drop box holds " + sim::num(held) + " bytes, more than its " +
                     sim::num(capacity) + " -> 1");
        c.cc() = CC_FAILURE;
        return;
    }
    std::string why;
    if (!unpack(c, *update, why)) {
        sim::journal("kestra secure-update signedunzip failed: " + why + " -> 1");
        c.cc() = CC_FAILURE;
        return;
    }
    // Counts successful unpacks. end does not erase this number, so it carries over from one
    // secure update to the next.
    c.st.setNum("secupd.unpacked", c.st.getNum("secupd.unpacked") + 1);
    sim::journal("kestra secure-update signedunzip done -> 0");
}

void end(Ctx& c)
{
    if (c.st.getNum("secupd.active") != 1) {
        c.cc() = CC_INVALID;
        return;
    }
    withdraw(c, "SECUPD");
    sim::removeTree(dropBoxDir());
    std::remove((c.st.dir() + "/dropbox").c_str());
    c.st.setNum("attached.dyn", c.st.getNum("attached.dyn") & ~dropBoxMask(c));
    c.st.erase("dropbox.bit");
    c.st.erase("dropbox.blocks");
    c.st.erase("secupd.active");
    sim::journal("kestra secure-update end -> 0");
}

} // namespace

// Dispatches a step once the handle has been accepted. call uses it for a step that runs at once.
// It expects the handle and the arguments already in c.q.
void secureUpdateStep(Ctx& c, uint8_t sub)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    switch (sub) {
    case SUB_BEGIN:
        begin(c);
        break;
    case SUB_PROCESS:
        process(c);
        break;
    // SUB_END has no case of its own, so every sub-command other than begin and process ends the
    // update. Callers must pass only the three known values.
    default:
        end(c);
        break;
    }
}

namespace
{

// The fixed part of one entry point. entry serves as the journal name and also as the key under
// which faults are looked up and calls counted, so changing it detaches the scenario's rules from
// the step.
struct Step {
    const char* entry;
    uint8_t sub;
    int32_t option; // the third fixed value
};

const Step beginStep{"VNTIPMOEMVexilBeginSecureUpdate", SUB_BEGIN, 1200};
const Step processStep{"VNTIPMOEMVexilProcessSecureUpdate", SUB_PROCESS, 0};
const Step endStep{"VNTIPMOEMVexilEndSecureUpdate", SUB_END, 0};

// One call of a step: the fixed values, the scenario's faults, the step
// itself. `q` carries the step's arguments as a storage request would (handle
// at bytes 3-4, then the block count or the hash), so that a pending step can
// take effect at the poll that completes it.
void* call(const Step& step, const std::string& args, bool fixedOk, const std::string& refusal, uint8_t (&q)[40],
           uint8_t* output, int32_t* status, BlockSource handOut)
{
    std::string line = std::string("ipmi ") + step.entry + " args=" + args;
    if (status == nullptr || output == nullptr) {
        sim::journal(line + " -> status=none block=none");
        return nullptr;
    }
    *output = 0;
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario)) {
        *status = -1;
        return nullptr;
    }
    if (!fixedOk) {
        *status = CC_REQ_LENGTH_INVALID;
        sim::journal(line + " -> status=" + sim::num(*status) + " block=none refused=" + refusal);
        return nullptr;
    }
    int32_t result = 0;
    int waitSignal = 0;
    {
        sim::ControllerState state;
        if (!state.ok()) {
            sim::journal(line + " -> status=none block=none error=no controller state");
            return nullptr;
        }
        const unsigned n = state.count(step.entry);
        const sim::FaultRule* rule = scenario.fault(step.entry, n);
        waitSignal = scenario.signalFor(step.entry, n, true);
        if (rule && rule->action == "undelivered") {
            sim::journal(line + " -> status=" + sim::num(*status) + " block=none");
            return nullptr;
        }
        Ctx c{scenario, state, {}, 0, 0, {}, {}, false};
        std::memcpy(c.q, q, sizeof c.q);
        if (rule && rule->action == "status") {
            result = static_cast<int32_t>(rule->arg1);
        } else if (rule && (rule->action == "pending" || rule->action == "pending-forever")) {
            state.setNum("pending.sub", step.sub);
            state.setNum("pending.left", rule->action == "pending" ? rule->arg1 : -1);
            state.setNum("pending.final", rule->action == "pending" ? rule->arg2 : 0);
            state.set("pending.req", sim::hex(c.q, sizeof c.q));
            state.setNum("pending.reqlen", 0);
            state.setNum("pending.rsplen", 0);
            result = STATUS_PENDING;
        } else {
            secureUpdateStep(c, step.sub);
            result = c.cc();
        }
    }
    // The step is done; an interrupted wait loses its answer and gives no block.
    if (sim::signalDuringWait("ipmi", waitSignal)) {
        *status = -1;
        sim::journal(line + " -> interrupted status=-1 block=none");
        return nullptr;
    }
    long id = 0;
    void* block = handOut(16, id);
    *status = block != nullptr ? result : -1;
    sim::journal(line + " -> status=" + sim::num(*status) + " block=" + (block ? sim::num(id) : std::string("none")));
    return block;
}

void putHandle(uint8_t (&q)[40], uint16_t handle)
{
    // The handle is stored low byte first: 0x1234 puts 0x34 in q[3] and 0x12 in q[4].
    q[3] = static_cast<uint8_t>(handle & 0xFF);
    q[4] = static_cast<uint8_t>(handle >> 8);
}

std::string fixedArgs(int32_t reserved, int32_t target, int32_t option)
{
    return sim::num(reserved) + "," + sim::num(target) + "," + sim::num(option);
}

// The reason a call's fixed values are refused, or empty.
std::string badFixed(const Step& step, int32_t reserved, int32_t target, int32_t option, int32_t timeout)
{
    // Tests run in argument order and the first mismatch gives the reason. An empty text means
    // that all four values are right, which the entry points pass on as fixedOk.
    if (reserved != 0)
        return "first argument not 0";
    if (target != 255)
        return "second argument not 255";
    if (option != step.option)
        return "third argument not " + sim::num(step.option);
    if (timeout != 750)
        return "time-out not 750";
    return {};
}

} // namespace
} // namespace detail
} // namespace kestra

namespace kestra
{

using namespace detail;

void* secureUpdateBegin(int32_t reserved, int32_t target, int32_t option, uint16_t blocks, uint16_t handle,
                        int32_t timeout, uint8_t* output, int32_t* status, BlockSource handOut)
{
    uint8_t q[40] = {};
    putHandle(q, handle);
    // Low byte first, the order in which begin puts the count together again.
    q[5] = static_cast<uint8_t>(blocks & 0xFF);
    q[6] = static_cast<uint8_t>(blocks >> 8);
    std::string args =
        fixedArgs(reserved, target, option) + "," + sim::num(blocks) + "," + sim::num(handle) + "," + sim::num(timeout);
    std::string bad = badFixed(beginStep, reserved, target, option, timeout);
    return call(beginStep, args, bad.empty(), bad, q, output, status, handOut);
}

void* secureUpdateProcess(int32_t reserved, int32_t target, int32_t option, int32_t hashLength, uint16_t handle,
                          int32_t timeout, const uint8_t* hash, uint8_t* output, int32_t* status, BlockSource handOut)
{
    uint8_t q[40] = {};
    putHandle(q, handle);
    std::string args = fixedArgs(reserved, target, option) + "," + sim::num(hashLength) + "," + sim::num(handle) + "," +
                       sim::num(timeout);
    std::string bad = badFixed(processStep, reserved, target, option, timeout);
    // The length is tested before the pointer, and both before the copy, so the 16 bytes are read
    // only when the caller has announced exactly that many.
    if (bad.empty() && hashLength != 16)
        bad = "hash length not 16";
    if (bad.empty() && hash == nullptr)
        bad = "no hash";
    // A refused call leaves the hash bytes zero and journals no hash.
    if (bad.empty()) {
        std::memcpy(&q[5], hash, 16);
        args += " hash=" + sim::hex(hash, 16);
    }
    return call(processStep, args, bad.empty(), bad, q, output, status, handOut);
}

void* secureUpdateEnd(int32_t reserved, int32_t target, int32_t option, uint16_t handle, int32_t timeout,
                      uint8_t* output, int32_t* status, BlockSource handOut)
{
    // Ending needs only the handle; the remaining bytes stay zero.
    uint8_t q[40] = {};
    putHandle(q, handle);
    std::string args = fixedArgs(reserved, target, option) + "," + sim::num(handle) + "," + sim::num(timeout);
    std::string bad = badFixed(endStep, reserved, target, option, timeout);
    return call(endStep, args, bad.empty(), bad, q, output, status, handOut);
}

} // namespace kestra
