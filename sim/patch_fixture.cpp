#include "patch_fixture.h"

#include "crc.h"
#include "kest/raii.h"
#include "sim_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kest::sim {

namespace {

namespace fs = std::filesystem;

const char *const kChecksumList = "checksum.kest";

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::uint64_t Fnv1a(const std::string &text)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

void WriteAll(int fd, const char *data, std::size_t size, const std::string &path)
{
    if (!sim::WriteAll(fd, data, size)) Fail("cannot write " + path);
}

UniqueFd CreateFile(const std::string &path, mode_t mode)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) Fail("cannot create " + path);
    // The mode asked for, whatever the umask.
    if (::fchmod(fd.get(), mode) != 0) Fail("cannot set the mode of " + path);
    return fd;
}

// Deterministic bytes for a named file: 64-byte text lines that xz packs small, or pseudo-random
// bytes that do not pack at all.
void WriteGenerated(int fd, const std::string &name, std::uint64_t size, bool incompressible, const std::string &path)
{
    std::uint64_t state = Fnv1a(name) | 1;
    std::uint64_t line = 0;
    std::string chunk;
    while (size > 0) {
        chunk.clear();
        while (chunk.size() < (1u << 16)) {
            if (incompressible) {
                for (int i = 0; i < 8; ++i) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    chunk.push_back(static_cast<char>(state >> 56));
                }
            } else {
                char text[64];
                int n = std::snprintf(text, sizeof text, "%-24.24s %012" PRIu64 " generated content\n", name.c_str(),
                                      line++);
                chunk.append(text, static_cast<std::size_t>(n));
            }
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size()));
        WriteAll(fd, chunk.data(), n, path);
        size -= n;
    }
}

void WriteContent(int fd, const std::optional<std::string> &content, const std::string &name, std::uint64_t size,
                  bool incompressible, const std::string &path)
{
    if (content)
        WriteAll(fd, content->data(), content->size(), path);
    else
        WriteGenerated(fd, name, size, incompressible, path);
}

void WriteFileBytes(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    UniqueFd fd = CreateFile(path, mode);
    WriteAll(fd.get(), bytes.data(), bytes.size(), path);
}

// The whole content of a scratch file from its start, or "" when it is larger than a cache entry
// should be (the big archives of the room tests are made afresh each time).
std::string CacheableContent(int fd, const std::string &path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size > (16 << 20)) return "";
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, content.data(), content.size(), 0) != st.st_size) Fail("cannot read back the content of " + path);
    return content;
}

