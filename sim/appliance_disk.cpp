// The appliance's disks: a sparse image with a DOS partition table, one loop device for the whole
// disk and one per partition (this kernel does not scan the partitions of a loop device), the RAID
// device md0 on models that have one, and their file systems.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "appliance_internal.h"

namespace kest::sim::detail {
namespace {

constexpr uint64_t kSector = 512;

void PutLe32(std::vector<uint8_t> &buf, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A loop device over [offset, offset + size) of the backing file (size 0: to its end), with a
// device node at `node`. The loop detaches by itself once its last opener closes it, so the
// appliance's init keeps the returned descriptor open for as long as the appliance lives.
int AttachLoop(int backing_fd, uint64_t offset, uint64_t size, const std::string &node, const std::string &sys,
               const std::string &label, int report_fd)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) ThrowErrno("open /dev/loop-control");
    // Other appliances pick free loop devices at the same time: a device taken between our query
    // and our configuration is busy, and the next query names another one.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            int saved = errno;
            close(ctl);
            errno = saved;
            ThrowErrno("LOOP_CTL_GET_FREE");
        }
        std::string name = "loop" + std::to_string(n);
        std::string numbers;
        unsigned major_no = 0, minor_no = 0;
        if (!ReadFile(sys + "/block/" + name + "/dev", numbers) ||
            sscanf(numbers.c_str(), "%u:%u", &major_no, &minor_no) != 2) {
            close(ctl);
            throw SetupError("cannot read the device numbers of " + name);
        }
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0660, makedev(major_no, minor_no)) != 0) {
            int saved = errno;
            close(ctl);
            errno = saved;
            ThrowErrno("mknod " + node);
        }
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int saved = errno;
            close(ctl);
            errno = saved;
            ThrowErrno("open " + node);
        }
        struct loop_config config;
        memset(&config, 0, sizeof config);
        config.fd = static_cast<uint32_t>(backing_fd);
        config.info.lo_offset = offset;
        config.info.lo_sizelimit = size;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        snprintf(reinterpret_cast<char *>(config.info.lo_file_name), sizeof config.info.lo_file_name, "%s",
                 label.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            close(ctl);
            WriteRecord(report_fd, RecordType::kLoop, name);
            return fd;
        }
        int saved = errno;
        close(fd);
        if (saved != EBUSY) {
            close(ctl);
            errno = saved;
            ThrowErrno("LOOP_CONFIGURE " + name + " for " + node);
        }
    }
    close(ctl);
    throw SetupError("no free loop device for " + node);
}

int CreateImage(const std::string &path, uint64_t bytes)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) ThrowErrno("create " + path);
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) ThrowErrno("size " + path);
    return fd;
}

// Few inodes: the inode tables are then written at once and quickly, and the kernel has no
// table left to initialise in the background.
std::string InodeCount(uint64_t bytes)
{
    uint64_t inodes = std::clamp<uint64_t>(bytes / (64 * KiB), 64, 8192);
    return std::to_string(inodes);
}

void MakeFileSystem(const std::string &fs, const std::string &device, uint64_t bytes, const std::string &content_dir)
{
    if (fs != "ext4" && fs != "ext2") throw SetupError("unknown file system \"" + fs + "\" for " + device);
    std::vector<std::string> argv = {"/sbin/mke2fs",
                                     "-q",
                                     "-F",
                                     "-t",
                                     fs,
                                     "-N",
                                     InodeCount(bytes),
                                     "-m",
                                     "0",
                                     "-E",
                                     "lazy_itable_init=0,lazy_journal_init=1,nodiscard"};
    if (!content_dir.empty()) {
        argv.push_back("-d");
        argv.push_back(content_dir);
    }
    argv.push_back(device);
    RunTool(argv);
}

// Writes the files of a new file system into a directory that mke2fs copies from.
std::string ContentDir(const std::string &stage, const std::string &name, const std::vector<FileSpec> &files)
{
    if (files.empty()) return "";
    std::string dir = stage + "/fs-" + name;
    MkdirP(dir);
    for (const auto &f : files) {
        CheckAppliancePath(f.path);
        WriteFile(dir + f.path, f.content, f.mode);
    }
    return dir;
}

std::vector<FileSpec> SystemContent(const ApplianceSpec &setup)
{
    if (setup.empty_system_partition) return {};
    const SystemFiles &sys = setup.disk_system ? *setup.disk_system : setup.system;
    return {{"/etc.defaults/VERSION", sys.version.Text(), 0644},
            {"/etc.defaults/kestinfo.conf", sys.kestinfo.Text(), 0644}};
}

// One file system of the appliance's disks: where it goes in which image, and what makes it.
struct FileSystemPlan {
    std::string name;     // "sda1", "md0"
    bool md0 = false;     // in md0's image rather than the disk's
    uint64_t offset = 0;  // in bytes, in that image
    std::string fs;
    uint64_t bytes = 0;
    std::vector<FileSpec> files;
};

