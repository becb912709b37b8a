#include "flash_fis.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace kest::flashsim {

uint32_t GetLe32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(uint8_t *p, uint32_t value)
{
    p[0] = value & 0xFF;
    p[1] = (value >> 8) & 0xFF;
    p[2] = (value >> 16) & 0xFF;
    p[3] = (value >> 24) & 0xFF;
}

std::string FisName(const uint8_t *record)
{
    const char *name = reinterpret_cast<const char *>(record);
    return {name, strnlen(name, kFisNameSize)};
}

bool FisNameEquals(const uint8_t *record, const std::string &name)
{
    const std::string own = FisName(record);
    return own.size() == name.size() && strncasecmp(own.c_str(), name.c_str(), own.size()) == 0;
}

FisRecord DecodeFisRecord(const uint8_t *record)
{
    FisRecord r;
    r.name = FisName(record);
    r.start = GetLe32(record + 16);
    r.mem_base = GetLe32(record + 20);
    r.size = GetLe32(record + 24);
    r.entry_point = GetLe32(record + 28);
    r.datalen = GetLe32(record + 32);
    return r;
}

void EncodeFisRecord(uint8_t *record, const FisRecord &r)
{
    memset(record, 0, kFisNameSize);
    memcpy(record, r.name.data(), std::min(r.name.size(), kFisNameSize));
    PutLe32(record + 16, r.start);
    PutLe32(record + 20, r.mem_base);
    PutLe32(record + 24, r.size);
    PutLe32(record + 28, r.entry_point);
    PutLe32(record + 32, r.datalen);
}

std::vector<FisRecord> ReadFisDirectory(const uint8_t *image, size_t limit, uint64_t offset)
{
    std::vector<FisRecord> records;
    for (uint64_t at = offset; at + kFisRecordSize <= limit && image[at] != 0xFF; at += kFisRecordSize) {
        records.push_back(DecodeFisRecord(image + at));
    }
    return records;
}

}  // namespace kest::flashsim
