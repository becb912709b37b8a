#include "kest/err.h"
#include "kest/fs.h"
#include "kest/list.h"
#include "memory_limit.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using kest::test::ListItems;
using kest::test::LogCapture;
using kest::test::TempDir;

namespace {

// Runs body in a child with a private mount table, so that the mounts it makes are seen by nobody
// else and vanish with it. Failures inside are printed by the child and fail the test here.
template <typename Body>
void WithPrivateMounts(Body body)
{
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                perror("private mount namespace");
                _exit(2);
            }
            body();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

void MountTmpfs(const std::string &source, const std::string &target, unsigned long flags = 0,
                const char *options = "size=1m,nr_inodes=100")
{
    mkdir(target.c_str(), 0755);
    if (mount(source.c_str(), target.c_str(), "tmpfs", flags, options) != 0) {
        perror(target.c_str());
        ADD_FAILURE() << "cannot mount tmpfs at " << target;
    }
}

class FsMounts : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    }
    TempDir dir;
};

TEST_F(FsMounts, RecordsOfTheRequestedMountPoints)
{
    WithPrivateMounts([&] {
        MountTmpfs("kest-rw", dir / "rw");
        MountTmpfs("kest-ro", dir / "ro", MS_RDONLY);
        mkdir((dir / "plain").c_str(), 0755);
        mkdir((dir / "proc").c_str(), 0755);
        ASSERT_EQ(mount("proc", (dir / "proc").c_str(), "proc", 0, nullptr), 0);

        kest::ListHolder request(ZEMRAListAlloc(0));
        for (const std::string &p : {dir / "plain", dir / "rw", dir / "proc", dir / "ro", dir / "rw/"})
            ASSERT_GE(ZEMRAListAppend(request.addr(), p.c_str()), 0);
        FS_INFO **slots = nullptr;
        ASSERT_EQ(FSInfoGetAll(request.get(), &slots), 2);
        ASSERT_NE(slots, nullptr);
        // Not a mount point, a kind outside the table, a trailing slash: no record.
        EXPECT_EQ(slots[0], nullptr);
        EXPECT_EQ(slots[2], nullptr);
        EXPECT_EQ(slots[4], nullptr);

        const FS_INFO *rw = slots[1];
        ASSERT_NE(rw, nullptr);
        EXPECT_STREQ(rw->szMountPath, (dir / "rw").c_str());
        EXPECT_STREQ(rw->szDevice, "kest-rw");
        EXPECT_EQ(rw->state, 1);
        EXPECT_EQ(rw->fsType, 1);  // tmpfs
        EXPECT_EQ(rw->ullTotalSize, 1024u * 1024u);
        EXPECT_EQ(rw->ullAvailSize, 1024u * 1024u);
        EXPECT_EQ(rw->ullTotalInodes, 100u);
        EXPECT_EQ(rw->ullFreeInodes, 99u);  // the root directory takes one

        const FS_INFO *ro = slots[3];
        ASSERT_NE(ro, nullptr);
        EXPECT_STREQ(ro->szDevice, "kest-ro");
        EXPECT_EQ(ro->state, 2);

        for (int i = 0; i < request->count; ++i) KESTFSInfoFree(slots[i]);
        free(slots);
    });
}

TEST_F(FsMounts, AMountPointListedTwiceCountsOnceWithTheLaterMount)
{
    WithPrivateMounts([&] {
        MountTmpfs("kest-lower", dir / "twice", 0, "size=1m");
        MountTmpfs("kest-upper", dir / "twice", 0, "size=2m");
        kest::ListHolder request(ZEMRAListAlloc(0));
        ASSERT_GE(ZEMRAListAppend(request.addr(), (dir / "twice").c_str()), 0);
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(request.get(), &slots), 1);
        ASSERT_NE(slots, nullptr);
        ASSERT_NE(slots[0], nullptr);
        EXPECT_STREQ(slots[0]->szDevice, "kest-upper");
        EXPECT_EQ(slots[0]->ullTotalSize, 2u * 1024u * 1024u);
        KESTFSInfoFree(slots[0]);
        free(slots);
    });
}