void RemoveIfPresent(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

void WritePlainFile(const std::string &dir, const std::string &name, const FileDecl &decl)
{
    const std::string path = dir + "/" + name;
    if (!decl.present) {
        RemoveIfPresent(path);
        return;
    }
    UniqueFd fd = CreateFile(path, 0644);
    WriteContent(fd.get(), decl.content, name, decl.size, true, path);
}

// Compresses the declared content with the host's xz into `path`. The content goes through an
// unnamed file, so nothing is left behind when xz fails.
void WriteXz(const std::string &dir, const std::string &name, const XzDecl &decl)
{
    const std::string path = dir + "/" + name;
    if (!decl.present) {
        RemoveIfPresent(path);
        return;
    }
    if (decl.stream) {
        WriteFileBytes(path, *decl.stream);
        return;
    }
    UniqueFd source(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!source) source.reset(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!source) Fail("cannot make a scratch file for " + path);
    WriteContent(source.get(), decl.content, name, decl.size, decl.incompressible, path);
    // One thread and a fixed level: the same content always gives the same stream, which a cache
    // (KEST_SIM_CACHE) can then hand out for the next patch of that content.
    const std::vector<std::string> xz = {"/usr/bin/xz", "-z", "-c", "-0", "-T1"};
    const std::string content = CacheableContent(source.get(), path);
    const std::string key = content.empty() ? "" : CacheKey(FileIdentity(xz[0]) + "\n" + content);
    std::string stream;
    if (!key.empty() && CacheRead("xz", key, stream)) {
        WriteFileBytes(path, stream);
        return;
    }
    if (::lseek(source.get(), 0, SEEK_SET) != 0) Fail("cannot rewind the content of " + path);
    UniqueFd target = CreateFile(path, 0644);

    const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
    ProgramIo io;
    io.in = source.get();
    io.out = target.get();
    io.env = envp;
    const int status = RunProgram(xz, io);
    if (status == -1) Fail("cannot run /usr/bin/xz for " + path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("/usr/bin/xz failed making " + path + " (wait status " + std::to_string(status) + ")");
    if (!key.empty() && ReadWholeFile(path, stream)) CacheWrite("xz", key, stream);
}

std::uint64_t ContentSize(const XzDecl &decl)
{
    if (!decl.present) return 0;
    return decl.content ? decl.content->size() : decl.size;
}

std::string Kilobytes(std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); }

std::string VersionText(const PatchDecl &decl)
{
    const VersionDecl &v = decl.version;
    if (v.text) return *v.text;
    std::uint64_t packages = 0;
    if (decl.packages.present)
        for (const auto &[name, content] : decl.packages.files) packages += content.size();
    // clang-format off
    const std::pair<const char *, std::string> keys[] = {
        {"unique", v.unique},
        {"majorversion", v.majorversion},
        {"minorversion", v.minorversion},
        {"buildphase", v.buildphase},
        {"productversion", v.productversion},
        {"buildnumber", v.buildnumber},
        {"extractsize", v.extractsize.value_or(Kilobytes(ContentSize(decl.hda1)))},
        {"packageextractsize", v.packageextractsize.value_or(Kilobytes(packages))},
        {"indexdbextractsize", v.indexdbextractsize.value_or(Kilobytes(ContentSize(decl.indexdb)))},
        {"kesthdpackimgextractsize",
         v.kesthdpackimgextractsize.value_or(Kilobytes(ContentSize(decl.kesthdpack_img)))},
    };
    // clang-format on
    std::string text;
    for (const auto &[key, value] : keys)
        if (std::find(v.omitted.begin(), v.omitted.end(), key) == v.omitted.end())
            text += std::string(key) + "=" + value + "\n";
    return text;
}

constexpr std::array<std::pair<const char *, const char *>, 5> kDefaultTexts = {{
    {"not_enough_version", "Please update your system to %s before installing this update."},
    {"incompatible_desc", "These installed packages do not work with the new version:"},
    {"never_support_desc", "These installed packages are no longer supported:"},
    {"full_volume_desc", "No internal volume has enough free space for the new packages."},
    {"confirm_continue", "Do you want to continue the update?"},
}};

void WriteTexts(const std::string &dir, const TextsDecl &decl)
{
    std::string text;
    for (const auto &[key, value] : kDefaultTexts) {
        if (std::find(decl.omitted.begin(), decl.omitted.end(), key) != decl.omitted.end()) continue;
        auto given = decl.values.find(key);
        text += std::string(key) + "=" + (given != decl.values.end() ? given->second : value) + "\n";
    }
    for (const auto &[key, value] : decl.values)
        if (DefaultText(key).empty()) text += key + "=" + value + "\n";
    for (const std::string &language : decl.languages) {
        const std::string languageDir = dir + "/texts/" + language;
        std::error_code ec;
        fs::create_directories(languageDir, ec);
        if (ec) throw std::runtime_error("cannot create " + languageDir + ": " + ec.message());
        WriteFileBytes(languageDir + "/strings", text);
    }
}

void WritePackages(const std::string &dir, const PackagesDecl &decl)
{
    const std::string packages = dir + "/packages";
    if (!decl.present) {
        RemoveIfPresent(packages);
        return;
    }
    if (::mkdir(packages.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot create " + packages);
    for (const auto &[name, content] : decl.files) WriteFileBytes(packages + "/" + name, content);
}

void WriteExtraFile(const std::string &dir, const ExtraFileDecl &decl)
{
    const std::string path = dir + "/" + decl.name;
    if (decl.copy_from.empty()) {
        WriteFileBytes(path, decl.content, decl.mode);
        return;
    }
    std::error_code ec;
    fs::copy_file(decl.copy_from, path, fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot copy " + decl.copy_from + " to " + path + ": " + ec.message());
    if (::chmod(path.c_str(), decl.mode) != 0) Fail("cannot set the mode of " + path);
}

bool Contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

void RequireListed(const std::vector<std::string> &asked, const std::vector<std::string> &listed, const char *what)
{
    for (const std::string &name : asked)
        if (!Contains(listed, name))
            throw std::invalid_argument(std::string(what) + ": " + name + " is not in the checksum list");
}

void WriteChecksum(const std::string &dir, const ChecksumDecl &decl)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != kChecksumList && entry.is_regular_file() && !entry.is_symlink() && !Contains(decl.unlisted, name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    RequireListed(decl.wrong, names, "a wrong line");
    RequireListed(decl.removed, names, "a removed file");

    if (decl.present) {
        std::vector<ChecksumEntry> entries;
        for (const std::string &name : names) {
            ChecksumEntry entry = MakeChecksumEntry(dir, name);
            if (Contains(decl.wrong, name))
                entry.checksum = std::to_string(static_cast<std::uint32_t>(std::stoul(entry.checksum) + 1));
            entries.push_back(std::move(entry));
        }
        WriteFileBytes(dir + "/" + kChecksumList, FormatChecksumList(entries, decl.totals));
    } else {
        RemoveIfPresent(dir + "/" + kChecksumList);
    }
    for (const std::string &name : decl.removed)
        if (::unlink((dir + "/" + name).c_str()) != 0) Fail("cannot remove " + dir + "/" + name);
}

}  // namespace

std::string DefaultText(const std::string &key)
{
    for (const auto &[name, value] : kDefaultTexts)
        if (key == name) return value;
    return {};
}

void WritePatch(const std::string &dir, const PatchDecl &decl)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir + ": " + ec.message());

    WriteFileBytes(dir + "/VERSION", VersionText(decl));
    WritePlainFile(dir, "zImage", decl.images.zImage);
    WritePlainFile(dir, "rd.bin", decl.images.rd_bin);
    WritePlainFile(dir, "vendor", decl.images.vendor);
    WritePlainFile(dir, "RedBoot.msys", decl.images.redboot_msys);
    WriteXz(dir, "hda1.tgz", decl.hda1);
    WritePackages(dir, decl.packages);
    WriteXz(dir, "indexdb.txz", decl.indexdb);
    WriteXz(dir, "kesthdpack_img.txz", decl.kesthdpack_img);
    WriteTexts(dir, decl.texts);
    if (decl.noflashupdate)
        WriteFileBytes(dir + "/noflashupdate", "");
    else
        RemoveIfPresent(dir + "/noflashupdate");
    if (decl.uboot_script)
        WriteFileBytes(dir + "/uboot_do_upd.sh", *decl.uboot_script, 0755);
    else
        RemoveIfPresent(dir + "/uboot_do_upd.sh");
    for (const ExtraFileDecl &extra : decl.extra_files) WriteExtraFile(dir, extra);
    WriteChecksum(dir, decl.checksum);
}

SpotCheck ComputeSpotCheck(const std::string &path, std::int32_t offset)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Fail("cannot look at " + path);
    if (S_ISBLK(st.st_mode)) return {0, 117, 2552};
    if (S_ISCHR(st.st_mode)) return {0, 130, 1814};
    if (S_ISFIFO(st.st_mode)) return {0, 51, 1824};
    if (st.st_size > INT32_MAX) throw std::invalid_argument(path + " is too large for a checksum list");
    const auto size = static_cast<std::int32_t>(st.st_size);
    if (size == 0) return {0, 0, 2767};
    if (offset < 0) throw std::invalid_argument("negative spot-check offset for " + path);
    if (S_ISLNK(st.st_mode)) return {size, offset, offset};

    std::int32_t p = offset;
    if (!(p + 3 < size)) p = p >= 4 ? p - 4 : (size < 4 ? 0 : size - 4);
    const std::int32_t count = std::min(size, 4);
    if (p > size - count) throw std::invalid_argument("spot-check offset beyond the end of " + path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) Fail("cannot open " + path);
    unsigned char bytes[4] = {};
    if (::pread(fd.get(), bytes, static_cast<std::size_t>(count), p) != count) Fail("cannot read " + path);
    return {size, p, bytes[0] + bytes[1] + bytes[2] + bytes[3]};
}

