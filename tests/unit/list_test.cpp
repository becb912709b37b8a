#include "kest/err.h"
#include "kest/list.h"
#include "memory_limit.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using kest::ListHolder;
using kest::test::ListItems;

namespace {

constexpr int kHeader = static_cast<int>(offsetof(STR_LIST, items));
constexpr int kSlot = static_cast<int>(sizeof(char *));

char *BlockEnd(const STR_LIST *list)
{
    return const_cast<char *>(reinterpret_cast<const char *>(list)) + list->block_size;
}

// The header agrees with the block: sizes, the free gap, the shared empty string, and every item
// pointing into the string area or at the empty string.
void ExpectConsistent(const STR_LIST *list)
{
    ASSERT_GE(list->block_size, 512);
    const char *itemsEnd = reinterpret_cast<const char *>(&list->items[list->count]);
    EXPECT_EQ(list->free_bytes, list->top - itemsEnd);
    EXPECT_EQ(list->empty, BlockEnd(list) - 1);
    EXPECT_EQ(*list->empty, '\0');
    EXPECT_LE(list->top, BlockEnd(list));
    for (int i = 0; i < list->count; i++) {
        const char *item = list->items[i];
        EXPECT_TRUE(item == list->empty || (item >= list->top && item < BlockEnd(list))) << "item " << i;
    }
}

// Clears the record so that a test sees the code its own call records.
void ClearErr() { ZEMRAErrSet(0, nullptr, 0); }

std::string Word(int i)
{
    // Lengths vary from 1 to 40 bytes so that growths fall at different items.
    std::string w = "w" + std::to_string((i * 7919) % 1000);
    w.append(static_cast<size_t>(i % 37), 'a' + static_cast<char>(i % 26));
    return w;
}

TEST(ListAlloc, SmallSizesBecomeTheMinimumBlock)
{
    struct Case {
        int asked;
        int block;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {511, 512}, {512, 512}, {1024, 1024}, {777, 777}};
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(c.asked));
        ASSERT_TRUE(list) << c.asked;
        EXPECT_EQ(list->block_size, c.block) << c.asked;
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->sort_mode, STR_LIST_UNSORTED);
        EXPECT_EQ(list->free_bytes, c.block - kHeader);
        EXPECT_EQ(list->top, BlockEnd(list.get()));
        ExpectConsistent(list.get());
    }
}

TEST(ListAlloc, FreshListHasNoItemsAndJoinsToNothing)
{
    ListHolder list(ZEMRAListAlloc(0));
    ClearErr();
    EXPECT_EQ(ZEMRAListGet(list.get(), 0), nullptr);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_STREQ(ZEMRAErrFileGet(), "list_get.cpp");

    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(ZEMRAListDump2Str(list.get(), ",", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::count(buf, buf + sizeof(buf), '\0'), static_cast<long>(sizeof(buf)));

    // Releasing nothing is harmless.
    ZEMRAListFree(nullptr);
    ZEMRAListReset(nullptr);
}

TEST(ListInsert, OneLongStringDoublesTheBlockAsOftenAsNeeded)
{
    ListHolder list(ZEMRAListAlloc(512));
    ASSERT_EQ(ZEMRAListAppend(list.addr(), "first"), 0);
    ASSERT_EQ(ZEMRAListAppend(list.addr(), "second"), 1);
    const STR_LIST *before = list.get();

    // 512 -> 1024 -> 2048 within this one insertion.
    const std::string big(1500, 'b');
    ASSERT_EQ(ZEMRAListAppend(list.addr(), big.c_str()), 2);
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(list->block_size, 2048);
    EXPECT_EQ(list->top, list->items[2]);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"first", "second", big}));
    ExpectConsistent(list.get());
    // The growth packed the strings from the new block's end in item order.
    EXPECT_EQ(list->items[0] + std::strlen("first"), list->empty);
    EXPECT_EQ(list->items[1] + std::strlen("second") + 1, list->items[0]);
}