TEST_F(FsMounts, InfoGetForOneMountPoint)
{
    WithPrivateMounts([&] {
        MountTmpfs("kest-one", dir / "one");
        FS_INFO *info = nullptr;
        EXPECT_EQ(KESTFSInfoGet((dir / "one").c_str(), &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->szDevice, "kest-one");
        KESTFSInfoFree(info);

        info = reinterpret_cast<FS_INFO *>(&info);
        EXPECT_EQ(KESTFSInfoGet((dir / "not-mounted").c_str(), &info), 0);
        EXPECT_EQ(info, nullptr);
    });
}

TEST_F(FsMounts, AMountHiddenUnderALaterOneIsLeftOutAndLogged)
{
    // A mount stacked over a directory hides the mounts below it: the table still lists them, but their
    // mount points no longer lead anywhere.
    WithPrivateMounts([&] {
        mkdir((dir / "top").c_str(), 0755);
        MountTmpfs("kest-hidden", dir / "top/hidden");
        MountTmpfs("kest-top", dir / "top");
        kest::ListHolder request(ZEMRAListAlloc(0));
        for (const std::string &p : {dir / "top/hidden", dir / "top"})
            ASSERT_GE(ZEMRAListAppend(request.addr(), p.c_str()), 0);
        LogCapture log;
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(request.get(), &slots), 1);
        ASSERT_NE(slots, nullptr);
        EXPECT_EQ(slots[0], nullptr);
        ASSERT_NE(slots[1], nullptr);
        EXPECT_STREQ(slots[1]->szDevice, "kest-top");
        EXPECT_TRUE(log.Contains("Failed to statfs " + (dir / "top/hidden"), LOG_ERR)) << log.Dump();
        for (int i = 0; i < request->count; ++i) KESTFSInfoFree(slots[i]);
        free(slots);
    });
}

TEST_F(FsMounts, AnUnreadableMountTableFailsEveryQuery)
{
    WithPrivateMounts([&] {
        ASSERT_EQ(mount("kest-noproc", "/proc", "tmpfs", 0, "size=64k"), 0);
        LogCapture log;
        ZEMRAErrSet(0, nullptr, 0);

        kest::ListHolder request(ZEMRAListAlloc(0));
        ASSERT_GE(ZEMRAListAppend(request.addr(), "/"), 0);
        FS_INFO **slots = reinterpret_cast<FS_INFO **>(&log);
        EXPECT_EQ(FSInfoGetAll(request.get(), &slots), -1);
        EXPECT_EQ(slots, nullptr);
        EXPECT_TRUE(log.Contains("fs_info_get.cpp:", LOG_ERR) &&
                    log.Contains(" Failed to open /proc/mounts, errno=No such file or directory", LOG_ERR))
            << log.Dump();

        // The one-mount query leaves its out-pointer as the caller set it.
        FS_INFO *info = reinterpret_cast<FS_INFO *>(&log);
        EXPECT_EQ(KESTFSInfoGet("/", &info), -1);
        EXPECT_EQ(info, reinterpret_cast<FS_INFO *>(&log));
        EXPECT_TRUE(log.Contains(" FSInfoGetAll(): rgpFSInfo is NULL", LOG_ERR)) << log.Dump();

        kest::ListHolder list(ZEMRAListAlloc(0));
        ASSERT_GE(ZEMRAListAppend(list.addr(), "earlier"), 0);
        EXPECT_EQ(KESTFSPathEnum(nullptr, list.addr()), -1);
        EXPECT_EQ(ListItems(list.get()), std::vector<std::string>{"earlier"});
        EXPECT_TRUE(log.Contains("fs_path_enum.cpp:", LOG_DEBUG) &&
                    log.Contains(" Failed to open /proc/mounts, errno=No such file or directory", LOG_DEBUG))
            << log.Dump();
        EXPECT_EQ(ZEMRAErrGet(), 0) << "an unreadable mount table is only logged";
    });
}

