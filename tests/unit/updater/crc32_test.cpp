// The running CRC that the flash read-back compares with the checksum the patch's list vouched for:
// it must be the list's CRC (what "cksum -o 3" prints), however the bytes come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/crc32.h"

namespace {

uint32_t CrcOf(const std::string &bytes, size_t piece)
{
    updt::Crc32 crc;
    for (size_t at = 0; at < bytes.size(); at += piece)
        crc.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return crc.Value();
}

TEST(Crc32, IsTheChecksumOfTheLists)
{
    EXPECT_EQ(0u, updt::Crc32().Value());
    EXPECT_EQ(3421780262u, CrcOf("123456789", 9));
    EXPECT_EQ(0xE8B7BE43u, CrcOf("a", 1));
}

TEST(Crc32, TheSameWhateverTheBytesArrivePiecesOf)
{
    std::string bytes;
    for (int i = 0; i < 100003; ++i) bytes += static_cast<char>((i * 7919) >> 3);
    const uint32_t whole = CrcOf(bytes, bytes.size());
    for (size_t piece : {1u, 3u, 7u, 8u, 13u, 8192u}) EXPECT_EQ(whole, CrcOf(bytes, piece)) << piece;
    bytes[5000] = static_cast<char>(bytes[5000] ^ 0x10);
    EXPECT_NE(whole, CrcOf(bytes, 8192));
}

}  // namespace