TEST(ListInsert, ManyAppendsGrowThroughSuccessiveDoublings)
{
    ListHolder list(ZEMRAListAlloc(0));
    std::vector<std::string> expected;
    std::vector<int> sizesSeen{list->block_size};
    for (int i = 0; i < 400; i++) {
        expected.push_back(Word(i));
        const STR_LIST *before = list.get();
        ASSERT_EQ(ZEMRAListAppend(list.addr(), expected.back().c_str()), i);
        if (list->block_size != sizesSeen.back()) {
            EXPECT_NE(list.get(), before) << "grew in place at item " << i;
            sizesSeen.push_back(list->block_size);
        }
        ExpectConsistent(list.get());
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(ListItems(list.get()), expected);
    ASSERT_GE(sizesSeen.size(), 4u);
    for (size_t i = 0; i < sizesSeen.size(); i++) EXPECT_EQ(sizesSeen[i], 512 << i);
}

TEST(ListInsert, GrowthDropsTheBytesOfRemovedStrings)
{
    ListHolder list(ZEMRAListAlloc(512));
    const std::string filler(100, 'f');
    for (int i = 0; i < 4; i++) ASSERT_EQ(ZEMRAListAppend(list.addr(), filler.c_str()), i);
    ASSERT_NE(ZEMRAListRemove(list.get(), 1), nullptr);
    ASSERT_NE(ZEMRAListRemove(list.get(), 1), nullptr);
    ASSERT_EQ(ZEMRAListInsert(list.addr(), 4, "x"), 4);  // two gap items at 2 and 3

    const std::string big(300, 'g');
    ASSERT_EQ(ZEMRAListAppend(list.addr(), big.c_str()), 5);
    EXPECT_EQ(list->block_size, 1024);
    const int live = 2 * 101 + 2 + 301;
    EXPECT_EQ(list->free_bytes, 1024 - kHeader - 6 * kSlot - live);
    EXPECT_EQ(list->items[2], list->empty);
    EXPECT_EQ(list->items[3], list->empty);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{filler, filler, "", "", "x", big}));
    ExpectConsistent(list.get());
}