TEST(FsInfo, BadArgumentsAreLogged)
{
    LogCapture log;
    ZEMRAErrSet(0, nullptr, 0);
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(&log);
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_TRUE(log.Contains("null input found in FSInfoGetAll()", LOG_ERR)) << log.Dump();
    kest::ListHolder request(ZEMRAListAlloc(0));
    EXPECT_EQ(FSInfoGetAll(request.get(), nullptr), -1);

    FS_INFO *info = nullptr;
    EXPECT_EQ(KESTFSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(KESTFSInfoGet("/", nullptr), -1);
    EXPECT_TRUE(log.Contains("fs_info_get.cpp:", LOG_ERR) && log.Contains(" bad parameter", LOG_ERR)) << log.Dump();
    KESTFSInfoFree(nullptr);
    EXPECT_EQ(ZEMRAErrGet(), 0) << "bad arguments are only logged";
}

TEST_F(FsMounts, PathEnumSelectsByPrefixAndAccess)
{
    WithPrivateMounts([&] {
        const std::string prefix = dir / "volume";
        MountTmpfs("v1", prefix + "1");
        MountTmpfs("v2", prefix + "2", MS_RDONLY);
        MountTmpfs("usb", prefix + "USB1");
        MountTmpfs("vs", prefix + "s");
        MountTmpfs("other", dir / "other");

        const struct {
            int flags;
            std::vector<std::string> paths;
            // clang-format off
        } cases[] = {
            {0x1, {prefix + "1", prefix + "USB1", prefix + "s"}},
            {0x2, {prefix + "2"}},
            {0x3, {prefix + "1", prefix + "2", prefix + "USB1", prefix + "s"}},
            {0x0, {prefix + "1", prefix + "2", prefix + "USB1", prefix + "s"}},
        };
        // clang-format on
        for (const auto &c : cases) {
            const FS_PATH_FILTER filter = {prefix.c_str(), c.flags};
            kest::ListHolder list(ZEMRAListAlloc(0));
            ASSERT_GE(ZEMRAListAppend(list.addr(), "earlier"), 0);
            ASSERT_EQ(KESTFSPathEnum(&filter, list.addr()), 0);
            std::vector<std::string> expected{"earlier"};
            expected.insert(expected.end(), c.paths.begin(), c.paths.end());
            // Mount-table order is the order of mounting here.
            EXPECT_EQ(ListItems(list.get()), expected) << "flags " << c.flags;
        }

        // Without a filter, or without a prefix, every mount is listed.
        kest::ListHolder all(ZEMRAListAlloc(0));
        ASSERT_EQ(KESTFSPathEnum(nullptr, all.addr()), 0);
        const std::vector<std::string> every = ListItems(all.get());
        EXPECT_NE(std::find(every.begin(), every.end(), dir / "other"), every.end());
        EXPECT_NE(std::find(every.begin(), every.end(), "/proc"), every.end());
        const FS_PATH_FILTER anyRo = {nullptr, 0x2};
        kest::ListHolder ro(ZEMRAListAlloc(0));
        ASSERT_EQ(KESTFSPathEnum(&anyRo, ro.addr()), 0);
        const std::vector<std::string> readOnly = ListItems(ro.get());
        EXPECT_NE(std::find(readOnly.begin(), readOnly.end(), prefix + "2"), readOnly.end());
        EXPECT_EQ(std::find(readOnly.begin(), readOnly.end(), prefix + "1"), readOnly.end());
    });
}

// Five mounts whose mount points take 100 characters each; the caller's sorted list has room for two
// of them and its next block does not fit under the limit. The mount points sort in front of the
// caller's own items.
int PathEnumPartWayOutOfMemory()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("private mount namespace");
        return 10;
    }
    TempDir dir;
    // Unmounted before the directory goes, or its mount points would stay behind.
    struct Mounts {
        std::vector<std::string> targets;
        ~Mounts()
        {
            for (const std::string &t : targets) umount2(t.c_str(), MNT_DETACH);
        }
    } mounts;
    const std::string prefix = dir / "m";
    for (char c = 'a'; c < 'f'; ++c) {
        const std::string target = prefix + std::string(100 - prefix.size(), c);
        if (mkdir(target.c_str(), 0755) != 0 || mount("kest", target.c_str(), "tmpfs", 0, "size=64k") != 0) {
            perror(target.c_str());
            return 10;
        }
        mounts.targets.push_back(target);
    }
    kest::ListHolder list(ZEMRAListAlloc(0));
    if (!list) return 10;
    list->sort_mode = STR_LIST_SORTED;
    if (!kest::test::FillListLeaving(list.addr(), 4 << 20, 2 * kest::test::ListBytesFor(100) + 50, '~')) {
        fprintf(stderr, "cannot fill the list\n");
        return 10;
    }
    const std::vector<std::string> before = kest::test::ListItems(list.get());
    const FS_PATH_FILTER filter = {prefix.c_str(), 0};
    int result;
    {
        const kest::test::AddressSpaceLimit limit(1 << 20);
        if (!limit.active()) return 11;
        result = KESTFSPathEnum(&filter, list.addr());
    }
    if (result != -1) {
        fprintf(stderr, "the enumeration returned %d\n", result);
        return 12;
    }
    if (kest::test::ListItems(list.get()) != before) {
        fprintf(stderr, "the list changed: %d items, %zu before\n", list->count, before.size());
        return 14;
    }
    return 0;
}

TEST(FsPathEnum, RunningOutOfMemoryFailsAndLeavesTheListAsItWas)
{
    if (kest::test::Sanitized())
        GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space limit";
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    kest::test::InFreshProcess(PathEnumPartWayOutOfMemory);
}

TEST(FsPathEnum, BadArgumentsAreLoggedAtDebugLevel)
{
    LogCapture log;
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(KESTFSPathEnum(nullptr, nullptr), -1);
    STR_LIST *none = nullptr;
    EXPECT_EQ(KESTFSPathEnum(nullptr, &none), -1);
    EXPECT_TRUE(log.Contains("fs_path_enum.cpp:", LOG_DEBUG) && log.Contains(" bad parameter", LOG_DEBUG))
        << log.Dump();
    EXPECT_EQ(ZEMRAErrGet(), 0) << "bad arguments are only logged";
}

}  // namespace
