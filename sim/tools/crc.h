// The two checksums that the appliance's "cksum" prints: the 32-bit CRC of ISO/IEC 8802-3 (the
// algorithm "-o 3" selects, the one the checksum lists carry) and the POSIX cksum CRC (no options).
// Shared by the stand-in tool and the patch fixture, so that a generated list always matches what
// the tool prints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kest::sim {

// CRC-32 of ISO/IEC 8802-3, computed by zlib; "123456789" gives 3421780262.
class Iso8802Crc {
public:
    void Update(const void *data, std::size_t size);
    std::uint32_t value() const { return crc_; }

private:
    std::uint32_t crc_ = 0;
};

// The POSIX cksum CRC: the data, then its length in as few bytes as it takes (lowest byte first),
// through the polynomial 0x04C11DB7 without reflection, complemented at the end.
class PosixCrc {
public:
    void Update(const void *data, std::size_t size);
    // The checksum of everything given so far, whose total length is `length`.
    std::uint32_t Finish(std::uint64_t length) const;

private:
    std::uint32_t crc_ = 0;
};

// The ISO/IEC 8802-3 CRC and the size of a file's contents. Throws std::runtime_error naming the
// path when the file cannot be read.
struct FileCrc {
    std::uint32_t crc;
    std::uint64_t size;
};
FileCrc Iso8802CrcOfFile(const std::string &path);

}  // namespace kest::sim