TEST(ListInsert, BeyondTheEndFillsTheGapWithTheSharedEmptyString)
{
    ListHolder list(ZEMRAListAlloc(0));
    ASSERT_EQ(ZEMRAListInsert(list.addr(), 3, "x"), 3);
    ASSERT_EQ(list->count, 4);
    for (int i = 0; i < 3; i++) EXPECT_EQ(list->items[i], list->empty) << i;
    EXPECT_STREQ(list->items[3], "x");
    EXPECT_EQ(ZEMRAListFind(list.get(), ""), -1);
    EXPECT_EQ(ZEMRAListFind(list.get(), "x"), 3);

    char buf[16];
    EXPECT_EQ(ZEMRAListDump2Str(list.get(), ",", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, ",,,x");

    // A gap whose slots alone fill the first block grows it once; the gap items follow the block.
    const int gap = 512 / kSlot;
    ASSERT_EQ(ZEMRAListInsert(list.addr(), gap, "y"), gap);
    EXPECT_EQ(list->count, gap + 1);
    EXPECT_EQ(list->block_size, 1024);
    for (int i = 0; i < gap; i++) {
        if (i != 3) {
            EXPECT_EQ(list->items[i], list->empty) << i;
        }
    }
    EXPECT_STREQ(list->items[3], "x");
    EXPECT_STREQ(list->items[gap], "y");
    ExpectConsistent(list.get());
}

TEST(ListInsert, IntoTheMiddleShiftsLaterItemsUp)
{
    struct Case {
        int index;
        std::vector<std::string> after;
        // clang-format off
    } cases[] = {
        {0, {"new", "a", "b", "c"}},
        {1, {"a", "new", "b", "c"}},
        {2, {"a", "b", "new", "c"}},
        {3, {"a", "b", "c", "new"}},
        {5, {"a", "b", "c", "", "", "new"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(0));
        for (const char *s : {"a", "b", "c"}) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
        EXPECT_EQ(ZEMRAListInsert(list.addr(), c.index, "new"), c.index);
        EXPECT_EQ(ListItems(list.get()), c.after) << "index " << c.index;
        ExpectConsistent(list.get());
    }
}

TEST(ListInsert, PrependAndAppendInAnUnsortedList)
{
    ListHolder list(ZEMRAListAlloc(0));
    EXPECT_EQ(ZEMRAListPrepend(list.addr(), "b"), 0);
    EXPECT_EQ(ZEMRAListPrepend(list.addr(), "a"), 0);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "c"), 2);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ListInsert, BadArgumentsChangeNothing)
{
    ListHolder list(ZEMRAListAlloc(0));
    ASSERT_EQ(ZEMRAListAppend(list.addr(), "kept"), 0);
    STR_LIST *none = nullptr;
    const STR_LIST *before = list.get();
    const int freeBefore = list->free_bytes;

    struct Case {
        const char *what;
        int result;
        // clang-format off
    } cases[] = {
        {"insert with a null address", ZEMRAListInsert(nullptr, 0, "x")},
        {"insert into a null list", ZEMRAListInsert(&none, 0, "x")},
        {"insert a null string", ZEMRAListInsert(list.addr(), 0, nullptr)},
        {"insert at a negative index", ZEMRAListInsert(list.addr(), -1, "x")},
        {"append with a null address", ZEMRAListAppend(nullptr, "x")},
        {"append to a null list", ZEMRAListAppend(&none, "x")},
        {"append a null string", ZEMRAListAppend(list.addr(), nullptr)},
        {"prepend with a null address", ZEMRAListPrepend(nullptr, "x")},
        {"prepend to a null list", ZEMRAListPrepend(&none, "x")},
        {"prepend a null string", ZEMRAListPrepend(list.addr(), nullptr)},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(c.result, -1) << c.what;
    ClearErr();
    EXPECT_EQ(ZEMRAListInsert(list.addr(), -7, "x"), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_STREQ(ZEMRAErrFileGet(), "list_insert.cpp");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(list->free_bytes, freeBefore);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"kept"}));
}

// A string read from the list itself is appended while the append moves the list to a new block.
TEST(ListInsert, StringFromTheListItselfSurvivesTheBlockMoving)
{
    struct Case {
        const char *what;
        int left;  // bytes the filler item leaves for the third string; fewer than it needs grow the block
        int index;
        int offset;  // into the chosen item
        // clang-format off
    } cases[] = {
        {"no growth", 400, 0, 0},
        {"growth, whole item", 5, 0, 0},
        {"growth, tail of an item", 5, 1, 3},
        {"growth, the long item", 150, 1, 0},
    };
    // clang-format on
    const std::string head = "head-item";
    // The string bytes that the first block holds once three slots are taken: the head's, the
    // filler's and the third string's.
    const int room = 512 - kHeader - 3 * kSlot - static_cast<int>(head.size() + 1);
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(512));
        const std::string filler(static_cast<size_t>(room - c.left - 1), 'z');
        ASSERT_EQ(ZEMRAListAppend(list.addr(), head.c_str()), 0);
        ASSERT_EQ(ZEMRAListAppend(list.addr(), filler.c_str()), 1);
        const std::string source = std::string(ZEMRAListGet(list.get(), c.index)).substr(static_cast<size_t>(c.offset));
        const int sizeBefore = list->block_size;

        ASSERT_EQ(ZEMRAListAppend(list.addr(), ZEMRAListGet(list.get(), c.index) + c.offset), 2) << c.what;
        EXPECT_EQ(list->block_size > sizeBefore, std::string(c.what) != "no growth") << c.what;
        EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{head, filler, source})) << c.what;
        ExpectConsistent(list.get());
    }
}

