// The boot partition lock in the appliance: the semaphore that admits one holder across processes,
// the mount of the boot device at "/tmp/bootmnt", and what each failure leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include "appliance_test.h"
#include "kest/boot.h"
#include "test_support.h"

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::SemValue;

namespace {

constexpr key_t kKey = 0x09335808;

// The device mounted at "/tmp/bootmnt" and its type, or "" when nothing is.
std::string BootMount()
{
    std::ifstream mounts("/proc/mounts");
    std::string dev, dir, type, rest;
    std::string found;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (dir == "/tmp/bootmnt") found = dev + " " + type + (rest.find(" rw,") == 0 ? " rw" : " ro");
    }
    return found;
}

TEST_F(ApplianceTest, UnlockMountsTheDeviceReadWriteAndHoldsTheLockUntilLock)
{
    Inside(ApplianceSpec{}, [] {
        EXPECT_EQ(-1, SemValue());
        kest::test::LogCapture log;
        ASSERT_EQ(0, KESTBootMountSet("/dev/sda4", 1));
        EXPECT_EQ("/dev/sda4 ext2 rw", BootMount());
        EXPECT_EQ(0, SemValue());
        struct stat st;
        ASSERT_EQ(0, stat("/tmp/bootmnt", &st));
        EXPECT_EQ(0, KESTBootMountSet("/dev/sda4", 0));
        EXPECT_EQ("", BootMount());
        EXPECT_EQ(1, SemValue());
        EXPECT_TRUE(log.messages().empty()) << log.Dump();
    });
}

TEST_F(ApplianceTest, NullDeviceAndUnlockNameTheBootDevice)
{
    Inside(ApplianceSpec{}, [] {
        struct stat sda4;
        ASSERT_EQ(0, stat("/dev/sda4", &sda4));
        ASSERT_EQ(0, mknod("/dev/kestboot2", S_IFBLK | 0600, sda4.st_rdev));
        ASSERT_EQ(0, KESTBootMountSet(nullptr, 1));
        EXPECT_EQ("/dev/kestboot2 ext2 rw", BootMount());
        EXPECT_EQ(0, KESTBootLock());
        EXPECT_EQ("", BootMount());
        ASSERT_EQ(0, KESTBootUnlock());
        EXPECT_EQ("/dev/kestboot2 ext2 rw", BootMount());
        EXPECT_EQ(0, SemValue());
        EXPECT_EQ(0, KESTBootLock());
        EXPECT_EQ(1, SemValue());
    });
}

TEST_F(ApplianceTest, FailedUnlockGivesTheLockBack)
{
    struct Case {
        const char *name;
        const char *device;
        bool premounted;
        const char *message;  // null: none
        // clang-format off
    } cases[] = {
        {"already mounted there", "/dev/sda4", true, nullptr},
        {"no file system", "/dev/sda3", false, "failed to mount boot device /dev/sda3 /tmp/bootmnt (errno:"},
        {"no such device", "/dev/nothing", false, "failed to mount boot device /dev/nothing /tmp/bootmnt (errno:"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec{}, [&c] {
            if (c.premounted) {
                mkdir("/tmp/bootmnt", 0777);
                ASSERT_EQ(0, mount("/dev/sda4", "/tmp/bootmnt", "ext2", MS_RDONLY, nullptr));
            }
            kest::test::LogCapture log;
            EXPECT_EQ(-1, KESTBootMountSet(c.device, 1)) << c.name;
            EXPECT_EQ(1, SemValue()) << c.name;
            if (c.message != nullptr) {
                EXPECT_TRUE(log.Contains(std::string("boot/boot_lock.cpp("), LOG_ERR)) << c.name << log.Dump();
                EXPECT_TRUE(log.Contains(c.message, LOG_ERR)) << c.name << log.Dump();
            } else {
                EXPECT_TRUE(log.messages().empty()) << c.name << log.Dump();
            }
        });
    }
}

TEST_F(ApplianceTest, MkdirFailureOfTheMountPointIsReported)
{
    Inside(ApplianceSpec{}, [] {
        // A file in the way of a directory below it.
        ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", 0, nullptr));
        ASSERT_EQ(0, chmod("/tmp", 0));
        ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr));
        kest::test::LogCapture log;
        EXPECT_EQ(-1, KESTBootMountSet("/dev/sda4", 1));
        EXPECT_TRUE(log.Contains("failed to mkdir.", LOG_ERR)) << log.Dump();
        EXPECT_EQ(1, SemValue());
    });
}

TEST_F(ApplianceTest, LockWithoutHoldingUnmountsNothingAndStillPosts)
{
    Inside(ApplianceSpec{}, [] {
        for (int mode : {0, 2, -1}) {
            EXPECT_EQ(0, KESTBootMountSet("/dev/sda4", mode)) << mode;
        }
        // Created free (1) by the first lock, then every lock posts: the surplus is the process's own
        // and goes with it.
        EXPECT_EQ(4, SemValue());
    });
}