// RAID models keep their system on md0 as well.
bool HasMd0(const ApplianceSpec &setup) { return setup.HasSwitch("supportraid") && setup.md0_bytes > 0; }

std::vector<FileSystemPlan> PlanFileSystems(const ApplianceSpec &setup)
{
    std::vector<FileSystemPlan> plans;
    for (const auto &p : setup.disk.partitions) {
        if (p.fs.empty()) continue;
        std::vector<FileSpec> files = p.number == 1 ? SystemContent(setup) : std::vector<FileSpec>{};
        files.insert(files.end(), p.files.begin(), p.files.end());
        plans.push_back({"sda" + std::to_string(p.number), false, p.start * kSector, p.fs, p.sectors * kSector, files});
    }
    if (HasMd0(setup)) plans.push_back({"md0", true, 0, "ext4", setup.md0_bytes, SystemContent(setup)});
    return plans;
}

// Everything mke2fs is given, and nothing else: two plans with the same key get the same bytes.
std::string FileSystemKey(const FileSystemPlan &plan)
{
    std::string key = plan.fs + '\0' + std::to_string(plan.bytes);
    for (const auto &f : plan.files)
        key +=
            '\0' + f.path + '\0' + std::to_string(f.mode) + '\0' + std::to_string(f.content.size()) + '\0' + f.content;
    return key;
}

// The blocks of the image at `fd` that hold anything but zeros, joined into runs. The file's holes
// are passed over without being read.
MadeFileSystem NonZeroRuns(int fd, uint64_t size)
{
    constexpr size_t kBlock = 4096;
    MadeFileSystem made;
    std::vector<char> buffer(1 << 20);
    off_t data = 0;
    while ((data = lseek(fd, data, SEEK_DATA)) >= 0 && static_cast<uint64_t>(data) < size) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) ThrowErrno("lseek");
        for (off_t at = data; at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            const ssize_t n = pread(fd, buffer.data(), want, at);
            if (n <= 0) ThrowErrno("read the new file system");
            for (size_t b = 0; b < static_cast<size_t>(n); b += kBlock) {
                const size_t length = std::min(kBlock, static_cast<size_t>(n) - b);
                const char *block = buffer.data() + b;
                if (std::all_of(block, block + length, [](char c) { return c == 0; })) continue;
                const uint64_t where = static_cast<uint64_t>(at) + b;
                if (!made.runs.empty() && made.runs.back().first + made.runs.back().second.size() == where)
                    made.runs.back().second.append(block, length);
                else
                    made.runs.emplace_back(where, std::string(block, length));
            }
            at += n;
        }
        data = hole;
    }
    return made;
}

// Makes the file system in a sparse file of its size, as it would be made on its device.
MadeFileSystem MakeInFile(const FileSystemPlan &plan)
{
    TempDir scratch("kest-sim-mkfs-XXXXXX");
    const std::string file = scratch.path() + "/fs.img";
    const int fd = CreateImage(file, plan.bytes);
    try {
        MakeFileSystem(plan.fs, file, plan.bytes, ContentDir(scratch.path(), "content", plan.files));
        MadeFileSystem made = NonZeroRuns(fd, plan.bytes);
        close(fd);
        return made;
    } catch (...) {
        close(fd);
        throw;
    }
}

// Writes a file system made ahead into its image at `offset`; the image is new, and reads zeros
// wherever nothing is written.
void WriteMade(int fd, uint64_t offset, const MadeFileSystem &made, const std::string &name)
{
    for (const auto &[at, bytes] : made.runs)
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset + at)) !=
            static_cast<ssize_t>(bytes.size()))
            ThrowErrno("write the file system of " + name);
}

}  // namespace

uint64_t CheckPartitions(const DiskSpec &disk)
{
    uint64_t end = 0;
    for (size_t i = 0; i < disk.partitions.size(); ++i) {
        const auto &p = disk.partitions[i];
        std::string name = "partition " + std::to_string(p.number);
        if (p.number < 1 || p.number > 4) throw SetupError(name + ": only primary partitions 1 to 4 are made");
        if (p.start == 0 || p.sectors == 0) throw SetupError(name + ": start and size must not be 0");
        if (p.start > UINT32_MAX || p.sectors > UINT32_MAX) throw SetupError(name + ": beyond the table's 32 bits");
        for (size_t j = 0; j < i; ++j) {
            const auto &q = disk.partitions[j];
            if (q.number == p.number) throw SetupError(name + " is declared twice");
            if (p.start < q.start + q.sectors && q.start < p.start + p.sectors)
                throw SetupError(name + " overlaps partition " + std::to_string(q.number));
        }
        end = std::max(end, p.start + p.sectors);
    }
    uint64_t sectors = disk.sectors ? disk.sectors : std::max<uint64_t>(end, 2048);
    if (end > sectors) throw SetupError("the partitions end beyond the disk");
    return sectors;
}