TEST(ListInsert, SizesBeyondThirtyTwoBitsAreRefusedBeforeAnythingChanges)
{
    struct Case {
        int index;
        int code;
        // clang-format off
    } cases[] = {
        {INT_MAX, ZEMRA_ERR_BAD_PARAMETER},          // the gap's slots alone exceed the range
        {INT_MAX / kSlot, ZEMRA_ERR_BAD_PARAMETER},  // the slots and the string exceed it
        {INT_MAX / kSlot / 2, ZEMRA_ERR_OUT_OF_MEMORY},  // fits, but the doubled block would not
    };
    // clang-format on
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(512));
        ASSERT_EQ(ZEMRAListAppend(list.addr(), "kept"), 0);
        const STR_LIST *before = list.get();
        const int freeBefore = list->free_bytes;
        ClearErr();
        EXPECT_EQ(ZEMRAListInsert(list.addr(), c.index, "x"), -1) << c.index;
        EXPECT_EQ(ZEMRAErrGet(), c.code) << c.index;
        EXPECT_EQ(list.get(), before) << c.index;
        EXPECT_EQ(list->block_size, 512);
        EXPECT_EQ(list->free_bytes, freeBefore);
        EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"kept"}));
        ExpectConsistent(list.get());
    }
}

TEST(ListExpand, DoublesTheBlockAndKeepsTheItems)
{
    ListHolder list(ZEMRAListAlloc(600));
    for (const char *s : {"one", "two", "three"}) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
    ASSERT_EQ(ZEMRAListInsert(list.addr(), 4, "five"), 4);
    list->sort_mode = STR_LIST_SORTED;  // carried over as it is

    STR_LIST *grown = ZEMRAListExpand(list.release());
    ASSERT_NE(grown, nullptr);
    ListHolder owner(grown);
    EXPECT_EQ(grown->block_size, 1200);
    EXPECT_EQ(grown->sort_mode, STR_LIST_SORTED);
    EXPECT_EQ(ListItems(grown), (std::vector<std::string>{"one", "two", "three", "", "five"}));
    EXPECT_EQ(grown->items[3], grown->empty);
    EXPECT_EQ(grown->free_bytes, 1200 - kHeader - 5 * kSlot - (4 + 4 + 6 + 5));
    ExpectConsistent(grown);
}

TEST(ListExpand, RefusesABlockThatCannotDoubleInThirtyTwoBits)
{
    ListHolder list(ZEMRAListAlloc(512));
    // Only the header is read before the refusal, so a large size field is enough to show it.
    list->block_size = INT_MAX / 2 + 1;
    ClearErr();
    EXPECT_EQ(ZEMRAListExpand(list.get()), nullptr);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_OUT_OF_MEMORY);
    list->block_size = 512;
}