TEST_F(ApplianceTest, ExistingSemaphoreIsAttachedNotReset)
{
    Inside(ApplianceSpec{}, [] {
        const int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);
        ASSERT_EQ(0, semctl(id, 0, SETVAL, 5));
        int got = -1;
        EXPECT_EQ(1, KESTBootSemGet(&got));
        EXPECT_EQ(id, got);
        EXPECT_EQ(5, SemValue());
        EXPECT_EQ(0, KESTBootSemGet(nullptr));
        EXPECT_EQ(1, KESTBootSemPost());
        EXPECT_EQ(6, SemValue());
        EXPECT_EQ(1, KESTBootRelease());
        EXPECT_EQ(7, SemValue());
        EXPECT_EQ(0, KESTBootPartitionsExist());
    });
}

TEST_F(ApplianceTest, SecondHolderWaitsUntilTheFirstLocksOrDies)
{
    for (bool dies : {false, true}) {
        Inside(ApplianceSpec{}, [dies] {
            int ready[2];
            ASSERT_EQ(0, pipe(ready));
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(ready[0]);
                if (KESTBootMountSet("/dev/sda4", 1) != 0) _exit(1);
                (void)!write(ready[1], "x", 1);
                usleep(400 * 1000);
                // Dying while holding: the kernel undoes the wait, the mount stays.
                if (!dies) KESTBootMountSet("/dev/sda4", 0);
                _exit(0);
            }
            close(ready[1]);
            char byte;
            ASSERT_EQ(1, read(ready[0], &byte, 1));
            const auto start = std::chrono::steady_clock::now();
            const int result = KESTBootMountSet("/dev/sda4", 1);
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            int status = -1;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_EQ(0, WEXITSTATUS(status));
            EXPECT_GE(waited.count(), 0.3) << (dies ? "dies" : "locks");
            // The holder that died left its mount, so this unlock finds the place taken.
            EXPECT_EQ(dies ? -1 : 0, result);
            EXPECT_EQ(dies ? 1 : 0, SemValue());
        });
    }
}

// The semaphore's owner, creator and permission bits, or -1s when there is none.
struct SemOwner {
    long uid = -1, cuid = -1, mode = -1;
};

SemOwner SemOwnerOf()
{
    const int id = semget(kKey, 1, 0);
    semid_ds ds{};
    if (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0) return {};
    return {static_cast<long>(ds.sem_perm.uid), static_cast<long>(ds.sem_perm.cuid),
            static_cast<long>(ds.sem_perm.mode & 0777)};
}

// Runs fn in a child that has become the unprivileged user "nobody"; true when it returned true.
bool AsNobody(bool (*fn)())
{
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int status = -1;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void NoOp(int) {}

// A wait that blocks gets a signal after `seconds` instead of blocking the test for ever.
void InterruptAfter(unsigned seconds)
{
    struct sigaction act {};
    act.sa_handler = NoOp;  // no SA_RESTART: the wait returns EINTR
    ASSERT_EQ(0, sigaction(SIGALRM, &act, nullptr));
    alarm(seconds);
}

TEST_F(ApplianceTest, SemaphoreIsRootsAloneAndOtherUsersCannotTakeIt)
{
    Inside(ApplianceSpec{}, [] {
        ASSERT_EQ(0, KESTBootMountSet("/dev/sda4", 1));
        const SemOwner owner = SemOwnerOf();
        EXPECT_EQ(0, owner.uid);
        EXPECT_EQ(0, owner.cuid);
        EXPECT_EQ(0600, owner.mode);
        // Another user cannot operate on it: here, post it while root holds it.
        EXPECT_FALSE(AsNobody([] {
            const int id = semget(kKey, 1, 0);
            sembuf post{0, 1, IPC_NOWAIT};
            return id >= 0 && semop(id, &post, 1) == 0;
        }));
        EXPECT_EQ(0, SemValue());
        EXPECT_EQ(0, KESTBootMountSet("/dev/sda4", 0));
    });
    // A set that root made open to everyone earlier is narrowed to root when it is attached.
    Inside(ApplianceSpec{}, [] {
        ASSERT_GE(semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666), 0);
        int id = -1;
        EXPECT_EQ(1, KESTBootSemGet(&id));
        EXPECT_EQ(0600, SemOwnerOf().mode);
    });
}

