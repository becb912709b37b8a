// The simulated appliance itself: what a command inside sees, what comes back out, and that
// nothing is left behind on this machine.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "build_paths.h"
#include "appliance_test.h"
#include "kest/log.h"
#include "test_support.h"

namespace kest::sim {
namespace {

using test::ApplianceTest;
using test::Inside;
using test::Shell;

// The file's content, or "<missing>".
std::string Slurp(const std::string &path)
{
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    close(fd);
    return content;
}

uint64_t DeviceBytes(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    close(fd);
    return bytes;
}

std::string ReadAt(const char *path, off_t offset, size_t size)
{
    std::string data(size, '\0');
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = pread(fd, data.data(), size, offset);
    close(fd);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

uint32_t Le32(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Lines of `losetup -a` (this machine's attached loop devices) that name `token`.
std::vector<std::string> LoopsNaming(const std::string &token)
{
    std::vector<std::string> lines;
    FILE *p = popen("/sbin/losetup -a 2>/dev/null", "r");
    if (!p) return {"cannot run losetup"};
    char line[1024];
    while (fgets(line, sizeof line, p))
        if (strstr(line, token.c_str())) lines.push_back(line);
    pclose(p);
    return lines;
}

// This machine's mount points.
std::set<std::string> HostMounts()
{
    std::set<std::string> mounts;
    std::string table = Slurp("/proc/self/mountinfo");
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        std::string line = table.substr(pos, end - pos);
        char point[4096];
        if (sscanf(line.c_str(), "%*s %*s %*s %*s %4095s", point) == 1) mounts.insert(point);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return mounts;
}

// Processes of this machine whose command line begins with `text`.
int ProcessesWith(const std::string &text)
{
    int count = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = Slurp(std::string("/proc/") + e->d_name + "/cmdline");
        for (auto &c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.rfind(text, 0) == 0) ++count;
    }
    closedir(proc);
    return count;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string OwnToken() { return "kest-sim-" + std::to_string(getpid()) + "-"; }

TEST_F(ApplianceTest, CommandSeesTheDeclaredSystemFiles)
{
    struct Case {
        const char *name;
        std::function<void(ApplianceSpec &)> declare;
        std::string expected;
        // clang-format off
    } cases[] = {
        {"default",
         [](ApplianceSpec &) {},
         "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\nbuildnumber=\"7300\"\n"
         "unique=\"kest_nv2arm\"\nos_name=\"NVX\"\n"
         "initrd\n"},
        {"changed keys, switches and packages",
         [](ApplianceSpec &s) {
             s.SetVersion("buildnumber", "7277").SetInfo("unique", "kest_test_model").EnableSwitch("tovira");
             s.system.version.Erase("productversion");
             s.packages = {"PhotoStation", "VideoStation"};
         },
         "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7277\"\n"
         "unique=\"kest_test_model\"\nos_name=\"NVX\"\ntovira=\"yes\"\n"
         "/var/packages/PhotoStation/enabled\n/var/packages/VideoStation/enabled\n"
         "initrd\n"},
        {"network install",
         [](ApplianceSpec &s) { s.network_install = true; },
         "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\nbuildnumber=\"7300\"\n"
         "unique=\"kest_nv2arm\"\nos_name=\"NVX\"\n"},
        {"a declared file replaces a default one",
         [](ApplianceSpec &s) { s.AddFile("/etc.defaults/VERSION", "majorversion=6\n"); },
         "majorversion=6\nunique=\"kest_nv2arm\"\nos_name=\"NVX\"\ninitrd\n"},
    };
    // clang-format on
    for (auto &c : cases) {
        ApplianceSpec setup;
        c.declare(setup);
        Result r = Shell(setup,
                         "cat /etc.defaults/VERSION /etc.defaults/kestinfo.conf; "
                         "ls /var/packages/*/enabled 2>/dev/null; test -d /initrd && echo initrd; true");
        EXPECT_EQ(0, r.status) << c.name << ": " << r.Describe();
        EXPECT_EQ(c.expected, r.out) << c.name;
    }
}

TEST_F(ApplianceTest, ExitStatusIsTheCommands)
{
    struct Case {
        const char *script;
        int status, signal, exit_code;
        // clang-format off
    } cases[] = {
        {"exit 0", 0, 0, 0},
        {"exit 3", 3, 0, 3},
        {"exit 255", 255, 0, 255},
        {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
        {"kill -KILL $$", -1, SIGKILL, 128 + SIGKILL},
    };
    // clang-format on
    for (const auto &c : cases) {
        Result r = Shell(ApplianceSpec{}, c.script);
        EXPECT_EQ(c.status, r.status) << c.script;
        EXPECT_EQ(c.signal, r.signal) << c.script;
        EXPECT_EQ(c.exit_code, r.ExitCode()) << c.script;
    }
    Result missing = test::Command(ApplianceSpec{}, {"/no/such/program"});
    EXPECT_EQ(127, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("/no/such/program")) << missing.err;
}

TEST_F(ApplianceTest, InsideFunctionResultAndFailuresComeBack)
{
    Result r = RunInside(ApplianceSpec{}, [] {
        ReportFailure("first");
        ReportFailure("second");
        printf("printed inside\n");
        return 42;
    });
    EXPECT_EQ("", r.error);
    EXPECT_EQ(42, r.status);
    EXPECT_EQ("first\nsecond\n", r.failures);
    EXPECT_EQ("printed inside\n", r.out);
    EXPECT_FALSE(r.Ok());
}

TEST_F(ApplianceTest, EveryCallGetsAFreshAppliance)
{
    ApplianceSpec setup;
    Inside(setup, [] {
        kest::test::WriteFile("/tmp/left-over", "x");
        kest::test::WriteFile("/volume1/left-over", "x");
        kest::test::WriteFile("/etc.defaults/VERSION", "changed");
        ASSERT_EQ(0, system("mount /dev/sda1 /tmpRoot && touch /tmpRoot/left-over && umount /tmpRoot"));
    });
    Inside(setup, [] {
        EXPECT_EQ("<missing>", Slurp("/tmp/left-over"));
        EXPECT_EQ("<missing>", Slurp("/volume1/left-over"));
        EXPECT_NE("changed", Slurp("/etc.defaults/VERSION"));
        ASSERT_EQ(0, system("mount /dev/sda1 /tmpRoot"));
        EXPECT_EQ("<missing>", Slurp("/tmpRoot/left-over"));
    });
}

// Processes, semaphores and mounts of the appliance are its own.
TEST_F(ApplianceTest, NamespacesArePrivate)
{
    constexpr key_t kKey = 0x09335808;  // the boot partition lock's semaphore
    ASSERT_EQ(-1, semget(kKey, 1, 0)) << "this machine already has the semaphore";
    std::set<std::string> mounts_before = HostMounts();
    Inside(ApplianceSpec{}, [] {
        EXPECT_LE(0, semget(kKey, 1, IPC_CREAT | 0600));
        int processes = 0;
        DIR *proc = opendir("/proc");
        ASSERT_NE(nullptr, proc);
        while (struct dirent *e = readdir(proc))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++processes;
        closedir(proc);
        EXPECT_EQ(2, processes);  // the appliance's init and this function
        EXPECT_EQ(1, getppid());
        ASSERT_EQ(0, system("mkdir -p /tmp/m && mount -t tmpfs scratch /tmp/m"));
    });
    EXPECT_EQ(-1, semget(kKey, 1, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(mounts_before, HostMounts());
    // The appliance's init was started in a PID namespace of its own; what this process starts
    // afterwards is started in this process's namespace again.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/self/ns/pid"),
              std::filesystem::read_symlink("/proc/thread-self/ns/pid_for_children"));
    EXPECT_EQ(0, system("true"));
}

TEST_F(ApplianceTest, VolumesHaveTheirDeclaredFreeSpace)
{
    ApplianceSpec setup;
    setup.volumes = {{"/volume1", 48 * MiB, false, {}},
                     {"/volume2", 3 * MiB, false, {}},
                     {"/volumeUSB1", 8 * MiB, true, {{"a", "x", 0644}}}};
    Inside(setup, [] {
        for (auto [path, size] : {std::pair{"/volume1", 48 * MiB}, std::pair{"/volume2", 3 * MiB}}) {
            struct statfs fs;
            ASSERT_EQ(0, statfs(path, &fs)) << path;
            EXPECT_EQ(size, fs.f_blocks * fs.f_bsize) << path;
            EXPECT_EQ(size, fs.f_bavail * fs.f_bsize) << path;
            kest::test::WriteFile(std::string(path) + "/f", std::string(MiB, 'x'));
            ASSERT_EQ(0, statfs(path, &fs));
            EXPECT_EQ(size - MiB, fs.f_bavail * fs.f_bsize) << path;
        }
        // Full is full.
        int fd = open("/volume2/big", O_WRONLY | O_CREAT, 0644);
        ASSERT_LE(0, fd);
        std::string chunk(MiB, 'y');
        ssize_t n = 0;
        for (int i = 0; i < 3 && n >= 0; ++i) n = write(fd, chunk.data(), chunk.size());
        EXPECT_EQ(-1, n);
        EXPECT_EQ(ENOSPC, errno);
        close(fd);

        struct statvfs vfs;
        ASSERT_EQ(0, statvfs("/volumeUSB1", &vfs));
        EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
        EXPECT_EQ("x", Slurp("/volumeUSB1/a"));
        EXPECT_EQ(-1, open("/volumeUSB1/b", O_WRONLY | O_CREAT, 0644));
        EXPECT_EQ(EROFS, errno);
        EXPECT_NE(std::string::npos, Slurp("/proc/mounts").find(" /volumeUSB1 tmpfs ro,"));
    });
}

TEST_F(ApplianceTest, SystemPartitionMountsAsDevSda1AtTmpRoot)
{
    ApplianceSpec setup;
    setup.disk_system = setup.system;
    setup.disk_system->version.Set("buildnumber", "7001");
    Result r = Shell(
        setup,
        "mount /dev/sda1 /tmpRoot && grep ' /tmpRoot ' /proc/mounts | cut -d' ' -f1-3 && "
        "grep buildnumber /tmpRoot/etc.defaults/VERSION && grep buildnumber /etc.defaults/VERSION && "
        "mkdir /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && grep ' /tmp/bootmnt ' /proc/mounts | cut -d' ' -f1-3");
    EXPECT_EQ(0, r.status) << r.Describe();
    EXPECT_EQ("/dev/sda1 /tmpRoot ext4\nbuildnumber=\"7001\"\nbuildnumber=\"7300\"\n/dev/sda4 /tmp/bootmnt ext2\n",
              r.out);

    setup.empty_system_partition = true;
    r = Shell(setup, "mount /dev/sda1 /tmpRoot && ls -A /tmpRoot");
    EXPECT_EQ(0, r.status) << r.Describe();
    EXPECT_EQ("lost+found\n", r.out);
}

// The launcher makes each kind of file system once and writes it into every appliance that asks for
// it: each appliance must still get a sound file system with its own files, whatever the appliances
// before it asked for.
TEST_F(ApplianceTest, FileSystemsMadeOnceStillHoldEachAppliancesOwnFiles)
{
    struct Case {
        const char *build;
        const char *marker;  // a file of sda1's own, or none
    };
    // clang-format off
    const Case cases[] = {
        {"7001", nullptr},
        {"7001", nullptr},   // the same file systems again
        {"7002", nullptr},   // another VERSION, the same sizes
        {"7001", "first"},
        {"7001", "second"},  // another file's content, the same name and size
        {"7001", nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        ApplianceSpec setup;
        setup.disk_system = setup.system;
        setup.disk_system->version.Set("buildnumber", c.build);
        if (c.marker) setup.disk.Find(1)->files.push_back({"/marker", c.marker, 0600});
        Result r = Shell(setup,
                         "e2fsck -fn /dev/sda1 >/dev/null && e2fsck -fn /dev/sda4 >/dev/null && "
                         "mount /dev/sda1 /tmpRoot && grep buildnumber /tmpRoot/etc.defaults/VERSION && "
                         "cat /tmpRoot/marker 2>/dev/null; stat -c %a /tmpRoot/marker 2>/dev/null; "
                         "echo written > /tmpRoot/new && umount /tmpRoot && e2fsck -fn /dev/sda1 >/dev/null");
        const std::string marker = c.marker ? std::string(c.marker) + "600\n" : "";
        EXPECT_EQ(0, r.status) << c.build << " " << (c.marker ? c.marker : "") << ": " << r.Describe();
        EXPECT_EQ("buildnumber=\"" + std::string(c.build) + "\"\n" + marker, r.out) << c.build;
    }
}

TEST_F(ApplianceTest, DiskCarriesTheDeclaredPartitionTable)
{
    ApplianceSpec setup;
    setup.disk.partitions = {{1, 63, 530082, 0x83, "ext4", {{"/marker", "on sda1", 0644}}},
                             {3, 1333332, 4096, 0xfd, "", {}},
                             {4, 1337428, 2048, 0x0c, "ext2", {}}};
    Inside(setup, [] {
        std::string mbr = ReadAt("/dev/sda", 0, 512);
        ASSERT_EQ(512u, mbr.size());
        EXPECT_EQ('\x55', mbr[510]);
        EXPECT_EQ('\xAA', mbr[511]);
        struct {
            int number;
            uint32_t start, sectors;
            uint8_t id;
        } expected[] = {{1, 63, 530082, 0x83}, {2, 0, 0, 0}, {3, 1333332, 4096, 0xfd}, {4, 1337428, 2048, 0x0c}};
        for (const auto &e : expected) {
            size_t at = 446 + 16 * static_cast<size_t>(e.number - 1);
            EXPECT_EQ(e.id, static_cast<uint8_t>(mbr[at + 4])) << "partition " << e.number;
            EXPECT_EQ(e.start, Le32(mbr, at + 8)) << "partition " << e.number;
            EXPECT_EQ(e.sectors, Le32(mbr, at + 12)) << "partition " << e.number;
        }
        EXPECT_EQ((1337428u + 2048u) * 512u, DeviceBytes("/dev/sda"));
        EXPECT_EQ(530082u * 512u, DeviceBytes("/dev/sda1"));
        EXPECT_EQ(4096u * 512u, DeviceBytes("/dev/sda3"));
        EXPECT_EQ(2048u * 512u, DeviceBytes("/dev/sda4"));
        EXPECT_EQ(-1, access("/dev/sda2", F_OK));
        // The partition devices are windows on the disk: sda1's superblock lies at sector 63 of sda.
        std::string magic = ReadAt("/dev/sda1", 1080, 2);
        EXPECT_EQ("\x53\xEF", magic);
        EXPECT_EQ(magic, ReadAt("/dev/sda", 63 * 512 + 1080, 2));
        ASSERT_EQ(0, system("mount /dev/sda1 /tmpRoot"));
        EXPECT_EQ("on sda1", Slurp("/tmpRoot/marker"));
        EXPECT_NE("<missing>", Slurp("/tmpRoot/etc.defaults/VERSION"));
    });
}

TEST_F(ApplianceTest, RaidModelsHaveMd0OfTheExactSize)
{
    struct Case {
        bool raid;
        uint64_t md0_bytes;
        bool present;
    } cases[] = {{true, 300 * MiB + 512, true}, {true, 0, false}, {false, 300 * MiB, false}};
    for (const auto &c : cases) {
        ApplianceSpec setup;
        if (c.raid) setup.EnableSwitch("supportraid");
        setup.md0_bytes = c.md0_bytes;
        Inside(setup, [&c] {
            if (!c.present) {
                EXPECT_EQ(-1, access("/dev/md0", F_OK));
                return;
            }
            EXPECT_EQ(c.md0_bytes, DeviceBytes("/dev/md0"));
            ASSERT_EQ(0, system("mount /dev/md0 /tmpRoot"));
            EXPECT_EQ(Slurp("/etc.defaults/VERSION"), Slurp("/tmpRoot/etc.defaults/VERSION"));
            EXPECT_NE(std::string::npos, Slurp("/proc/mounts").find("/dev/md0 /tmpRoot ext4 "));
        });
    }
}

TEST_F(ApplianceTest, SystemCallFaultsFailWithTheChosenErrno)
{
    struct Case {
        std::vector<SyscallFault> faults;
        std::vector<long> recorded;
        int expected_reserve, expected_release, expected_fchdir;  // 405 with 1, 405 with 0
        // clang-format off
    } cases[] = {
        {{}, {}, ENOSYS, ENOSYS, 0},
        {{{405, EPERM}}, {}, EPERM, EPERM, 0},
        {{{SYS_fchdir, EIO}}, {}, ENOSYS, ENOSYS, EIO},
        {{{405, EPERM}, {SYS_fchdir, EIO}}, {}, EPERM, EPERM, EIO},
        {{{405, EPERM, 0}}, {}, ENOSYS, EPERM, 0},
        {{{405, EIO, 1}, {405, EPERM, 0}}, {}, EIO, EPERM, 0},
        // Recorded calls are answered by the appliance, which applies the same faults.
        {{}, {405}, ENOSYS, ENOSYS, 0},
        {{{405, EPERM, 0}}, {405}, ENOSYS, EPERM, 0},
        {{{405, EPERM}}, {405}, EPERM, EPERM, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        ApplianceSpec setup;
        setup.faults = c.faults;
        setup.record_syscalls = c.recorded;
        Inside(setup, [&c] {
            errno = 0;
            EXPECT_EQ(-1, syscall(405, 1));
            EXPECT_EQ(c.expected_reserve, errno);
            errno = 0;
            EXPECT_EQ(-1, syscall(405, 0));
            EXPECT_EQ(c.expected_release, errno);
            int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_LE(0, fd);
            errno = 0;
            EXPECT_EQ(c.expected_fchdir ? -1 : 0, fchdir(fd));
            EXPECT_EQ(c.expected_fchdir, errno);
            close(fd);
        });
    }
    // A program started as the command gets the filter too.
    ApplianceSpec setup;
    setup.faults = {{SYS_mkdir, ENOSPC}, {SYS_mkdirat, ENOSPC}};
    Result r = Shell(setup, "mkdir /tmp/x");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
}

TEST_F(ApplianceTest, RecordedSystemCallsKeepTheirArgumentsInOrder)
{
    kest::test::TempDir out;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    setup.record_syscalls = {405, SYS_fchdir};
    setup.faults = {{405, EPERM, 0}};
    Result r = Inside(setup, [] {
        errno = 0;
        EXPECT_EQ(-1, syscall(405, 1));
        EXPECT_EQ(ENOSYS, errno);
        // A child's calls are recorded too, and a call not recorded goes by unseen.
        pid_t pid = fork();
        if (pid == 0) {
            syscall(405, 7);
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        syscall(SYS_getpid);
        errno = 0;
        EXPECT_EQ(-1, syscall(405, 0));
        EXPECT_EQ(EPERM, errno);
        // Recorded, a call still reaches the kernel.
        int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        EXPECT_EQ(0, fchdir(fd));
        char cwd[64] = "";
        EXPECT_STREQ("/tmp", getcwd(cwd, sizeof cwd));
        close(fd);
    });
    ASSERT_TRUE(r.error.empty()) << r.Describe();
    const std::string fd_line = std::to_string(SYS_fchdir) + " ";
    ASSERT_EQ(4u, r.syscalls.size()) << testing::PrintToString(r.syscalls);
    EXPECT_EQ((std::vector<std::string>{"405 1", "405 7", "405 0"}),
              std::vector<std::string>(r.syscalls.begin(), r.syscalls.begin() + 3));
    EXPECT_EQ(0u, r.syscalls[3].rfind(fd_line, 0)) << r.syscalls[3];
    EXPECT_EQ("405 1\n405 7\n405 0\n" + r.syscalls[3] + "\n", kest::test::ReadFile(out.path() + "/syscalls.log"));
}

TEST_F(ApplianceTest, SystemLogMessagesAreCaptured)
{
    kest::test::TempDir out;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    Result r = Inside(setup, [] {
        ZEMRALog(LOG_ERR, "bench marker %d", 42);
        syslog(LOG_WARNING, "second %s", "message");
    });
    EXPECT_NE(std::string::npos, r.syslog.find("<11>")) << r.syslog;
    EXPECT_NE(std::string::npos, r.syslog.find("bench marker 42\n")) << r.syslog;
    EXPECT_NE(std::string::npos, r.syslog.find("<12>")) << r.syslog;
    EXPECT_NE(std::string::npos, r.syslog.find("second message\n")) << r.syslog;
    EXPECT_EQ(r.syslog, kest::test::ReadFile(out / "syslog"));

    r = Shell(ApplianceSpec{}, "logger -t kest 'from a command'");
    EXPECT_NE(std::string::npos, r.syslog.find("kest: from a command\n")) << r.syslog;
}

TEST_F(ApplianceTest, StatusFilesComeBackAndNeverReachTheHost)
{
    std::string host_progress = Slurp("/tmp/update.progress");
    kest::test::TempDir out;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    setup.collect = {"/volume1/staged", "/tmp/none"};
    setup.collect_devices = {"sda1"};
    Result r = Shell(setup,
                     "printf 'A:10:      ' > /tmp/update.progress && "
                     "echo 'extramsg=\"why\"' > /tmp/update.message && "
                     "echo 'line' > /var/log/kestupdate.log && "
                     "mkdir -p /volume1/staged/sub && echo s > /volume1/staged/sub/f && "
                     "mount /dev/sda1 /tmpRoot && mkdir /tmpRoot/.kest && echo p > /tmpRoot/.kest/patch && exit 4");
    EXPECT_EQ(4, r.status) << r.Describe();
    EXPECT_EQ("", r.error);
    std::map<std::string, std::string> expected = {{"/tmp/update.progress", "A:10:      "},
                                                   {"/tmp/update.message", "extramsg=\"why\"\n"},
                                                   {"/var/log/kestupdate.log", "line\n"}};
    EXPECT_EQ(expected, r.files);
    EXPECT_EQ("A:10:      ", Slurp(out / "tmp/update.progress"));
    EXPECT_EQ("extramsg=\"why\"\n", Slurp(out / "tmp/update.message"));
    EXPECT_EQ("line\n", Slurp(out / "var/log/kestupdate.log"));
    EXPECT_EQ("<missing>", Slurp(out / "tmp/customized_reason"));
    EXPECT_EQ("s\n", Slurp(out / "volume1/staged/sub/f"));
    EXPECT_EQ("p\n", Slurp(out / "dev/sda1/.kest/patch"));
    EXPECT_EQ(SystemFiles::Default().version.Text(), Slurp(out / "dev/sda1/etc.defaults/VERSION"));
    EXPECT_NE("<missing>", Slurp(out / "syslog"));
    EXPECT_EQ(host_progress, Slurp("/tmp/update.progress"));
}

// A symbolic link that the command leaves in a collected tree is copied as a link, and nothing
// copied later goes through it.
TEST_F(ApplianceTest, CollectedLinksDoNotLeadOutOfTheOutputDirectory)
{
    kest::test::TempDir out, victim;
    ApplianceSpec setup;
    setup.output_dir = out.path();
    setup.collect = {"/volume1/t", "/volume1/t/link/x"};
    // The link climbs to the root: inside it names the appliance's directory, copied out it would
    // name this machine's.
    std::string climb = "../../../../../../../../../../../../.." + victim.path();
    Result r = kest::sim::Run(setup, {"/bin/sh", "-c",
                                      "mkdir -p /volume1/t " + victim.path() + " && echo bad > " + victim.path() +
                                          "/x && ln -s " + climb + " /volume1/t/link"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.error.find("in the output directory")) << r.error;
    EXPECT_EQ(std::vector<std::string>{}, kest::test::ListDir(victim.path()));
    char link[4096] = {};
    ASSERT_LT(0, readlink((out / "volume1/t/link").c_str(), link, sizeof link - 1));
    EXPECT_EQ(climb, link);
}

TEST_F(ApplianceTest, HostDirectoriesAreBoundOrCopied)
{
    struct Case {
        bool copy, read_only;
        const char *script;
        int status;
        const char *host_after;
        // clang-format off
    } cases[] = {
        {false, false, "cat /volume1/upd@te/VERSION && echo new > /volume1/upd@te/VERSION", 0, "new\n"},
        {true, false, "cat /volume1/upd@te/VERSION && echo new > /volume1/upd@te/VERSION", 0, "old\n"},
        {false, true, "cat /volume1/upd@te/VERSION && echo new > /volume1/upd@te/VERSION", 2, "old\n"},
        {true, true, "cat /volume1/upd@te/VERSION && echo new > /volume1/upd@te/VERSION", 2, "old\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        kest::test::TempDir patch;
        kest::test::WriteFile(patch / "VERSION", "old\n");
        ApplianceSpec setup;
        setup.binds = {{patch.path(), "/volume1/upd@te", c.read_only, c.copy}};
        Result r = Shell(setup, c.script);
        std::string label = std::string(c.copy ? "copy" : "bind") + (c.read_only ? " read-only" : "");
        EXPECT_EQ(c.status, r.status) << label << ": " << r.Describe();
        EXPECT_EQ("old\n", r.out) << label;
        EXPECT_EQ(c.host_after, Slurp(patch / "VERSION")) << label;
    }
}

TEST_F(ApplianceTest, ProjectDirectoriesAndStandInsAreInPlace)
{
    ApplianceSpec setup;
    Inside(setup, [&setup] {
        EXPECT_EQ(0, access(KEST_APPLIANCE_LAUNCHER, X_OK));
        struct {
            const std::string &tool;
            const char *path;
        } tools[] = {{setup.cksum_tool, "/usr/bin/cksum"}, {setup.sfdisk_tool, "/sbin/sfdisk"}};
        for (const auto &t : tools) {
            if (t.tool.empty()) continue;  // the stand-in is not built: the host's program stays
            struct stat a, b;
            ASSERT_EQ(0, stat(t.tool.c_str(), &a));
            ASSERT_EQ(0, stat(t.path, &b));
            EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << t.path;
        }
        // Read-only from inside.
        EXPECT_EQ(-1, access(KEST_APPLIANCE_LAUNCHER, W_OK));
        EXPECT_EQ(EROFS, errno);
    });
}

// The stand-ins answer inside the appliance as the library calls them: sfdisk reads the disk's real
// table, cksum gives the check values.
TEST_F(ApplianceTest, StandInsAnswerFromTheAppliancesDisk)
{
    ApplianceSpec setup;
    if (setup.cksum_tool.empty() || setup.sfdisk_tool.empty()) GTEST_SKIP() << "the stand-in tools are not built";
    setup.disk.partitions = {{1, 63, 530082, 0x83, "ext4", {}}, {3, 1333332, 4096, 0xfd, "", {}}};
    Result r = Shell(setup,
                     "for n in 1 3; do sfdisk -l -uS -N$n /dev/sda | head -1 | cut -d' ' -f1-5; done; "
                     "printf 123456789 > /tmp/c; : > /tmp/e; cksum -o 3 /tmp/c /tmp/e");
    EXPECT_EQ(0, r.status) << r.Describe();
    EXPECT_EQ(
        "/dev/sda1 63 530144 530082 83\n/dev/sda3 1333332 1337427 4096 fd\n"
        "3421780262 9 /tmp/c\n0 0 /tmp/e\n",
        r.out);
}

TEST_F(ApplianceTest, SetupHooksAddDevicesAndCanFail)
{
    ApplianceSpec setup;
    setup.setup_hooks.push_back([](const SetupContext &ctx) -> std::string {
        int fd = open((ctx.root + "/dev/mtd0").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) return std::string("create mtd0: ") + strerror(errno);
        if (write(fd, "flash", 5) != 5) return "write";
        close(fd);
        return access((ctx.host + "/proc/self").c_str(), F_OK) == 0 ? "" : "no host tree";
    });
    Inside(setup, [] { EXPECT_EQ("flash", Slurp("/dev/mtd0")); });

    setup.setup_hooks.push_back([](const SetupContext &) -> std::string { return "flash server did not start"; });
    Result r = kest::sim::Run(setup, {"/bin/true"});
    EXPECT_NE(std::string::npos, r.error.find("flash server did not start")) << r.error;
    EXPECT_EQ(-1, r.status);
}

// A server started by a hook (a flash simulator, say) runs with default signal handling while the
// command runs, and ends with the appliance.
TEST_F(ApplianceTest, ServersOfSetupHooksEndWithTheAppliance)
{
    std::string marker = "86401." + std::to_string(getpid());
    ApplianceSpec setup;
    setup.setup_hooks.push_back([marker](const SetupContext &) -> std::string {
        // Whatever the hook's process ignores or reads from, the server starts with neither.
        const int stdin_was = dup(STDIN_FILENO);
        const int file = open("/etc.defaults/VERSION", O_RDONLY | O_CLOEXEC);
        if (stdin_was < 0 || file < 0 || dup2(file, STDIN_FILENO) < 0) return "no file for standard input";
        close(file);
        struct sigaction ignore {
        }, pipe_was{}, hangup_was{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &pipe_was);
        sigaction(SIGHUP, &ignore, &hangup_was);
        pid_t pid = SpawnServer({"/bin/sleep", marker});
        const int spawn_errno = errno;
        sigaction(SIGPIPE, &pipe_was, nullptr);
        sigaction(SIGHUP, &hangup_was, nullptr);
        dup2(stdin_was, STDIN_FILENO);
        close(stdin_was);
        errno = spawn_errno;
        if (pid < 0) return std::string("spawn: ") + strerror(errno);
        kest::test::WriteFile("/run/server.pid", std::to_string(pid));
        return "";
    });
    setup.setup_hooks.push_back([](const SetupContext &) -> std::string {
        pid_t pid = SpawnServer({"/no/such/server"});
        return pid == -1 && errno == ENOENT ? "" : "a missing server was reported as started";
    });
    Inside(setup, [] {
        std::string status = Slurp("/proc/" + Slurp("/run/server.pid") + "/status");
        EXPECT_NE(std::string::npos, status.find("Name:\tsleep")) << status;
        EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000")) << status;
        // Signals 1 to 31; the C library's own two past them may stay ignored.
        const size_t ignored = status.find("SigIgn:\t");
        ASSERT_NE(std::string::npos, ignored) << status;
        EXPECT_EQ(0u, std::stoull(status.substr(ignored + 8, 16), nullptr, 16) & 0x7FFFFFFFu) << status;
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink("/proc/" + Slurp("/run/server.pid") + "/fd/0").string());
    });
    EXPECT_EQ(0, ProcessesWith("/bin/sleep " + marker));
}

TEST_F(ApplianceTest, BadDeclarationsAreRefusedWithTheReason)
{
    struct Case {
        const char *name;
        std::function<void(ApplianceSpec &)> declare;
        const char *reason;
        // clang-format off
    } cases[] = {
        {"overlap", [](ApplianceSpec &s) { s.disk.partitions[1].start = s.disk.partitions[0].start + 8; }, "overlaps"},
        {"partition 5", [](ApplianceSpec &s) { s.disk.partitions[3].number = 5; }, "1 to 4"},
        {"relative file", [](ApplianceSpec &s) { s.AddFile("etc/x", ""); }, "not an absolute path"},
        {"climbing file", [](ApplianceSpec &s) { s.AddFile("/tmp/../../x", ""); }, "\"..\""},
        {"empty volume", [](ApplianceSpec &s) { s.volumes[0].size = 0; }, "size 0"},
        {"package path", [](ApplianceSpec &s) { s.packages = {"../x"}; }, "bad package name"},
        {"unknown fs", [](ApplianceSpec &s) { s.disk.partitions[0].fs = "xfs"; }, "unknown file system"},
        {"missing bind", [](ApplianceSpec &s) { s.binds = {{"/no/such/dir", "/x", false, false}}; }, "/no/such/dir"},
        {"odd md0", [](ApplianceSpec &s) { s.EnableSwitch("supportraid").md0_bytes = 1000; }, "multiple of 512"},
    };
    // clang-format on
    for (const auto &c : cases) {
        ApplianceSpec setup;
        c.declare(setup);
        Result r = kest::sim::Run(setup, {"/bin/true"});
        EXPECT_NE(std::string::npos, r.error.find(c.reason)) << c.name << ": " << r.error;
        EXPECT_EQ(-1, r.status) << c.name;
        EXPECT_TRUE(LoopsNaming(OwnToken()).empty()) << c.name;
    }
}

TEST_F(ApplianceTest, KilledCommandLeavesNothingOnTheHost)
{
    std::set<std::string> mounts_before = HostMounts();
    Result r = Shell(ApplianceSpec{}.EnableSwitch("supportraid"),
                     "mount /dev/sda1 /tmpRoot && mkdir /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt && "
                     "mkdir /tmp/md && mount /dev/md0 /tmp/md && sleep 1000 & kill -KILL $$");
    EXPECT_EQ(SIGKILL, r.signal);
    EXPECT_EQ(6u, r.loop_devices.size());  // sda, sda1..sda4, md0
    EXPECT_EQ(std::vector<std::string>{}, LoopsNaming(OwnToken()));
    EXPECT_EQ(mounts_before, HostMounts());
}

// The launcher program killed from outside, as a user or a test harness would.
TEST_F(ApplianceTest, KilledLauncherLeavesNothingOnTheHost)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        std::set<std::string> mounts_before = HostMounts();
        kest::test::TempDir shared;
        // A unique argument makes the command's processes findable from here.
        std::string marker = "86400." + std::to_string(getpid()) + std::to_string(sig);
        pid_t pid = fork();
        ASSERT_LE(0, pid);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(KEST_APPLIANCE_LAUNCHER, "appliance", "run", "--bind", (shared.path() + ":/shared").c_str(), "--",
                  "/bin/sh", "-c",
                  ("mount /dev/sda1 /tmpRoot && touch /shared/started && exec sleep " + marker).c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // Whatever fails below, the launcher does not outlive the test.
        struct Reap {
            pid_t pid;
            ~Reap()
            {
                if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
            }
        } reap{pid};
        ASSERT_TRUE(WaitFor([&] { return access((shared / "started").c_str(), F_OK) == 0; }));
        ASSERT_TRUE(WaitFor([&] { return ProcessesWith("sleep " + marker) == 1; }));
        std::string token = "kest-sim-" + std::to_string(pid) + "-";
        EXPECT_FALSE(LoopsNaming(token).empty());
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        reap.pid = 0;
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
            // The launcher itself waits for the clean-up.
            EXPECT_EQ(std::vector<std::string>{}, LoopsNaming(token));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_TRUE(WaitFor([&] { return LoopsNaming(token).empty(); })) << LoopsNaming(token)[0];
        }
        EXPECT_TRUE(WaitFor([&] { return ProcessesWith("sleep " + marker) == 0; })) << "signal " << sig;
        EXPECT_EQ(mounts_before, HostMounts()) << "signal " << sig;
    }
}

}  // namespace
}  // namespace kest::sim
