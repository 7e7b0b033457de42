#include "simscenario.h"

#include "simfiles.h"
#include "simjournal.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace sim
{

std::string ScenarioError::text() const
{
    // Gives for example "12: unknown key 'x'".
    return sim::num(line) + ": " + reason;
}

namespace
{

const Partition* byNumber(const std::vector<Partition>& list, unsigned number)
{
    for (const auto& p : list)
        if (p.number == number)
            return &p;
    return nullptr;
}

} // namespace

const Partition* Scenario::partitionByNumber(unsigned number) const
{
    return byNumber(partitions, number);
}

const Partition* Scenario::dynamicOtherByNumber(unsigned number) const
{
    return byNumber(dynamicOthers, number);
}

unsigned Scenario::dropBoxNumber() const
{
    if (dropboxNumberGiven)
        return dropboxNumber;
    unsigned number = 0;
    while (dynamicOtherByNumber(number))
        ++number;
    return number;
}

// The first rule in file order that fits wins, so a narrow rule must stand before a wide one for
// the same request. The request must be spelled as normaliseRequest leaves it, or no rule is
// found. Rules with the action "missing" are passed over here, since missingEntry deals with them.
const FaultRule* Scenario::fault(const std::string& request, unsigned count) const
{
    for (const auto& rule : faults)
        if (rule.request == request && rule.action != "missing" && rule.matches(count))
            return &rule;
    return nullptr;
}

int Scenario::signalFor(const std::string& request, unsigned count, bool inWait) const
{
    int signal = 0;
    for (const auto& rule : signals)
        if (rule.request == request && rule.inWait == inWait && rule.matches(count))
            signal = static_cast<int>(rule.arg1);
    return signal;
}

// Returns one name even if several of the entries are marked missing: the one whose rule comes
// first in the scenario. Empty text means that none is.
std::string Scenario::missingEntry(const std::vector<std::string>& entries) const
{
    for (const auto& rule : faults)
        if (rule.action == "missing")
            for (const auto& e : entries)
                if (rule.request == e)
                    return e;
    return {};
}

namespace
{

// Carries the reason alone, as the helpers that throw it do not know which line they are working
// on.
struct Bad {
    std::string reason;
};

// Both limits are inclusive. The caller's `what` names the value in each message, and an empty
// word gets its own message, so callers can pass "" for a word that was not given.
long long parseNumber(const std::string& word, long long min, long long max, const char* what)
{
    if (word.empty())
        throw Bad{std::string("missing ") + what};
    // strtoll sets errno on overflow but does not clear it, so an old error would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the prefixes of C: 0x10 is 16 and 010 is 8.
    long long value = std::strtoll(word.c_str(), &end, 0);
    // A rest after the digits is refused, so "12x" does not pass as 12.
    if (*end != '\0' || errno != 0)
        throw Bad{std::string("bad ") + what + " '" + word + "'"};
    if (value < min || value > max)
        throw Bad{std::string(what) + " '" + word + "' out of range"};
    return value;
}

std::string oneOf(const std::string& word, const std::vector<std::string>& allowed, const char* what)
{
    for (const auto& a : allowed)
        if (word == a)
            return word;
    // The allowed words are joined for the message, such as "running|stopped|absent".
    std::string list;
    for (const auto& a : allowed)
        list += (list.empty() ? "" : "|") + a;
    throw Bad{std::string("bad ") + what + " '" + word + "' (expected " + list + ")"};
}

bool isHexByte(const std::string& s)
{
    // The length is tested first, so both characters exist when they are read. The casts are
    // needed because isxdigit is undefined for negative char values.
    return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
           std::isxdigit(static_cast<unsigned char>(s[1]));
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::vector<std::string> ipmiEntries = {"VNTIPMCommand",
                                              "VNTIPMGetSystemInfoParameter",
                                              "VNTIPMIFreeGeneric",
                                              "VNTIPMOEMVexilBeginSecureUpdate",
                                              "VNTIPMOEMVexilProcessSecureUpdate",
                                              "VNTIPMOEMVexilEndSecureUpdate"};

// Entry points whose calls take the request faults (undelivered, status, pending).
bool isSecureUpdateEntry(const std::string& name)
{
    // rfind from position 0 is a test for the prefix. The prefix has 14 characters, so the length
    // test refuses the bare prefix as a name.
    return name.rfind("VNTIPMOEMVexil", 0) == 0 && name.size() > 14;
}
// These names and those in basEntries may also follow "bios:" in a request; the names in
// ipmiEntries may not.
const std::vector<std::string> zepEntries = {"ZEPOpen", "ZEPClose", "ZEPBIOSVersion", "ZEPAPIVersion",
                                             "ZEPSMBIOSCommand"};
const std::vector<std::string> basEntries = {"VNTBASBIOSVersion", "VNTBASAPIVersion", "VNTBASSMBIOSCommand"};

// The operations the controller performs on a handed-over drop box, as
// "update.xml" names them; `fault op:<mode> <occurrence> fail` makes one fail.
const std::vector<std::string> workedModes = {"filecopy",
                                              "fileappend",
                                              "dirmake",
                                              "filedelete",
                                              "dirdelete",
                                              "filemove",
                                              "dirmove",
                                              "traq",
                                              "tobrin_update_records",
                                              "tobrin_update_entire_inventory",
                                              "tobrin_query_current_records",
                                              "tobrin_query_history_records",
                                              "tobrin_query_event_records",
                                              "tobrin_query_dependency"};

bool isOperation(const std::string& request)
{
    return request.rfind("op:", 0) == 0;
}

bool isEntry(const std::string& name)
{
    for (const auto* list : {&ipmiEntries, &zepEntries, &basEntries})
        for (const auto& e : *list)
            if (e == name)
                return true;
    return false;
}

std::string normaliseRequest(const std::string& word)
{
    std::string u = upper(word);
    if (u.rfind("A2:", 0) == 0 && isHexByte(u.substr(3)))
        return u;
    if (u.rfind("APP:", 0) == 0 && isHexByte(u.substr(4)))
        return u;
    if (u == "AD" || u == "AE" || u == "B0" || u == "BD" || u == "BF")
        return u;
    if (word == "sysinfo")
        return word;
    if (isOperation(word)) {
        std::string mode = word.substr(3);
        for (const auto& m : workedModes)
            if (m == mode)
                return word;
        throw Bad{"unknown operation '" + mode + "'"};
    }
    if (word.rfind("bios:", 0) == 0) {
        std::string rest = word.substr(5);
        std::string entry = rest, cmd;
        auto colon = rest.find(':');
        if (colon != std::string::npos) {
            entry = rest.substr(0, colon);
            cmd = rest.substr(colon + 1);
        }
        bool known = false;
        for (const auto* list : {&zepEntries, &basEntries})
            for (const auto& e : *list)
                known = known || e == entry;
        if (!known)
            throw Bad{"unknown BIOS-access entry '" + entry + "'"};
        if (colon != std::string::npos) {
            if (entry.find("SMBIOSCommand") == std::string::npos)
                throw Bad{"only the SMBIOS command entries take a command number"};
            long n = parseNumber(cmd, 0, 0xFFFFFFFFLL, "BIOS command");
            return "bios:" + entry + ":" + sim::num(n);
        }
        return "bios:" + entry;
    }
    if (isEntry(word))
        return word;
    throw Bad{"unknown fault request '" + word + "'"};
}

// n (the n-th, from 1), n+ (from the n-th on) or * (every).
void parseOccurrence(const std::string& occ, FaultRule& r)
{
    if (occ == "*") {
        r.every = true;
        r.occurrence = 0;
        return;
    }
    std::string num = occ;
    if (!num.empty() && num.back() == '+') {
        r.orLater = true;
        num.pop_back();
    }
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos)
        throw Bad{"bad occurrence '" + occ + "' (expected n, n+ or *)"};
    r.occurrence = static_cast<unsigned>(parseNumber(num, 1, 1000000, "occurrence"));
}

FaultRule parseFault(const std::vector<std::string>& w)
{
    if (w.size() < 4)
        throw Bad{"fault needs <request> <occurrence> <action>"};
    FaultRule r;
    r.request = normaliseRequest(w[1]);
    parseOccurrence(w[2], r);
    r.action = w[3];
    size_t args = 0;
    bool entryRule = isEntry(r.request);
    bool biosRule = r.request.rfind("bios:", 0) == 0;
    bool commandRule = !entryRule && !biosRule && !isOperation(r.request) && r.request != "sysinfo";
    if (isOperation(r.request)) {
        if (r.action != "fail")
            throw Bad{"an operation takes only 'fail'"};
    } else if (r.action == "lost") {
        if (!commandRule)
            throw Bad{"'lost' applies to controller commands only"};
    } else if (r.action == "missing") {
        if (!entryRule)
            throw Bad{"'missing' needs an entry point name"};
        if (!r.every)
            throw Bad{"'missing' takes the occurrence *"};
    } else if (entryRule && !isSecureUpdateEntry(r.request)) {
        if (!(r.request == "ZEPOpen" && r.action == "fail"))
            throw Bad{"an entry point takes only 'missing' (or ZEPOpen 'fail')"};
    } else if (r.action == "undelivered") {
    } else if (r.action == "status") {
        if (biosRule && r.request.find("SMBIOSCommand") == std::string::npos)
            throw Bad{"'status' applies to the SMBIOS command entries only"};
        r.arg1 = parseNumber(w.size() > 4 ? w[4] : "", biosRule ? 0 : -2147483647LL - 1,
                             biosRule ? 0xFFFFFFFFLL : 2147483647LL, "status");
        args = 1;
    } else if (biosRule) {
        throw Bad{"bad action '" + r.action + "' for a BIOS-access rule (expected undelivered or status <n>)"};
    } else if (r.action == "cc") {
        if (entryRule)
            throw Bad{"a secure-update entry takes undelivered, status, pending or pending-forever"};
        r.arg1 = parseNumber(w.size() > 4 ? w[4] : "", 0, 255, "completion code");
        args = 1;
    } else if (r.action == "pending") {
        if (r.request == "sysinfo" || (r.request.rfind("A2:", 0) != 0 && !entryRule))
            throw Bad{"'pending' applies to storage sub-commands only (and the secure-update entries)"};
        r.arg1 = parseNumber(w.size() > 4 ? w[4] : "", 0, 1000000, "poll count");
        r.arg2 = parseNumber(w.size() > 5 ? w[5] : "", 0, 255, "final status");
        args = 2;
    } else if (r.action == "pending-forever") {
        if (r.request.rfind("A2:", 0) != 0 && !entryRule)
            throw Bad{"'pending-forever' applies to storage sub-commands only (and the secure-update entries)"};
    } else {
        throw Bad{"unknown fault action '" + r.action + "'"};
    }
    if (r.request == "sysinfo" && r.action != "status" && r.action != "undelivered")
        throw Bad{"sysinfo takes 'status <n>' or 'undelivered'"};
    if (w.size() != 4 + args)
        throw Bad{"wrong number of arguments for '" + r.action + "'"};
    return r;
}

// Joins the words from index `from` on before cutting them into pairs, so "d0 14" and "d014" both
// give the bytes 0xd0 and 0x14.
std::vector<uint8_t> parseHexBytes(const std::vector<std::string>& w, size_t from)
{
    std::string all;
    for (size_t i = from; i < w.size(); ++i)
        all += w[i];
    // With an even length assured, each substr in the loop yields two characters.
    if (all.empty() || all.size() % 2 != 0)
        throw Bad{"expected hex bytes"};
    std::vector<uint8_t> out;
    for (size_t i = 0; i < all.size(); i += 2) {
        std::string b = all.substr(i, 2);
        if (!isHexByte(b))
            throw Bad{"bad hex byte '" + b + "'"};
        out.push_back(static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16)));
    }
    if (out.size() > 255)
        throw Bad{"record longer than 255 bytes"};
    return out;
}

