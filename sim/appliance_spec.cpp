// The appliance declaration and its defaults.
#include "appliance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kest::sim {

const char *const kStatusFiles[4] = {"/tmp/update.progress", "/tmp/update.message", "/tmp/customized_reason",
                                     "/var/log/kestupdate.log"};

KeyValues::KeyValues(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    for (const auto &[key, value] : entries) Set(key, value);
}

KeyValues &KeyValues::Set(const std::string &key, const std::string &value)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto &e) { return e.first == key; });
    if (it != entries_.end())
        it->second = value;
    else
        entries_.emplace_back(key, value);
    return *this;
}

KeyValues &KeyValues::Erase(const std::string &key)
{
    std::erase_if(entries_, [&](const auto &e) { return e.first == key; });
    return *this;
}

std::optional<std::string> KeyValues::Get(const std::string &key) const
{
    for (const auto &[k, v] : entries_)
        if (k == key) return v;
    return std::nullopt;
}

std::string KeyValues::Text() const
{
    std::string text;
    for (const auto &[key, value] : entries_) text += key + "=\"" + value + "\"\n";
    return text;
}

SystemFiles SystemFiles::Default()
{
    SystemFiles files;
    files.version = {{"majorversion", "5"},
                     {"minorversion", "2"},
                     {"buildphase", "0"},
                     {"productversion", "5.2"},
                     {"buildnumber", "7300"}};
    files.kestinfo = {{"unique", "kest_nv2arm"}, {"os_name", "NVX"}};
    return files;
}

std::vector<PartitionSpec> DiskSpec::DefaultPartitions()
{
    constexpr uint64_t kSectorsPerMiB = MiB / 512;
    const uint64_t sizes[4] = {2048 * kSectorsPerMiB, 1024 * kSectorsPerMiB, 64 * kSectorsPerMiB, 32 * kSectorsPerMiB};
    const uint8_t ids[4] = {0x83, 0x82, 0x83, 0x83};
    const char *fs[4] = {"ext4", "", "", "ext2"};
    std::vector<PartitionSpec> parts;
    uint64_t start = 2048;
    for (int i = 0; i < 4; ++i) {
        parts.push_back({i + 1, start, sizes[i], ids[i], fs[i], {}});
        start += sizes[i];
    }
    return parts;
}

PartitionSpec *DiskSpec::Find(int number)
{
    for (auto &p : partitions)
        if (p.number == number) return &p;
    return nullptr;
}

ApplianceSpec &ApplianceSpec::EnableSwitch(const std::string &name)
{
    system.kestinfo.Set(name, "yes");
    return *this;
}

ApplianceSpec &ApplianceSpec::SetVersion(const std::string &key, const std::string &value)
{
    system.version.Set(key, value);
    return *this;
}

ApplianceSpec &ApplianceSpec::SetInfo(const std::string &key, const std::string &value)
{
    system.kestinfo.Set(key, value);
    return *this;
}

ApplianceSpec &ApplianceSpec::AddFile(const std::string &path, const std::string &content, mode_t mode)
{
    files.push_back({path, content, mode});
    return *this;
}

VolumeSpec *ApplianceSpec::FindVolume(const std::string &path)
{
    for (auto &v : volumes)
        if (v.path == path) return &v;
    return nullptr;
}

bool ApplianceSpec::HasSwitch(const std::string &name) const
{
    auto value = system.kestinfo.Get(name);
    if (!value) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "yes";
}

std::string ApplianceSpec::DefaultCksumTool()
{
#ifdef KEST_SIM_CKSUM
    return KEST_SIM_CKSUM;
#else
    return "";
#endif
}

std::string ApplianceSpec::DefaultSfdiskTool()
{
#ifdef KEST_SIM_SFDISK
    return KEST_SIM_SFDISK;
#else
    return "";
#endif
}

int Result::ExitCode() const
{
    if (signal != 0) return 128 + signal;
    return status < 0 ? 125 : status;
}

std::string Result::Describe() const
{
    char buf[128];
    std::string text;
    if (!error.empty()) text += "appliance error: " + error + "; ";
    if (signal != 0)
        snprintf(buf, sizeof buf, "ended by signal %d", signal);
    else
        snprintf(buf, sizeof buf, "exit status %d", status);
    text += buf;
    if (!failures.empty()) text += "; failures inside:\n" + failures;
    if (!err.empty()) text += "\nstderr:\n" + err;
    return text;
}

}  // namespace kest::sim