ChecksumEntry MakeChecksumEntry(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Fail("cannot look at " + path);
    if (st.st_size > INT32_MAX) throw std::invalid_argument(path + " is too large for a checksum list");
    // The position (size plus offset) is a 32-bit field too.
    const auto size = static_cast<std::int32_t>(st.st_size);
    const std::int64_t room = std::min<std::int64_t>(size, std::int64_t{INT32_MAX} - size + 1);
    const auto offset = room > 0 ? static_cast<std::int32_t>(Fnv1a(name) % static_cast<std::uint64_t>(room)) : 0;
    const SpotCheck spot = ComputeSpotCheck(path, offset);

    std::string checksum = "0";
    if (S_ISREG(st.st_mode)) {
        const FileCrc crc = Iso8802CrcOfFile(path);
        checksum = std::to_string(crc.crc);
    }
    return {checksum, spot.size, name, spot.size + spot.offset, spot.sum};
}

std::string FormatChecksumList(const std::vector<ChecksumEntry> &entries, bool totals)
{
    std::string text;
    // The appliance adds the totals up in 32-bit values that wrap around.
    std::uint32_t sizes = 0, positions = 0, sums = 0;
    for (const ChecksumEntry &e : entries) {
        text += e.checksum + " " + std::to_string(e.size) + " " + e.name + " " + std::to_string(e.position) + " " +
                std::to_string(e.sum) + "\n";
        sizes += static_cast<std::uint32_t>(e.size);
        positions += static_cast<std::uint32_t>(e.position);
        sums += static_cast<std::uint32_t>(e.sum);
    }
    if (totals)
        text += "#Kestcksum " + std::to_string(static_cast<std::int32_t>(sizes)) + " " +
                std::to_string(static_cast<std::int32_t>(positions)) + " " +
                std::to_string(static_cast<std::int32_t>(sums)) + "\n";
    return text;
}