int exitStatus(const std::string& word)
{
    return static_cast<int>(parseNumber(word, 0, 255, "exit status"));
}

// n counts the key as well, hence the n - 1 in the message.
void expectWords(const std::vector<std::string>& w, size_t n)
{
    if (w.size() != n)
        throw Bad{"'" + w[0] + "' takes " + sim::num(n - 1) + " value(s)"};
}

// Text value of a key: the rest of the line after the key, trimmed.
std::string restOfLine(const std::string& line, const std::string& key)
{
    // Finds the first place where the key occurs, so the key must be in the line and must not turn
    // up earlier as part of another word. Spaces inside the value are kept: "bios.version  A  1 "
    // gives "A  1".
    size_t pos = line.find(key) + key.size();
    size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string::npos)
        return {};
    // A character that is not blank was found above, so this search succeeds as well.
    size_t end = line.find_last_not_of(" \t\r");
    return line.substr(start, end - start + 1);
}

// One row a scenario key: how many words it takes, how it sets the scenario
// and, for the keys that the shell stand-ins read, its value as they get it.
// A key of several words or of free text checks its words itself (words 0).
struct Key {
    const char* name;
    size_t words; // values after the key; 0: checked by `apply`
    // Gets the whole line for free text and the split words for the rest. w[0] is the key itself,
    // so values start at w[1].
    std::function<void(const std::string& line, const std::vector<std::string>& w, Scenario& s)> apply;
    // Left empty for keys that cannot be asked for; scenarioValue treats those like unknown keys.
    std::function<std::string(const Scenario& s)> show = nullptr;
};

