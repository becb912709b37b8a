#include "crc.h"

#include "kest/raii.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace kest::sim {

namespace {

using PosixTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Eight tables, so that the CRC advances eight bytes per step: a firmware image of some GiB must
// not take minutes.
constexpr PosixTables MakePosixTables()
{
    PosixTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr PosixTables kPosix = MakePosixTables();

std::uint32_t PosixStep(std::uint32_t crc, std::uint8_t byte)
{
    return (crc << 8) ^ kPosix[0][((crc >> 24) ^ byte) & 0xFF];
}

}  // namespace

void Iso8802Crc::Update(const void *data, std::size_t size)
{
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, static_cast<const Bytef *>(data), size));
}

void PosixCrc::Update(const void *data, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    std::uint32_t crc = crc_;
    for (; size >= 8; size -= 8, p += 8) {
        crc ^= std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        crc = kPosix[7][crc >> 24] ^ kPosix[6][(crc >> 16) & 0xFF] ^ kPosix[5][(crc >> 8) & 0xFF] ^
              kPosix[4][crc & 0xFF] ^ kPosix[3][p[4]] ^ kPosix[2][p[5]] ^ kPosix[1][p[6]] ^ kPosix[0][p[7]];
    }
    for (; size > 0; --size, ++p) crc = PosixStep(crc, *p);
    crc_ = crc;
}

std::uint32_t PosixCrc::Finish(std::uint64_t length) const
{
    std::uint32_t crc = crc_;
    for (; length != 0; length >>= 8) crc = PosixStep(crc, static_cast<std::uint8_t>(length & 0xFF));
    return ~crc;
}

FileCrc Iso8802CrcOfFile(const std::string &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // 64 KiB: reads as fast as a larger buffer, and the allocator gives the same block back for the
    // next file, where a fresh 1 MiB one meant 256 page faults for each file a patch lists.
    std::vector<unsigned char> buffer(1 << 16);
    Iso8802Crc crc;
    std::uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        crc.Update(buffer.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    return {crc.value(), size};
}

}  // namespace kest::sim
