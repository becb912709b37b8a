// The 32-bit CRC of ISO/IEC 8802-3: the checksum that the patch's list carries for each file (what
// "cksum -o 3" prints), kept up while bytes go by.
#pragma once
#include <cstddef>
#include <cstdint>

namespace updt {

class Crc32 {
public:
    void Update(const void *data, size_t size);
    uint32_t Value() const { return ~state_; }

private:
    uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace updt