// Builders of the common rows.
Key choice(const char* name, std::string Scenario::*field, std::vector<std::string> allowed, const char* what)
{
    // The lambdas outlive this call, so they hold copies of the member pointer and the list.
    // `what` is copied as a pointer only and must point to text that lasts as long as the table,
    // as a literal does.
    return {name, 1,
            [field, allowed, what](const std::string&, const std::vector<std::string>& w, Scenario& s) {
                s.*field = oneOf(w[1], allowed, what);
            },
            [field](const Scenario& s) { return s.*field; }};
}

// The value ends in an unsigned field, so a row must give limits that fit one; a negative minimum
// would let values wrap in the cast.
Key number(const char* name, unsigned Scenario::*field, long long min, long long max, const char* what)
{
    return {name, 1,
            [field, min, max, what](const std::string&, const std::vector<std::string>& w, Scenario& s) {
                s.*field = static_cast<unsigned>(parseNumber(w[1], min, max, what));
            },
            [field](const Scenario& s) { return sim::num(s.*field); }};
}

Key status(const char* name, int Scenario::*field)
{
    return {
        name, 1,
        [field](const std::string&, const std::vector<std::string>& w, Scenario& s) { s.*field = exitStatus(w[1]); },
        [field](const Scenario& s) { return sim::num(s.*field); }};
}

