// Reading the flash simulator's operation log, beside the code that writes it (flash_model.cpp):
// one call per line, "mtdN OP ARGS -> RESULT", as
//
//     mtd1 erase 0x00000000 0x00010000 -> ok
//     mtd1 write 0x4000 16384 -> 16384
//     mtd1 write 0x8000 16384 -> 100 (injected)
//     mtd1 setpart 0xF8040000 0x00200000 -> ok overlaps mtd2
//     mtd5 setfis "rd.gz" 0xF82C0000 0x004E0000 0x00028000 -> ok
//
// Whoever judges a run by its calls reads them with this, so that a change of the log's format is
// made here and in the model together.
//
//     for (const kest::flashsim::LoggedCall &c : kest::flashsim::ReadFlashLog(log))
//         if (c.op == "erase" && c.ok) ...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kest::flashsim {

struct LoggedCall {
    int dev = -1;    // N of "mtdN"; -1: the line is no call of a device
    std::string op;  // "open" "read" "write" "erase" "lock" "unlock" "setpart" "setfis" "getinfo" ...
    // erase, lock, unlock: the range's start and length in the partition; read, write: the offset
    // in the partition and the bytes asked for; setpart: the partition's new start (a flash
    // address) and size.
    uint64_t offset = 0, length = 0;
    uint64_t done = 0;  // read, write: the bytes the call moved, as its result says
    // setfis: the record's name, and the start, size and data length written into it.
    std::string name;
    uint32_t start = 0, size = 0, datalen = 0;
    std::string result;     // what follows " -> "; empty when the line has none
    bool ok = false;        // the call did its work: a count for read and write, "ok" for the others
    bool injected = false;  // a scripted fault made the result
};

// One line of the log; dev -1 when it is not a call.
LoggedCall ReadLoggedCall(const std::string &line);
// Every line of the log, in order (those that are no call with dev -1).
std::vector<LoggedCall> ReadFlashLog(const std::string &log);

}  // namespace kest::flashsim