std::vector<uint8_t> MasterBootRecord(const std::vector<PartitionSpec> &partitions)
{
    std::vector<uint8_t> mbr(kSector, 0);
    PutLe32(mbr, 440, 0x4b455354);  // disk identifier
    for (const auto &p : partitions) {
        size_t at = 446 + 16 * static_cast<size_t>(p.number - 1);
        mbr[at] = 0x00;  // not bootable
        // Cylinder/head/sector fields all at their maximum: the addresses are the LBA fields.
        mbr[at + 1] = 0xFE, mbr[at + 2] = 0xFF, mbr[at + 3] = 0xFF;
        mbr[at + 4] = p.type_id;
        mbr[at + 5] = 0xFE, mbr[at + 6] = 0xFF, mbr[at + 7] = 0xFF;
        PutLe32(mbr, at + 8, static_cast<uint32_t>(p.start));
        PutLe32(mbr, at + 12, static_cast<uint32_t>(p.sectors));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

void BuildDisks(const ApplianceSpec &setup, const std::string &stage, const std::string &dev_dir,
                const std::string &sys, const std::string &token, int report_fd, const MadeFileSystems &made,
                Disks &disks)
{
    uint64_t sectors = CheckPartitions(setup.disk);
    const bool md0 = HasMd0(setup);
    if (md0 && setup.md0_bytes % kSector != 0) throw SetupError("the size of md0 must be a multiple of 512 bytes");
    for (const auto &p : setup.disk.partitions)
        if (p.fs.empty() && !p.files.empty())
            throw SetupError("sda" + std::to_string(p.number) + " has files but no file system");
    std::string image = stage + "/" + token + "-sda.img";
    int img = CreateImage(image, sectors * kSector);
    auto mbr = MasterBootRecord(setup.disk.partitions);
    if (pwrite(img, mbr.data(), mbr.size(), 0) != static_cast<ssize_t>(mbr.size())) ThrowErrno("write " + image);
    int md = -1;
    if (md0) md = CreateImage(stage + "/" + token + "-md0.img", setup.md0_bytes);

    // The file systems made ahead go into the images before any loop device reads them; the
    // others are made on their devices.
    std::vector<FileSystemPlan> to_make;
    for (FileSystemPlan &plan : PlanFileSystems(setup)) {
        const auto found = made.find(FileSystemKey(plan));
        if (found != made.end())
            WriteMade(plan.md0 ? md : img, plan.offset, *found->second, plan.name);
        else
            to_make.push_back(std::move(plan));
    }

    disks.loop_fds.push_back(AttachLoop(img, 0, 0, dev_dir + "/sda", sys, token + "-sda", report_fd));
    for (const auto &p : setup.disk.partitions) {
        std::string name = "sda" + std::to_string(p.number);
        disks.loop_fds.push_back(AttachLoop(img, p.start * kSector, p.sectors * kSector, dev_dir + "/" + name, sys,
                                            token + "-" + name, report_fd));
    }
    if (md0) disks.loop_fds.push_back(AttachLoop(md, 0, 0, dev_dir + "/md0", sys, token + "-md0", report_fd));
    for (const FileSystemPlan &plan : to_make)
        MakeFileSystem(plan.fs, dev_dir + "/" + plan.name, plan.bytes, ContentDir(stage, plan.name, plan.files));

    const bool keep = setup.keep_disk_images && !setup.output_dir.empty();
    for (auto [name, fd] : {std::pair<const char *, int>{"disk.img", img}, {"md0.img", md}}) {
        if (fd < 0) continue;
        if (keep)
            disks.images.emplace_back(name, fd);
        else
            close(fd);
    }
}

MadeFileSystems MakeFileSystemsAhead(const ApplianceSpec &setup)
{
    // Kept for the life of the process, the last few kinds asked for: the appliances of a test run
    // ask for a few kinds again and again.
    constexpr size_t kKept = 16;
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const MadeFileSystem>> kept;
    static std::deque<std::string> order;  // oldest first

    MadeFileSystems made;
    try {
        CheckPartitions(setup.disk);
        for (const FileSystemPlan &plan : PlanFileSystems(setup)) {
            std::string key = FileSystemKey(plan);
            std::lock_guard<std::mutex> lock(mutex);
            auto found = kept.find(key);
            if (found == kept.end()) {
                auto bytes = std::make_shared<const MadeFileSystem>(MakeInFile(plan));
                if (kept.size() >= kKept) {
                    kept.erase(order.front());
                    order.pop_front();
                }
                order.push_back(key);
                found = kept.emplace(key, std::move(bytes)).first;
            }
            made.emplace(std::move(key), found->second);
        }
    } catch (const std::exception &) {
        // The appliance's init makes what is missing, and reports what cannot be made.
    }
    return made;
}

}  // namespace kest::sim::detail