// The profile names are split at whitespace, so a name cannot contain a space.
std::vector<std::string> hostProfiles()
{
    std::vector<std::string> names;
    std::istringstream in(SIM_HOST_PROFILES);
    std::string name;
    while (in >> name)
        names.push_back(name);
    return names;
}

// Checks number, label and size before anything is stored, so a refused line adds no partition.
// The order of the lines is kept in the vector.
void addPartition(const std::string&, const std::vector<std::string>& w, Scenario& s)
{
    if (w.size() != 3 && w.size() != 4)
        throw Bad{"'partition' takes <number> <label> [<size MiB>]"};
    Partition p;
    p.number = static_cast<unsigned>(parseNumber(w[1], 0, 15, "partition number"));
    p.label = w[2];
    if (p.label.size() > 11)
        throw Bad{"label longer than 11 characters"};
    for (char c : p.label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            throw Bad{"bad character in label '" + p.label + "'"};
    if (p.label == "SECUPD")
        throw Bad{"SECUPD is the drop box, not a static partition"};
    // A size left out is stored as 0, which cannot be written by hand because the lowest accepted
    // size is 1.
    p.sizeMiB = w.size() == 4 ? static_cast<unsigned>(parseNumber(w[3], 1, 4096, "size")) : 0;
    // Number and label must each be unique: after "partition 5 DATA", both "partition 5 LOGS" and
    // "partition 6 DATA" are refused.
    for (const auto& other : s.partitions)
        if (other.number == p.number || other.label == p.label)
            throw Bad{"partition " + w[1] + " " + w[2] + " given twice"};
    s.partitions.push_back(p);
}

// A drop box at the number another client's partition holds is no scenario a
// controller can be in.
void refuseDropBoxOnOther(const Scenario& s)
{
    if (s.dropboxNumberGiven && s.dynamicOtherByNumber(s.dropboxNumber))
        throw Bad{"dropbox.number " + sim::num(s.dropboxNumber) + " is another client's dynamic partition " +
                  s.dynamicOtherByNumber(s.dropboxNumber)->label};
}

// dynamic.other <number> <name>: a dynamic partition that another client made,
// numbered 0 to 7 as the library sees them, under a six-character name.
void addDynamicOther(const std::string&, const std::vector<std::string>& w, Scenario& s)
{
    if (w.size() != 3)
        throw Bad{"'dynamic.other' takes <number> <name>"};
    Partition p;
    p.number = static_cast<unsigned>(parseNumber(w[1], 0, 7, "dynamic partition number"));
    p.label = w[2];
    p.sizeMiB = 0;
    if (p.label.size() != 6)
        throw Bad{"dynamic partition name '" + p.label + "' not six characters"};
    for (char c : p.label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            throw Bad{"bad character in dynamic partition name '" + p.label + "'"};
    if (p.label == "SECUPD")
        throw Bad{"SECUPD is the drop box, not another client's partition"};
    if (s.dynamicOtherByNumber(p.number))
        throw Bad{"dynamic partition " + w[1] + " given twice"};
    s.dynamicOthers.push_back(p);
    refuseDropBoxOnOther(s);
}

// The stand-ins that take `signal tool:<name>`: the host tools and the
// package's scripts, by the names they journal.
const std::vector<std::string> signalledTools = {
    "blkid",
    "blockdev",
    "esxcfg-rescan",
    "esxcfg-scsidevs",
    "haldaemon",
    "mount",
    "rpm",
    "udevadm",
    "umount",
    "Ferrovan",
    "biosverify.bin",
    "check_stop_tarvik_service.sh",
    "hzm_installscript.sh",
    "krvpellaminstall.sh",
    "pellaminstall.sh",
    "vornsetup",
    "zelktarvikorq",
};

// signal <request> <occurrence> HUP|TERM [wait]: the caller of that controller
// command gets the signal once the request is answered, or with "wait" while
// the library waits for the answer (also the system-information entry, the
// secure-update entries and the BIOS-access entries that answer); with the
// request tool:<name>, that stand-in's process group gets it as the call starts.
void addSignal(const std::string&, const std::vector<std::string>& w, Scenario& s)
{
    const bool inWait = w.size() == 5 && w[4] == "wait";
    if (w.size() != 4 && !inWait)
        throw Bad{"'signal' takes <request> <occurrence> HUP|TERM [wait]"};
    if (w[1].rfind("tool:", 0) == 0) {
        if (inWait)
            throw Bad{"'signal tool:<name>' takes no 'wait': the stand-in gets it as it starts"};
        FaultRule r;
        r.request = w[1];
        bool known = false;
        for (const auto& tool : signalledTools)
            known = known || "tool:" + tool == w[1];
        if (!known)
            throw Bad{"'signal " + w[1] + "': no stand-in of that name takes a signal rule"};
        parseOccurrence(w[2], r);
        r.action = "signal";
        r.arg1 = oneOf(w[3], {"HUP", "TERM"}, "signal") == "HUP" ? SIGHUP : SIGTERM;
        s.signals.push_back(r);
        return;
    }
    std::string request = normaliseRequest(w[1]);
    const bool bios = request.rfind("bios:", 0) == 0;
    const bool controllerCommand = request != "sysinfo" && !bios && !isEntry(request);
    if (!inWait && !controllerCommand)
        throw Bad{"'signal " + w[1] + "' without 'wait' applies to controller commands only"};
    // ZEPOpen and ZEPClose ask nothing of the BIOS, and the other entry points take part only as `missing`.
    const bool waits = controllerCommand || request == "sysinfo" || isSecureUpdateEntry(request) ||
                       (bios && request != "bios:ZEPOpen" && request != "bios:ZEPClose");
    if (!waits)
        throw Bad{"'signal " + w[1] + " ... wait': that entry waits for no answer"};
    FaultRule r = parseFault({"fault", w[1], w[2], "undelivered"});
    r.action = "signal";
    r.arg1 = oneOf(w[3], {"HUP", "TERM"}, "signal") == "HUP" ? SIGHUP : SIGTERM;
    r.inWait = inWait;
    s.signals.push_back(r);
}

// kestra.answer empty | hex <hex digits> | text <text>
void setAnswer(const std::string& line, const std::vector<std::string>& w, Scenario& s)
{
    if (w.size() < 2)
        throw Bad{"'kestra.answer' takes empty, hex <bytes> or text <text>"};
    std::string form = oneOf(w[1], {"empty", "hex", "text"}, "answer form");
    // Tells an answer that was set to be empty from one that was not set. Clearing the old text
    // lets a later line replace an earlier one instead of adding to it.
    s.answerSet = true;
    s.answer.clear();
    if (form == "empty") {
        if (w.size() != 2)
            throw Bad{"'kestra.answer empty' takes no more words"};
        return;
    }
    if (w.size() < 3)
        throw Bad{"'kestra.answer " + form + "' needs its bytes"};
    if (form == "text") {
        // The key holds no "text", so the first match in the line is the form word and all that
        // follows it is the answer.
        s.answer = restOfLine(line, w[1]);
        return;
    }
    std::string all;
    for (size_t i = 2; i < w.size(); ++i)
        all += w[i];
    // Two digits make a byte, so the limit is 131072 digits. An odd count would leave half a byte
    // over.
    if (all.size() % 2 != 0 || all.size() > 2 * 65536)
        throw Bad{"expected at most 65536 hex bytes"};
    for (size_t i = 0; i < all.size(); i += 2) {
        std::string b = all.substr(i, 2);
        if (!isHexByte(b))
            throw Bad{"bad hex byte '" + b + "'"};
        // The string keeps its length apart from its content, so a 00 byte is stored like the
        // others.
        s.answer += static_cast<char>(std::strtoul(b.c_str(), nullptr, 16));
    }
}

const std::vector<Key>& keys()
{
    static const std::vector<Key> table = {
        // host
        choice("host", &Scenario::host, hostProfiles(), "host profile"),
        choice("hal", &Scenario::hal, {"running", "stopped", "absent"}, "hal state"),
        choice("usbarbitrator", &Scenario::usbarbitrator, {"running", "stopped"}, "usbarbitrator state"),
        choice("kernel.opath", &Scenario::kernelOpath, {"native", "dropped", "nofstat"}, "O_PATH meaning"),
        choice("kernel.cloexec", &Scenario::kernelCloexec, {"native", "dropped"}, "O_CLOEXEC meaning"),
        // libraries and package scripts
        choice("tuvo.installed", &Scenario::tuvoInstalled, {"none", "40", "50", "63"}, "generation"),
        {"tuvo.install", 0,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             if (w.size() != 2 && w.size() != 3)
                 throw Bad{"'tuvo.install' takes <status> [<gen>]"};
             s.tuvoInstallStatus = exitStatus(w[1]);
             if (w.size() == 3)
                 s.tuvoInstallGen = oneOf(w[2], {"40", "50", "63"}, "generation");
         },
         [](const Scenario& s) { return sim::num(s.tuvoInstallStatus) + " " + s.tuvoInstallGen; }},
        status("tuvo.uninstall", &Scenario::tuvoUninstall),
        status("tuvo.service", &Scenario::tuvoService),
        choice("ipmi.installed", &Scenario::ipmiInstalled, {"none", "system", "system32", "krv"}, "IPMI library place"),
        status("ipmi.install", &Scenario::ipmiInstall),
        status("ipmi.uninstall", &Scenario::ipmiUninstall),
        status("restore.install", &Scenario::restoreInstall),
        choice("biosverify", &Scenario::biosverify, {"present", "absent"}, "biosverify"),
        // BIOS access
        {"bios.version", 0,
         [](const std::string& line, const std::vector<std::string>& w, Scenario& s) {
             std::string text = restOfLine(line, w[0]);
             if (text.empty())
                 throw Bad{"'bios.version' needs a text"};
             if (text.size() > 64)
                 throw Bad{"BIOS version longer than 64 characters"};
             s.biosVersion = text;
         },
         [](const Scenario& s) { return s.biosVersion; }},
        {"bios.apiversion", 2,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             s.biosApiMajor = static_cast<int>(parseNumber(w[1], -128, 127, "major version"));
             s.biosApiMinor = static_cast<int>(parseNumber(w[2], -128, 127, "minor version"));
         }},
        number("bios.capable", &Scenario::biosCapable, 0, 0xFFFF, "capability"),
        {"bios.smbios.d0", 0,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             if (w.size() < 2)
                 throw Bad{"'bios.smbios.d0' needs hex bytes"};
             s.biosSmbiosD0 = parseHexBytes(w, 1);
         }},
        number("bios.maxstruct", &Scenario::biosMaxStruct, 0, 0xFFFF, "structure size"),
        // controller
        number("kestra.generation", &Scenario::kestraGeneration, 0, 255, "generation byte"),
        number("vexil.kind", &Scenario::vexilKind, 0, 255, "storage kind"),
        number("vexil.access", &Scenario::vexilAccess, 0, 255, "access state"),
        {"partition", 0, addPartition},
        choice("device.discovery", &Scenario::deviceDiscovery, {"blkid", "model", "never"}, "discovery"),
        number("mount.fail", &Scenario::mountFail, 0, 1000000, "count"),
        number("coldreset.refuse", &Scenario::coldresetRefuse, 0, 1000000, "count"),
        number("psu.count", &Scenario::psuCount, 0, 255, "count"),
        {"psu.version", 0,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             if (w.size() < 3)
                 throw Bad{"'psu.version' takes <number> <text>"};
             s.psuVersion = static_cast<uint32_t>(parseNumber(w[1], 0, 0xFFFFFFFFLL, "version"));
             s.psuText.clear();
             for (size_t i = 2; i < w.size(); ++i)
                 s.psuText += (i > 2 ? " " : "") + w[i];
             if (s.psuText.size() > 40 - 13)
                 throw Bad{"power-supply text longer than 27 characters"};
         }},
        number("kestra.monolithic", &Scenario::monolithic, 0, 255, "system type"),
        {"kestra.depcheck", 2,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             s.depcheckMajor = static_cast<int>(parseNumber(w[1], 0, 255, "major version"));
             s.depcheckMinor = static_cast<int>(parseNumber(w[2], 0, 255, "minor version"));
         }},
        number("dropbox.max", &Scenario::dropboxMaxMiB, 1, 2048, "size"),
        {"dropbox.number", 1,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             s.dropboxNumber = static_cast<unsigned>(parseNumber(w[1], 0, 15, "partition number"));
             s.dropboxNumberGiven = true;
             refuseDropBoxOnOther(s);
         },
         [](const Scenario& s) { return sim::num(s.dropBoxNumber()); }},
        {"dynamic.other", 0, addDynamicOther},
        {"kestra.corrupt", 1,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) { s.corrupt.push_back(w[1]); }},
        {"kestra.corrupt.payload", 1,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) { s.corruptPayload.push_back(w[1]); }},
        choice("kestra.output", &Scenario::kestraOutput, {"present", "none"}, "output"),
        {"depcheck.result", 0,
         [](const std::string& line, const std::vector<std::string>& w, Scenario& s) {
             if (w.size() < 2)
                 throw Bad{"'depcheck.result' takes pass or fail [<reply text>]"};
             std::string verdict = oneOf(w[1], {"pass", "fail"}, "result");
             if (verdict == "pass" && w.size() != 2)
                 throw Bad{"'depcheck.result pass' takes no reply text"};
             s.depcheckPass = verdict == "pass";
             if (w.size() > 2)
                 s.depcheckReply = restOfLine(line, w[1]);
         }},
        {"kestra.answer", 0, setAnswer},
        {"ferrovan", 0,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) {
             if (w.size() < 2)
                 throw Bad{"'ferrovan' takes sysid <text>, first <text>, noline, silent or absent"};
             s.ferrovan = oneOf(w[1], {"sysid", "first", "noline", "silent", "absent"}, "report");
             bool withText = s.ferrovan == "sysid" || s.ferrovan == "first";
             if (w.size() != (withText ? 3u : 2u))
                 throw Bad{"'ferrovan " + s.ferrovan + "' takes " + (withText ? "one word" : "no more words")};
             if (withText)
                 s.ferrovanID = w[2];
         },
         [](const Scenario& s) {
             return s.ferrovan == "sysid" || s.ferrovan == "first" ? s.ferrovan + " " + s.ferrovanID : s.ferrovan;
         }},
        choice("dos2unix", &Scenario::dos2unix, {"present", "absent"}, "dos2unix"),
        {"fault", 0,
         [](const std::string&, const std::vector<std::string>& w, Scenario& s) { s.faults.push_back(parseFault(w)); }},
        {"signal", 0, addSignal},
    };
    return table;
}