TEST(ListRemove, ShiftsLaterItemsDownAndReturnsTheRemovedString)
{
    struct Case {
        const char *what;
        char *(*remove)(STR_LIST *);
        const char *removed;
        std::vector<std::string> after;
        // clang-format off
    } cases[] = {
        {"index 1", [](STR_LIST *l) { return ZEMRAListRemove(l, 1); }, "b", {"a", "c", "d"}},
        {"index 0", [](STR_LIST *l) { return ZEMRAListRemove(l, 0); }, "a", {"b", "c", "d"}},
        {"last index", [](STR_LIST *l) { return ZEMRAListRemove(l, 3); }, "d", {"a", "b", "c"}},
        {"first", ZEMRAListRemoveFirst, "a", {"b", "c", "d"}},
        {"last", ZEMRAListRemoveLast, "d", {"a", "b", "c"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(0));
        for (const char *s : {"a", "b", "c", "d"}) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
        const int freeBefore = list->free_bytes;
        const char *removed = c.remove(list.get());
        ASSERT_NE(removed, nullptr) << c.what;
        EXPECT_STREQ(removed, c.removed) << c.what;
        EXPECT_EQ(ListItems(list.get()), c.after) << c.what;
        EXPECT_EQ(list->free_bytes, freeBefore + kSlot) << c.what;
        ExpectConsistent(list.get());
        // The removed bytes stay in place while the block does not move.
        ASSERT_GE(ZEMRAListAppend(list.addr(), "e"), 0);
        EXPECT_STREQ(removed, c.removed) << c.what;
    }
}

TEST(ListRemove, RefusesWhatIsNotThere)
{
    ListHolder empty(ZEMRAListAlloc(0));
    ListHolder two(ZEMRAListAlloc(0));
    ASSERT_EQ(ZEMRAListAppend(two.addr(), "a"), 0);
    ASSERT_EQ(ZEMRAListAppend(two.addr(), "b"), 1);
    struct Case {
        const char *what;
        char *(*remove)(STR_LIST *);
        STR_LIST *list;
        // clang-format off
    } cases[] = {
        {"index 0 of an empty list", [](STR_LIST *l) { return ZEMRAListRemove(l, 0); }, empty.get()},
        {"first of an empty list", ZEMRAListRemoveFirst, empty.get()},
        {"last of an empty list", ZEMRAListRemoveLast, empty.get()},
        {"index equal to count", [](STR_LIST *l) { return ZEMRAListRemove(l, 2); }, two.get()},
        {"negative index", [](STR_LIST *l) { return ZEMRAListRemove(l, -1); }, two.get()},
        {"null list", [](STR_LIST *l) { return ZEMRAListRemove(l, 0); }, nullptr},
        {"first of a null list", ZEMRAListRemoveFirst, nullptr},
        {"last of a null list", ZEMRAListRemoveLast, nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        ClearErr();
        EXPECT_EQ(c.remove(c.list), nullptr) << c.what;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER) << c.what;
    }
    EXPECT_EQ(ListItems(two.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(empty->count, 0);
}

TEST(ListGet, GivesTheItemOrRefusesTheIndex)
{
    ListHolder list(ZEMRAListAlloc(0));
    ASSERT_EQ(ZEMRAListAppend(list.addr(), "a"), 0);
    ASSERT_EQ(ZEMRAListAppend(list.addr(), "b"), 1);
    EXPECT_STREQ(ZEMRAListGet(list.get(), 0), "a");
    EXPECT_STREQ(ZEMRAListGet(list.get(), 1), "b");
    for (int index : {-1, 2, INT_MAX}) {
        ClearErr();
        EXPECT_EQ(ZEMRAListGet(list.get(), index), nullptr) << index;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER) << index;
    }
    ClearErr();
    EXPECT_EQ(ZEMRAListGet(nullptr, 0), nullptr);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

TEST(ListReset, EmptiesTheListAndReusesTheBlockFromItsEnd)
{
    ListHolder list(ZEMRAListAlloc(0));
    for (int i = 0; i < 100; i++) ASSERT_EQ(ZEMRAListAppend(list.addr(), Word(i).c_str()), i);
    list->sort_mode = STR_LIST_SORTED;
    const STR_LIST *before = list.get();
    const int size = list->block_size;
    ASSERT_GT(size, 512);

    ZEMRAListReset(list.get());
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->block_size, size);
    EXPECT_EQ(list->sort_mode, STR_LIST_SORTED);
    EXPECT_EQ(list->free_bytes, size - kHeader);
    ExpectConsistent(list.get());

    ASSERT_EQ(ZEMRAListAppend(list.addr(), "again"), 0);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(list->items[0] + std::strlen("again"), list->empty);
    EXPECT_EQ(list->free_bytes, size - kHeader - kSlot - 6);
}

TEST(ListFind, UnsortedScanGivesTheFirstEqualItem)
{
    ListHolder list(ZEMRAListAlloc(0));
    for (const char *s : {"x", "y", "", "y"}) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
    struct Case {
        const char *s;
        int index;
    } cases[] = {{"x", 0}, {"y", 1}, {"", 2}, {"z", -1}, {"Y", -1}, {"yy", -1}};
    for (const Case &c : cases) {
        ClearErr();
        EXPECT_EQ(ZEMRAListFind(list.get(), c.s), c.index) << c.s;
        EXPECT_EQ(ZEMRAErrGet(), 0) << "an absent string records nothing: " << c.s;
    }
    ClearErr();
    EXPECT_EQ(ZEMRAListFind(list.get(), nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    ClearErr();
    EXPECT_EQ(ZEMRAListFind(nullptr, "x"), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

TEST(ListSorted, InsertsAtTheSortedPositionBeforeAnEqualItem)
{
    ListHolder list(ZEMRAListAlloc(0));
    list->sort_mode = STR_LIST_SORTED;
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "b"), 0);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "a"), 0);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "c"), 2);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ZEMRAListFind(list.get(), "c"), 2);
    EXPECT_EQ(ZEMRAListFind(list.get(), "a"), 0);
    EXPECT_EQ(ZEMRAListFind(list.get(), "d"), -1);
    EXPECT_EQ(ZEMRAListFind(list.get(), "0"), -1);

    const char *firstB = ZEMRAListGet(list.get(), 1);
    EXPECT_EQ(ZEMRAListInsert(list.addr(), 0, "b"), 1);  // the caller's index does not count
    EXPECT_EQ(ZEMRAListGet(list.get(), 2), firstB);
    EXPECT_EQ(ZEMRAListPrepend(list.addr(), "d"), 4);
    EXPECT_EQ(ZEMRAListInsert(list.addr(), 99, "A"), 0);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"A", "a", "b", "b", "c", "d"}));
}