// Another user creates the set first and holds it at 0 (or leaves it free), and may hand it to root
// afterwards (its creator stays): the updater must neither wait for it for ever nor mount the boot
// device under a lock that another user can still take from it.
TEST_F(ApplianceTest, ASemaphoreOfAnotherUserIsRefused)
{
    struct Case {
        const char *what;
        int value;
        bool handedToRoot;  // owner root, creator still the other user
    };
    // clang-format off
    const Case cases[] = {
        {"held by its creator", 0, false},
        {"left free by its creator", 1, false},
        {"held, then handed to root", 0, true},
        {"free, then handed to root", 1, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec{}, [&c] {
            static const Case *planted;
            planted = &c;
            ASSERT_TRUE(AsNobody([] {
                const int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
                if (id < 0 || semctl(id, 0, SETVAL, planted->value) != 0) return false;
                if (!planted->handedToRoot) return true;
                semid_ds ds{};
                if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
                ds.sem_perm.uid = 0;
                return semctl(id, 0, IPC_SET, &ds) == 0;
            }));
            const SemOwner owner = SemOwnerOf();
            ASSERT_EQ(c.handedToRoot ? 0 : 65534, owner.uid) << c.what;
            ASSERT_EQ(65534, owner.cuid) << c.what;
            kest::test::LogCapture log;
            InterruptAfter(3);
            EXPECT_EQ(-1, KESTBootMountSet("/dev/sda4", 1)) << c.what;
            alarm(0);
            EXPECT_EQ("", BootMount()) << c.what;
            EXPECT_EQ(c.value, SemValue()) << c.what;
            const std::string owners = c.handedToRoot ? "(uid 0, creator uid 65534)" : "(uid 65534, creator uid 65534)";
            EXPECT_TRUE(log.Contains("not owned by root " + owners, LOG_ERR)) << c.what << log.Dump();
            int id = -1;
            EXPECT_EQ(0, KESTBootSemGet(&id)) << c.what;
            // Refused as it was found: neither narrowed nor taken over.
            EXPECT_EQ(0666, SemOwnerOf().mode) << c.what;
        });
    }
}

// A wait cut short by a signal took no lock: the unlock fails without mounting and gives back
// nothing, so the holder stays the only one.
TEST_F(ApplianceTest, AnInterruptedWaitNeitherMountsNorPosts)
{
    Inside(ApplianceSpec{}, [] {
        int ready[2];
        int done[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(done));
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            if (KESTBootMountSet("/dev/sda4", 1) != 0) _exit(1);
            (void)!write(ready[1], "x", 1);
            char byte;
            (void)!read(done[0], &byte, 1);
            _exit(KESTBootMountSet("/dev/sda4", 0));
        }
        char byte;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        ASSERT_EQ(0, SemValue());

        kest::test::LogCapture log;
        InterruptAfter(1);
        EXPECT_EQ(-1, KESTBootMountSet("/dev/sda4", 1));
        alarm(0);
        EXPECT_TRUE(log.Contains("Wait fail", LOG_ERR)) << log.Dump();
        // Still held by the first process alone.
        EXPECT_EQ(0, SemValue());
        EXPECT_EQ("/dev/sda4 ext2 rw", BootMount());

        (void)!write(done[1], "x", 1);
        int status = -1;
        ASSERT_EQ(holder, waitpid(holder, &status, 0));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(1, SemValue());
    });
}

// Anyone may create entries in "/tmp": the boot device is mounted only on a directory of root's,
// never through a link planted at the mount point's name.
TEST_F(ApplianceTest, TheMountPointMustBeARealDirectoryOfRoots)
{
    struct Case {
        const char *what;
        void (*plant)();
    };
    // clang-format off
    const Case cases[] = {
        {"a link to another directory", [] { ASSERT_EQ(0, symlink("/tmp/target", "/tmp/bootmnt")); }},
        {"a link to a missing directory", [] { ASSERT_EQ(0, symlink("/tmp/nowhere", "/tmp/bootmnt")); }},
        {"a directory of another user",
         [] {
             ASSERT_EQ(0, mkdir("/tmp/bootmnt", 0777));
             ASSERT_EQ(0, chown("/tmp/bootmnt", 65534, 65534));
         }},
        {"a plain file", [] { kest::test::WriteFile("/tmp/bootmnt", "planted"); }},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec{}, [&c] {
            ASSERT_EQ(0, mkdir("/tmp/target", 0755));
            c.plant();
            kest::test::LogCapture log;
            EXPECT_EQ(-1, KESTBootMountSet("/dev/sda4", 1)) << c.what;
            EXPECT_EQ("", BootMount()) << c.what;
            EXPECT_EQ(std::string::npos, kest::test::ReadFile("/proc/mounts").find("/dev/sda4")) << c.what;
            EXPECT_EQ(1, SemValue()) << c.what;
            EXPECT_TRUE(log.Contains("failed to mkdir.", LOG_ERR)) << c.what << log.Dump();
        });
    }
}

}  // namespace
