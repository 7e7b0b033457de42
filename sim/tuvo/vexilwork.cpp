// What the controller does with a drop box handed over by the secure copy: it
// checks the hash of update.xml, then performs the listed operations on the
// partitions' backing directories, keeps log entries and the update firmware's
// instruction file, and answers queries in output.xml.
#include "kestra.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace kestra
{

namespace
{

struct FileOp {
    std::string order, hash, source, sourceVexil, destination, mode, algorithm;
};

std::string tagText(const std::string& element, const std::string& tag, bool* present = nullptr)
{
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    auto a = element.find(open);
    if (present)
        *present = a != std::string::npos;
    if (a == std::string::npos)
        return {};
    a += open.size();
    auto b = element.find(close, a);
    return b == std::string::npos ? std::string() : element.substr(a, b - a);
}

// Splits update.xml into its File elements; false when it is not the form the host writes.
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
    size_t pos = decl.size();
    size_t stop = text.size() - end.size();
    while (true) {
        auto a = text.find("<File order=\"", pos);
        if (a == std::string::npos || a >= stop)
            break;
        auto b = text.find("</File>\n", a);
        if (b == std::string::npos || b > stop) {
            why = "File element without end";
            return false;
        }
        std::string element = text.substr(a, b - a);
        FileOp op;
        auto q = element.find('"', 13);
        op.order = element.substr(13, q == std::string::npos ? 0 : q - 13);
        op.hash = tagText(element, "Hash");
        op.source = tagText(element, "Source");
        op.sourceVexil = tagText(element, "SourceVEXIL");
        op.destination = tagText(element, "Destination");
        op.mode = tagText(element, "Mode");
        op.algorithm = tagText(element, "Algorithm");
        ops.push_back(op);
        pos = b + 8;
    }
    return true;
}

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
        auto slash = partitionPath.find('/');
        std::string first = partitionPath.substr(0, slash);
        bool known = false;
        for (const auto& p : sc.partitions)
            known = known || p.label == upper(first);
        if (!known) {
            error = "no partition " + first;
            return false;
        }
        for (char c : first)
            if (std::isupper(static_cast<unsigned char>(c))) {
                error = "partition name " + first + " not in lower case";
                return false;
            }
        std::string rest = slash == std::string::npos ? std::string() : partitionPath.substr(slash + 1);
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        if (!rest.empty() && !safeRelative(rest)) {
            error = "bad path " + partitionPath;
            return false;
        }
        out = partitions + "/" + upper(first) + (rest.empty() ? "" : "/" + rest);
        return true;
    }

    bool boxFile(const std::string& relative, std::string& out)
    {
        if (!safeRelative(relative)) {
            error = "bad drop-box path " + relative;
            return false;
        }
        out = box + "/" + relative;
        return true;
    }

    bool hashMatches(const std::string& path, const std::string& hash)
    {
        auto data = sim::readFile(path);
        if (!data) {
            error = "missing " + path.substr(box.size() + 1);
            return false;
        }
        if (md5Hex(*data) != hash) {
            error = "hash mismatch " + path.substr(box.size() + 1);
            return false;
        }
        return true;
    }

    std::string parentOf(const std::string& path)
    {
        return path.substr(0, path.rfind('/'));
    }

    // Writes data into a partition, altered when the scenario says the copy arrives corrupted.
    bool store(const std::string& partitionPath, const std::string& path, const std::string& data, bool append)
    {
        if (!sim::makeDirs(parentOf(path))) {
            error = "cannot make " + parentOf(path);
            return false;
        }
        std::string content = data;
        if (append) {
            auto old = sim::readFile(path);
            if (!old) {
                error = "append to missing " + partitionPath;
                return false;
            }
            content = *old + data;
        }
        for (const auto& corrupt : sc.corrupt)
            if (corrupt == partitionPath && !content.empty())
                content[0] = static_cast<char>(content[0] ^ 0x5A);
        if (!sim::writeFile(path, content)) {
            error = "cannot write " + partitionPath;
            return false;
        }
        return true;
    }

    void answer(const std::string& text)
    {
        if (sc.kestraOutput == "none")
            return;
        sim::writeFile(box + "/output.xml", text);
    }

    bool run(const FileOp& op)
    {
        const std::string& m = op.mode;
        std::string src, dst;
        if (m == "filecopy" || m == "fileappend") {
            if (!boxFile(op.source, src) || !target(op.destination, dst) || !hashMatches(src, op.hash))
                return false;
            return store(op.destination, dst, *sim::readFile(src), m == "fileappend");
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
            if (!sim::makeDirs(dir) || !sim::writeFile(dir + "/" + op.source, *sim::readFile(src))) {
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