TEST(ListSorted, CaseInsensitiveListIgnoresCaseAndRefusesFind)
{
    ListHolder list(ZEMRAListAlloc(0));
    list->sort_mode = STR_LIST_SORTED_NOCASE;
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "banana"), 0);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "Cherry"), 1);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "apple"), 0);
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "BANANA"), 1);  // equal ignoring case: goes before
    EXPECT_EQ(ZEMRAListAppend(list.addr(), "Apricot"), 1);
    EXPECT_EQ(ListItems(list.get()), (std::vector<std::string>{"apple", "Apricot", "BANANA", "banana", "Cherry"}));

    ClearErr();
    EXPECT_EQ(ZEMRAListFind(list.get(), "apple"), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

// Words that sort the same by bytes and by the case-insensitive collation once upper-cased:
// letters and digits only, every one different ignoring case.
std::string MixedCaseWord(int i)
{
    std::string w = "K" + std::to_string((i * 7919) % 10007);
    w.append(static_cast<size_t>(i % 29), 'a' + static_cast<char>(i % 26));
    for (size_t j = 0; j < w.size(); j++) {
        if ((i + static_cast<int>(j)) % 3 == 0)
            w[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[j])));
    }
    return w;
}

std::string Upper(std::string s)
{
    for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

TEST(ListSorted, EverySortModeKeepsItsOrderAcrossGrowths)
{
    struct Case {
        int mode;
        bool (*before)(const std::string &, const std::string &);
        // clang-format off
    } cases[] = {
        {STR_LIST_UNSORTED, nullptr},
        {STR_LIST_SORTED, [](const std::string &a, const std::string &b) { return a < b; }},
        {STR_LIST_SORTED_NOCASE, [](const std::string &a, const std::string &b) { return Upper(a) < Upper(b); }},
    };
    // clang-format on
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(0));
        list->sort_mode = c.mode;
        std::vector<std::string> words;
        for (int i = 0; i < 300; i++) {
            words.push_back(MixedCaseWord(i));
            ASSERT_GE(ZEMRAListAppend(list.addr(), words.back().c_str()), 0) << c.mode;
        }
        if (c.before != nullptr) std::stable_sort(words.begin(), words.end(), c.before);
        EXPECT_GE(list->block_size, 4096) << c.mode;
        EXPECT_EQ(ListItems(list.get()), words) << "sort mode " << c.mode;
        ExpectConsistent(list.get());
        if (c.mode == STR_LIST_SORTED) {
            for (int i = 0; i < 300; i += 17) EXPECT_EQ(ZEMRAListFind(list.get(), words[i].c_str()), i);
        }
    }
}

