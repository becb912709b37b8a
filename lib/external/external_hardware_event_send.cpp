#include "kest/external.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "external_hw.h"
#include "kest/conf.h"
#include "kest/log.h"
#include "kest/raii.h"
#include "retry_io.h"

namespace kest::external {

namespace {

struct Uart2Entry {
    int code;
    std::string_view command;
    unsigned pauseUs;
};

// clang-format off
constexpr Uart2Entry kUart2Commands[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},       {0x5100, "B", 0},   {0x5101, "@", 0},   {0x5102, "A", 0},
    {0x5200, "8", 0},       {0x5201, ":", 0},       {0x5202, ";", 0},   {0x5203, "7", 0},   {0x5204, "9", 0},
    {0x5205, "LA1", 0},     {0x5206, "LA2", 0},     {0x5207, "LA3", 0}, {0x5301, "3", 1200000}, {0x5302, "2", 600000},
    {0x5400, "1", 0},       {0x5500, "q", 0},       {0x5600, "p", 0},   {0x5700, "s", 0},   {0x5701, "r", 0},
    {0x5800, "u", 0},       {0x5801, "t", 0},
};
// clang-format on

// Families of codes known only by their second byte.
constexpr struct {
    int group;
    std::string_view command;
} kUart2Groups[] = {{0x08, "8"}, {0x09, ";"}, {0x10, "8"}, {0x11, ";"}};

constexpr std::string_view kNoCommand("\0", 1);

}  // namespace

std::string_view Uart2Command(int code, unsigned *pauseUs)
{
    *pauseUs = 0;
    for (const Uart2Entry &entry : kUart2Commands) {
        if (entry.code == code) {
            *pauseUs = entry.pauseUs;
            return entry.command;
        }
    }
    const int group = (code >> 8) & 0xFF;
    for (const auto &entry : kUart2Groups) {
        if (entry.group == group) return entry.command;
    }
    return kNoCommand;
}

HW_EVENT MakeHwEvent(int code, int len, const char *data)
{
    HW_EVENT event{};
    event.code = code;
    event.len = len;
    if (data != nullptr && len > 0) {
        const size_t n = std::min<size_t>(static_cast<size_t>(len), sizeof event.data - 1);
        strncpy(event.data, data, n);
    }
    event.data[sizeof event.data - 1] = '\0';
    return event;
}

}  // namespace kest::external

namespace {

int SendOnUart2(int code)
{
    unsigned pauseUs = 0;
    const std::string_view command = kest::external::Uart2Command(code, &pauseUs);
    if (pauseUs != 0) usleep(pauseUs);

    kest::UniqueFd port(open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port) {
        const int err = errno;
        ZEMRALog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    if (KESTUart2Setup(port.get()) < 0) return -1;
    // A partial write still counts: the port took the start of the command.
    const ssize_t n = kest::RetryOnEintr([&] { return write(port.get(), command.data(), command.size()); });
    if (n <= 0) {
        const int err = errno;
        ZEMRALog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}

int SendToBios(int code, int len, const char *data)
{
    HW_EVENT event = kest::external::MakeHwEvent(code, len, data);
    kest::UniqueFd bios(KESTBiosOpen());
    if (!bios) return -1;
    return kest::external::BiosSendEvent(bios.get(), &event);
}

}  // namespace

int KESTHardwareEventSend(int code, int len, const char *data)
{
    if (len != 0 && data == nullptr) return -1;
    if (len < 0) return 0;
    return ZEMRAConfSupportUart2() ? SendOnUart2(code) : SendToBios(code, len, data);
}
