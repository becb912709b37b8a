// RedBoot FIS directory records as they lie in the flash image: 256 bytes each, integers
// little-endian, the directory ended by a record whose first byte is 0xFF (erased flash).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kest::flashsim {

constexpr size_t kFisRecordSize = 256;
constexpr size_t kFisNameSize = 16;

struct FisRecord {
    std::string name;  // at most 16 bytes; a name filling all 16 has no NUL on flash
    uint32_t start = 0;
    uint32_t mem_base = 0;
    uint32_t size = 0;
    uint32_t entry_point = 0;
    uint32_t datalen = 0;
};

uint32_t GetLe32(const uint8_t *p);
void PutLe32(uint8_t *p, uint32_t value);

// The name of the record at p, bounded by its 16 bytes.
std::string FisName(const uint8_t *record);
bool FisNameEquals(const uint8_t *record, const std::string &name);  // ignoring case
FisRecord DecodeFisRecord(const uint8_t *record);
// Writes the name (zero-padded), the five integers, and leaves bytes 36..255 as they are.
void EncodeFisRecord(uint8_t *record, const FisRecord &r);

// Records from image offset `offset` up to the first 0xFF record or the end of `limit` bytes.
std::vector<FisRecord> ReadFisDirectory(const uint8_t *image, size_t limit, uint64_t offset);

}  // namespace kest::flashsim
