// STR_LIST: a growable list of strings held in one heap block (header, item pointers growing up,
// string bytes growing down from the block's end). Operations that may grow it take the address of
// the caller's pointer and update it.
#pragma once
#include <memory>

enum {
    STR_LIST_UNSORTED = 0,
    STR_LIST_SORTED = 1,          // ordered by strcmp
    STR_LIST_SORTED_NOCASE = 16,  // ordered by ZEMRAUnicodeUtf8StrCaseCmp
};

struct STR_LIST {
    int block_size;  // bytes in the whole block, at least 512
    int count;       // number of items
    int free_bytes;  // bytes between the end of items and top
    int sort_mode;
    char *top;      // lowest byte used by the string area
    char *empty;    // the block's last byte (0): the shared empty string
    char *items[];  // count pointers
};

STR_LIST *ZEMRAListAlloc(int size);
void ZEMRAListFree(STR_LIST *list);
void ZEMRAListReset(STR_LIST *list);
char *ZEMRAListGet(STR_LIST *list, int index);
int ZEMRAListInsert(STR_LIST **list, int index, const char *s);
int ZEMRAListAppend(STR_LIST **list, const char *s);
int ZEMRAListPrepend(STR_LIST **list, const char *s);
char *ZEMRAListRemove(STR_LIST *list, int index);
char *ZEMRAListRemoveFirst(STR_LIST *list);
char *ZEMRAListRemoveLast(STR_LIST *list);
int ZEMRAListFind(STR_LIST *list, const char *s);
int ZEMRAListBSearch(STR_LIST *list, int hi, int lo, const char *s, int nocase);
STR_LIST *ZEMRAListExpand(STR_LIST *list);
int ZEMRAListDump2Str(STR_LIST *list, const char *sep, char *buf, int buflen);

namespace kest {
struct ListDeleter {
    void operator()(STR_LIST *list) const { ZEMRAListFree(list); }
};
// Owns a list. Operations that grow it need the raw pointer's address: keep the raw pointer in the
// owner through release()/reset() or use ListHolder.
using UniqueList = std::unique_ptr<STR_LIST, ListDeleter>;

// Holds a list pointer whose address can be passed to the growing operations, and frees it at the end.
class ListHolder {
public:
    explicit ListHolder(STR_LIST *list = nullptr) : list_(list) {}
    ~ListHolder() { ZEMRAListFree(list_); }
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    STR_LIST *get() const { return list_; }
    STR_LIST **addr() { return &list_; }
    STR_LIST *operator->() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }
    STR_LIST *release()
    {
        STR_LIST *l = list_;
        list_ = nullptr;
        return l;
    }

private:
    STR_LIST *list_;
};
}  // namespace kest
