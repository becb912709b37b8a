// String lists: the input is a program of list operations (one operation byte, an index byte, then
// the operand string up to a NUL byte), run on a list and, for unsorted lists, on a plain vector that
// the list's content must always equal.
#include "kest/list.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "list_fuzz: %s\n", what);
        abort();
    }
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::string Text()
    {
        std::string out;
        while (at < size && data[at] != 0) out += static_cast<char>(data[at++]);
        if (at < size) ++at;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    const uint8_t mode = in.Byte() % 3;
    const int sortMode = mode == 0 ? STR_LIST_UNSORTED : mode == 1 ? STR_LIST_SORTED : STR_LIST_SORTED_NOCASE;
    kest::ListHolder list(ZEMRAListAlloc(in.Byte()));
    Check(static_cast<bool>(list), "allocation");
    list->sort_mode = sortMode;
    std::vector<std::string> model;  // kept for unsorted lists only
    const bool modelled = sortMode == STR_LIST_UNSORTED;

    for (int steps = 0; !in.Done() && steps < 256; ++steps) {
        const uint8_t op = in.Byte() % 10;
        const int index = in.Byte() % 40;
        const std::string text = in.Text();
        switch (op) {
        case 0:
        case 1: {
            const int at = ZEMRAListAppend(list.addr(), text.c_str());
            Check(at >= 0, "append failed");
            if (modelled) model.push_back(text);
            break;
        }
        case 2: {
            Check(ZEMRAListPrepend(list.addr(), text.c_str()) >= 0, "prepend failed");
            if (modelled) model.insert(model.begin(), text);
            break;
        }
        case 3: {
            Check(ZEMRAListInsert(list.addr(), index, text.c_str()) >= 0, "insert failed");
            if (modelled) {
                // Past the end, the gap fills with empty strings.
                if (static_cast<size_t>(index) >= model.size()) model.resize(static_cast<size_t>(index));
                model.insert(model.begin() + index, text);
            }
            break;
        }
        case 4: {
            // A string taken from the list itself, so that growing must not free it under the insert.
            if (list->count > 0) {
                const int pick = index % list->count;
                Check(ZEMRAListAppend(list.addr(), list->items[pick]) >= 0, "self append failed");
                if (modelled) model.push_back(model[static_cast<size_t>(pick)]);
            }
            break;
        }
        case 5: {
            const int before = list->count;
            char *taken = ZEMRAListRemove(list.get(), index);
            Check((taken != nullptr) == (index < before), "remove");
            if (modelled && taken != nullptr) model.erase(model.begin() + index);
            break;
        }
        case 6: {
            const int found = ZEMRAListFind(list.get(), text.c_str());
            if (modelled) {
                const auto it = std::find(model.begin(), model.end(), text);
                // Gap items are never found; a stored empty string is.
                if (!text.empty()) Check((found >= 0) == (it != model.end()), "find");
                if (found >= 0) Check(model[static_cast<size_t>(found)] == text, "find index");
            }
            break;
        }
        case 7: {
            // Each expansion doubles the block: past a few MiB it only tests malloc.
            if (list->block_size > (1 << 22)) break;
            STR_LIST *grown = ZEMRAListExpand(list.get());
            Check(grown != nullptr, "expand failed");
            list.release();
            *list.addr() = grown;
            break;
        }
        case 8: {
            std::vector<char> buf(static_cast<size_t>(index) * 8 + 1);
            const int length = ZEMRAListDump2Str(list.get(), text.c_str(), buf.data(), static_cast<int>(buf.size()));
            if (length >= 0) Check(strlen(buf.data()) == static_cast<size_t>(length), "dump length");
            break;
        }
        case 9:
            if (index == 0) {
                ZEMRAListReset(list.get());
                model.clear();
            } else {
                ZEMRAListRemoveLast(list.get());
                if (modelled && !model.empty()) model.pop_back();
            }
            break;
        }

        Check(list->free_bytes >= 0, "negative free space");
        if (modelled) {
            Check(list->count == static_cast<int>(model.size()), "count differs from the model");
            for (int i = 0; i < list->count; ++i)
                Check(model[static_cast<size_t>(i)] == list->items[i], "item differs from the model");
        } else {
            for (int i = 1; i < list->count && sortMode == STR_LIST_SORTED; ++i)
                Check(strcmp(list->items[i - 1], list->items[i]) <= 0, "sorted list out of order");
        }
    }
    return 0;
}
