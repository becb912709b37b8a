#include "flash_log.h"

#include <cstdio>
#include <cstdlib>

#include "mtd_model.h"

namespace kest::flashsim {

LoggedCall ReadLoggedCall(const std::string &line)
{
    LoggedCall c;
    int dev = -1;
    char op[16] = {};
    if (sscanf(line.c_str(), "mtd%d %15s", &dev, op) != 2 || dev < 0) return c;
    c.dev = dev;
    c.op = op;
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) return c;
    c.result = line.substr(arrow + 4);
    c.injected = c.result.find(kest::sim::kInjected) != std::string::npos;
    // The arguments, as the model writes them for each kind of call.
    const std::string args = line.substr(0, arrow);
    unsigned long long x = 0, y = 0;
    bool parsed = true;
    const bool transfer = c.op == "read" || c.op == "write";
    if (transfer) {
        parsed = sscanf(args.c_str(), "mtd%*d %*s %llx %llu", &x, &y) == 2;
    } else if (c.op == "erase" || c.op == "lock" || c.op == "unlock" || c.op == "setpart") {
        parsed = sscanf(args.c_str(), "mtd%*d %*s %llx %llx", &x, &y) == 2;
    } else if (c.op == "setfis") {
        const size_t open = args.find('"'), close = args.rfind('"');
        unsigned start = 0, size = 0, datalen = 0;
        parsed = open != std::string::npos && close > open &&
                 sscanf(args.c_str() + close + 1, " %x %x %x", &start, &size, &datalen) == 3;
        if (parsed) {
            c.name = args.substr(open + 1, close - open - 1);
            c.start = start, c.size = size, c.datalen = datalen;
        }
    }
    if (!parsed) return c;
    c.offset = x, c.length = y;
    if (transfer) {
        // "16384", or "100 (injected)" for a short transfer; an error is a name.
        char *end = nullptr;
        c.done = strtoull(c.result.c_str(), &end, 10);
        c.ok = end != c.result.c_str() && (*end == '\0' || *end == ' ');
        if (!c.ok) c.done = 0;
    } else {
        // "ok", or "ok overlaps mtd2" for a partition set over another's window on the way.
        c.ok = c.result == "ok" || c.result.rfind("ok ", 0) == 0;
    }
    return c;
}

std::vector<LoggedCall> ReadFlashLog(const std::string &log)
{
    std::vector<LoggedCall> calls;
    size_t from = 0;
    for (size_t to; from < log.size(); from = to + 1) {
        to = log.find('\n', from);
        if (to == std::string::npos) to = log.size();
        calls.push_back(ReadLoggedCall(log.substr(from, to - from)));
    }
    return calls;
}

}  // namespace kest::flashsim