void WriteChecksumList(const std::string &dir, const std::vector<std::string> &names, bool totals)
{
    std::vector<ChecksumEntry> entries;
    for (const std::string &name : names) entries.push_back(MakeChecksumEntry(dir, name));
    WriteFileBytes(dir + "/" + kChecksumList, FormatChecksumList(entries, totals));
}

void RenewChecksumLine(const std::string &dir, const std::string &name)
{
    const std::string path = dir + "/" + kChecksumList;
    std::string text;
    if (!ReadWholeFile(path, text)) Fail("cannot read " + path);
    std::vector<ChecksumEntry> entries;
    bool totals = false, renewed = false;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("#Kestcksum", 0) == 0) {
            totals = true;
            continue;
        }
        // "CHECKSUM SIZE NAME POSITION SUM": the name is what lies between the first two fields and
        // the last two, blanks included.
        const size_t first = line.find(' '), second = first == std::string::npos ? first : line.find(' ', first + 1);
        const size_t last = line.rfind(' '),
                     before = last == std::string::npos || last == 0 ? last : line.rfind(' ', last - 1);
        ChecksumEntry entry;
        try {
            if (second == std::string::npos || before == std::string::npos || before <= second)
                throw std::invalid_argument("");
            entry = {line.substr(0, first), std::stoi(line.substr(first + 1, second - first - 1)),
                     line.substr(second + 1, before - second - 1),
                     std::stoi(line.substr(before + 1, last - before - 1)), std::stoi(line.substr(last + 1))};
        } catch (const std::logic_error &) {
            throw std::runtime_error(path + ": line " + std::to_string(number) + " is no checksum line");
        }
        if (entry.name == name) {
            entry = MakeChecksumEntry(dir, name);
            renewed = true;
        }
        entries.push_back(std::move(entry));
    }
    if (!renewed) entries.push_back(MakeChecksumEntry(dir, name));
    WriteFileBytes(path, FormatChecksumList(entries, totals));
}

}  // namespace kest::sim