void applyLine(const std::string& line, const std::vector<std::string>& w, Scenario& s)
{
    // The table is searched in order and the first row of that name is used, so a second row with
    // the same name would have no effect.
    for (const Key& key : keys())
        if (w[0] == key.name) {
            // The count is raised by one because w also holds the key.
            if (key.words)
                expectWords(w, key.words + 1);
            key.apply(line, w, s);
            return;
        }
    throw Bad{"unknown key '" + w[0] + "'"};
}

} // namespace

bool scenarioValue(const Scenario& s, const std::string& key, std::string& out)
{
    // The output is written only on success, so a caller's text survives an unknown key.
    for (const Key& k : keys())
        if (key == k.name && k.show) {
            out = k.show(s);
            return true;
        }
    return false;
}

bool parseScenario(const std::string& text, Scenario& out, ScenarioError& error)
{
    // Works on a fresh scenario and copies it out at the end, so a failed parse leaves the
    // caller's scenario untouched.
    Scenario s;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // Accepts files with CR LF line ends, where getline leaves the CR behind.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        // The cut comes before the key is known, so a '#' starts a comment even inside a free-text
        // value.
        std::string line = raw.substr(0, raw.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        if (w.empty())
            continue;
        try {
            applyLine(line, w, s);
            // The row for "fault" has just added its rule at the end of the list, so back() is the
            // rule from this line.
            if (w[0] == "fault")
                s.faults.back().line = lineNo;
        } catch (const Bad& bad) {
            error.line = lineNo;
            error.reason = bad.reason;
            return false;
        }
    }
    // parseHexBytes refuses an empty list, so empty here means that no line gave the record, and
    // the built-in one is used.
    if (s.biosSmbiosD0.empty())
        s.biosSmbiosD0 = {0xd0, 0x14, 0x00, 0xd0, 0x00, 0x00, 0x35, 0x01, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    out = s;
    return true;
}

bool loadScenario(Scenario& out)
{
    std::string dir = stateDir();
    // The journal lies in the state directory, so without one the error goes to stderr instead.
    if (dir.empty()) {
        std::fprintf(stderr, "stand-in: SIM_STATE is not set\n");
        return false;
    }
    auto text = readFile(dir + "/scenario");
    ScenarioError error;
    // A scenario file that cannot be read is parsed as empty text, which is valid and gives the
    // defaults. Errors in a file that was read go to the journal with their line number.
    if (!parseScenario(text ? *text : std::string(), out, error)) {
        journal("scenario-error " + error.text());
        return false;
    }
    return true;
}

} // namespace sim
