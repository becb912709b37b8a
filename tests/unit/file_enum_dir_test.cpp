#include "kest/err.h"
#include "kest/file.h"
#include "kest/list.h"
#include "memory_limit.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kest::test::ListItems;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

std::vector<std::string> ItemsFrom(const STR_LIST *list, int from)
{
    std::vector<std::string> items;
    for (int i = from; i < list->count; ++i) items.emplace_back(list->items[i]);
    return items;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// a regular file, d a directory, l a link to a, dl a link to d, x a dangling link, p a FIFO.
void MakeMixedDir(const TempDir &dir)
{
    WriteFile(dir / "a", "1");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a", (dir / "l").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir / "dl").c_str()), 0);
    ASSERT_EQ(symlink("gone", (dir / "x").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
}

TEST(FileEnumDir, TakesEntriesByKindFollowingLinks)
{
    TempDir dir;
    MakeMixedDir(dir);
    const struct {
        int flags;
        std::vector<std::string> names;
        // clang-format off
    } cases[] = {
        {0x80, {"a", "l"}},
        {0x40, {"d", "dl"}},
        {0xC0, {"a", "d", "dl", "l"}},
        {0, {"a", "d", "dl", "l"}},
        {0x100, {"a", "d", "dl", "l"}},   // other bits leave the kind choice open
    };
    // clang-format on
    for (const auto &c : cases) {
        kest::ListHolder list(ZEMRAListAlloc(0));
        ASSERT_TRUE(list);
        EXPECT_EQ(ZEMRAFileEnumDir(dir.path().c_str(), nullptr, list.addr(), c.flags),
                  static_cast<int>(c.names.size()));
        EXPECT_EQ(Sorted(ListItems(list.get())), c.names) << "flags 0x" << std::hex << c.flags;
    }
}

TEST(FileEnumDir, AppendsBehindWhatTheListHolds)
{
    TempDir dir;
    for (const char *name : {"n1", "n2", "n3"}) WriteFile(dir / name, "");
    kest::ListHolder list(ZEMRAListAlloc(0));
    ASSERT_GE(ZEMRAListAppend(list.addr(), "first"), 0);
    ASSERT_GE(ZEMRAListAppend(list.addr(), "second"), 0);
    EXPECT_EQ(ZEMRAFileEnumDir(dir.path().c_str(), nullptr, list.addr(), 0), 5);
    EXPECT_EQ(ListItems(list.get()).at(0), "first");
    EXPECT_EQ(ListItems(list.get()).at(1), "second");
    EXPECT_EQ(Sorted(ItemsFrom(list.get(), 2)), (std::vector<std::string>{"n1", "n2", "n3"}));
}

TEST(FileEnumDir, FiltersNamesByPattern)
{
    TempDir dir;
    for (const char *name : {"a.cfg", "b.cfg", "c.cfg.bak", "abc", "ABd", "xab", "#a.cfg", ";b.cfg"})
        WriteFile(dir / name, "");
    ASSERT_EQ(mkdir((dir / "dir.cfg").c_str(), 0755), 0);
    const struct {
        const char *pattern;
        int flags;
        std::vector<std::string> names;
        // clang-format off
    } cases[] = {
        {".cfg", 0x80 | 0x04, {"a.cfg", "b.cfg"}},
        {".cfg", 0x04, {"a.cfg", "b.cfg", "dir.cfg"}},
        {"ab", 0x80 | 0x02, {"abc"}},
        {"AB", 0x80 | 0x402, {"ABd", "abc"}},
        {"ab", 0x80, {"abc", "xab"}},
        // Names starting like a comment are taken only without a pattern.
        {"", 0x80, {"a.cfg", "abc", "ABd", "b.cfg", "c.cfg.bak", "xab"}},
        {nullptr, 0x80, {"#a.cfg", ";b.cfg", "a.cfg", "abc", "ABd", "b.cfg", "c.cfg.bak", "xab"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        kest::ListHolder list(ZEMRAListAlloc(0));
        ASSERT_EQ(ZEMRAFileEnumDir(dir.path().c_str(), c.pattern, list.addr(), c.flags),
                  static_cast<int>(c.names.size()));
        EXPECT_EQ(Sorted(ListItems(list.get())), Sorted(c.names)) << (c.pattern ? c.pattern : "(null)");
    }
}

TEST(FileEnumDir, JudgesEachEntryByItsOwnStatusNearThePathLimit)
{
    // An entry whose full path is longer than a path buffer may hold must not be judged by a cut path
    // that names a neighbour: here "abcdef" is a regular file and the cut path "<dir>/abcd" a directory.
    TempDir dir;
    std::string deep = dir.path();
    std::vector<int> fds{open(deep.c_str(), O_RDONLY | O_DIRECTORY)};  // fds[i] holds names[i]
    std::vector<std::string> names;
    ASSERT_GE(fds.back(), 0);
    while (deep.size() < 4090 - 1) {
        const std::string name(std::min<size_t>(200, 4090 - 1 - deep.size()), 'd');
        ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
        names.push_back(name);
        fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
        deep += "/" + name;
    }
    ASSERT_EQ(deep.size(), 4090u);
    ASSERT_EQ(mkdirat(fds.back(), "abcd", 0755), 0);
    const int file = openat(fds.back(), "abcdef", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);

    kest::ListHolder list(ZEMRAListAlloc(0));
    EXPECT_EQ(ZEMRAFileEnumDir(deep.c_str(), nullptr, list.addr(), 0x80), 1);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"abcdef"}));

    // Paths this deep are beyond the temporary directory's own clean-up: undo it level by level.
    unlinkat(fds.back(), "abcdef", 0);
    unlinkat(fds.back(), "abcd", AT_REMOVEDIR);
    close(fds.back());
    fds.pop_back();
    while (!fds.empty()) {
        unlinkat(fds.back(), names.back().c_str(), AT_REMOVEDIR);
        names.pop_back();
        close(fds.back());
        fds.pop_back();
    }
}

TEST(FileEnumDir, Failures)
{
    TempDir dir;
    kest::ListHolder list(ZEMRAListAlloc(0));
    const struct {
        const char *dir;
        STR_LIST **list;
        int flags;
        int code;
        // clang-format off
    } cases[] = {
        {nullptr, list.addr(), 0, ZEMRA_ERR_BAD_PARAMETER},
        {dir.path().c_str(), nullptr, 0, ZEMRA_ERR_BAD_PARAMETER},
        {dir.path().c_str(), list.addr(), -1, ZEMRA_ERR_BAD_PARAMETER},
        {"/nonexistent/dir", list.addr(), 0, ZEMRA_ERR_OPEN},
    };
    // clang-format on
    for (const auto &c : cases) {
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(ZEMRAFileEnumDir(c.dir, nullptr, c.list, c.flags), -1);
        EXPECT_EQ(ZEMRAErrGet(), c.code);
    }
}

// Five names of 100 characters; the caller's list has room for two of them, and its next block does not
// fit under the limit. In a sorted list the names go in front of the caller's own items.
int ListPartWayOutOfMemory(int sortMode)
{
    TempDir dir;
    for (char c = 'a'; c < 'f'; ++c) WriteFile(dir / std::string(100, c), "");
    kest::ListHolder list(ZEMRAListAlloc(0));
    if (!list) return 10;
    list->sort_mode = sortMode;
    if (!kest::test::FillListLeaving(list.addr(), 4 << 20, 2 * kest::test::ListBytesFor(100) + 50, 'z')) {
        fprintf(stderr, "cannot fill the list\n");
        return 10;
    }
    const std::vector<std::string> before = kest::test::ListItems(list.get());
    int result;
    int code;
    {
        const kest::test::AddressSpaceLimit limit(1 << 20);
        if (!limit.active()) return 11;
        ZEMRAErrSet(0, nullptr, 0);
        result = ZEMRAFileEnumDir(dir.path().c_str(), nullptr, list.addr(), 0x80);
        code = ZEMRAErrGet();
    }
    if (result != -1) {
        fprintf(stderr, "the listing returned %d\n", result);
        return 12;
    }
    if (code != ZEMRA_ERR_OUT_OF_MEMORY) {
        fprintf(stderr, "code 0x%04X\n", code);
        return 13;
    }
    if (kest::test::ListItems(list.get()) != before) {
        fprintf(stderr, "the list changed: %d items, %zu before\n", list->count, before.size());
        return 14;
    }
    return 0;
}

TEST(FileEnumDir, RunningOutOfMemoryFailsAndLeavesTheListAsItWas)
{
    if (kest::test::Sanitized())
        GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space limit";
    for (const int sortMode : {STR_LIST_UNSORTED, STR_LIST_SORTED}) {
        SCOPED_TRACE("sort mode " + std::to_string(sortMode));
        kest::test::InFreshProcess([sortMode] { return ListPartWayOutOfMemory(sortMode); });
    }
}

}  // namespace