TEST(ListBSearch, GivesTheIndexOrTheComplementOfTheInsertionPoint)
{
    ListHolder list(ZEMRAListAlloc(0));
    list->sort_mode = STR_LIST_SORTED;
    for (const char *s : {"b", "d", "f"}) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
    struct Case {
        const char *s;
        int result;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const Case &c : cases) EXPECT_EQ(ZEMRAListBSearch(list.get(), 2, 0, c.s, 0), c.result) << c.s;
    EXPECT_EQ(ZEMRAListBSearch(list.get(), -1, 0, "b", 0), -1);
    EXPECT_EQ(ZEMRAListBSearch(list.get(), 2, 0, "D", 1), 1);
    // Text that cannot be compared stops the search where it stands.
    EXPECT_EQ(ZEMRAListBSearch(list.get(), 2, 0, "\xff", 1), ~0);
}

TEST(ListDump2Str, JoinsWhileTheTextAndItsNulFit)
{
    struct Case {
        std::vector<const char *> items;
        const char *sep;
        int buflen;
        int result;
        const char *text;  // what the buffer holds afterwards
        // clang-format off
    } cases[] = {
        {{"ab", "cd", "e"}, ", ", 10, 9, "ab, cd, e"},  // exactly the length plus one
        {{"ab", "cd", "e"}, ", ", 9, -1, "ab, cd"},     // exactly the length: refused, partly joined
        {{"ab", "cd", "e"}, "", 6, 5, "abcde"},
        {{"ab", "cd", "e"}, "", 5, -1, "abcd"},
        {{"abc"}, "--", 3, -1, ""},
        {{"abc"}, "--", 4, 3, "abc"},
        {{"", ""}, "+", 2, 1, "+"},
        {{}, ",", 1, 0, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        ListHolder list(ZEMRAListAlloc(0));
        for (const char *s : c.items) ASSERT_GE(ZEMRAListAppend(list.addr(), s), 0);
        std::vector<char> buf(static_cast<size_t>(c.buflen) + 1, 'x');
        ClearErr();
        EXPECT_EQ(ZEMRAListDump2Str(list.get(), c.sep, buf.data(), c.buflen), c.result) << c.text;
        EXPECT_STREQ(buf.data(), c.text);
        EXPECT_EQ(ZEMRAErrGet(), c.result < 0 ? ZEMRA_ERR_JOIN_TOO_LONG : 0) << c.text;
        // The whole buffer is cleared first, and nothing past it is touched.
        EXPECT_EQ(std::count(buf.begin() + static_cast<long>(std::strlen(buf.data())), buf.end() - 1, '\0'),
                  static_cast<long>(c.buflen - std::strlen(buf.data())));
        EXPECT_EQ(buf.back(), 'x');
    }
}

TEST(ListDump2Str, BadArgumentsAreLoggedAndRefused)
{
    ListHolder list(ZEMRAListAlloc(0));
    char buf[8];
    struct Case {
        const char *what;
        STR_LIST *list;
        const char *sep;
        char *buf;
        int buflen;
        // clang-format off
    } cases[] = {
        {"null list", nullptr, ",", buf, 8},
        {"null separator", list.get(), nullptr, buf, 8},
        {"null buffer", list.get(), ",", nullptr, 8},
        {"empty buffer", list.get(), ",", buf, 0},
        {"negative size", list.get(), ",", buf, -1},
    };
    // clang-format on
    for (const Case &c : cases) {
        kest::test::LogCapture log;
        ClearErr();
        EXPECT_EQ(ZEMRAListDump2Str(c.list, c.sep, c.buf, c.buflen), -1) << c.what;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER) << c.what;
        ASSERT_EQ(log.messages().size(), 1u) << c.what;
        EXPECT_EQ(log.messages()[0].first, LOG_ERR);
        const std::string &message = log.messages()[0].second;
        EXPECT_EQ(message.rfind("list_dump_2_str.cpp:", 0), 0u) << message;
        EXPECT_EQ(message.substr(message.size() - 16), " Parameter error") << message;
    }
}

}  // namespace
