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
                const std::string &sys, const std::string &token, int report_fd, Disks &disks)
{
    uint64_t sectors = CheckPartitions(setup.disk);
    std::string image = stage + "/" + token + "-sda.img";
    int img = CreateImage(image, sectors * kSector);
    auto mbr = MasterBootRecord(setup.disk.partitions);
    if (pwrite(img, mbr.data(), mbr.size(), 0) != static_cast<ssize_t>(mbr.size())) ThrowErrno("write " + image);

    disks.loop_fds.push_back(AttachLoop(img, 0, 0, dev_dir + "/sda", sys, token + "-sda", report_fd));
    for (const auto &p : setup.disk.partitions) {
        std::string name = "sda" + std::to_string(p.number);
        std::string node = dev_dir + "/" + name;
        disks.loop_fds.push_back(
            AttachLoop(img, p.start * kSector, p.sectors * kSector, node, sys, token + "-" + name, report_fd));
        if (p.fs.empty()) {
            if (!p.files.empty()) throw SetupError(name + " has files but no file system");
            continue;
        }
        std::vector<FileSpec> files = p.number == 1 ? SystemContent(setup) : std::vector<FileSpec>{};
        files.insert(files.end(), p.files.begin(), p.files.end());
        MakeFileSystem(p.fs, node, p.sectors * kSector, ContentDir(stage, name, files));
    }
    const bool keep = setup.keep_disk_images && !setup.output_dir.empty();
    if (keep)
        disks.images.emplace_back("disk.img", img);
    else
        close(img);

    if (setup.HasSwitch("supportraid") && setup.md0_bytes > 0) {
        if (setup.md0_bytes % kSector != 0) throw SetupError("the size of md0 must be a multiple of 512 bytes");
        std::string md_image = stage + "/" + token + "-md0.img";
        int md = CreateImage(md_image, setup.md0_bytes);
        disks.loop_fds.push_back(AttachLoop(md, 0, 0, dev_dir + "/md0", sys, token + "-md0", report_fd));
        if (keep)
            disks.images.emplace_back("md0.img", md);
        else
            close(md);
        MakeFileSystem("ext4", dev_dir + "/md0", setup.md0_bytes, ContentDir(stage, "md0", SystemContent(setup)));
    }
}

}  // namespace kest::sim::detail
