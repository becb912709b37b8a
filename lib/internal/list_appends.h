// Appends to a caller's list that can be taken back together when a later one fails.
#pragma once
#include "kest/err.h"
#include "kest/list.h"

#include <new>
#include <vector>

namespace kest::list {

class UndoableAppends {
public:
    explicit UndoableAppends(STR_LIST **list) : list_(list) {}
    UndoableAppends(const UndoableAppends &) = delete;
    UndoableAppends &operator=(const UndoableAppends &) = delete;

    // ZEMRAListAppend, remembering where the string went: a sorted list puts it in its place, not at
    // the end. False when it failed (the list's code is recorded).
    bool Append(const char *s)
    {
        try {
            // Room first, so that an append never happens that could not be taken back.
            if (at_.size() == at_.capacity()) at_.reserve(at_.empty() ? 16 : 2 * at_.size());
        } catch (const std::bad_alloc &) {
            ZEMRA_SET_ERR(ZEMRA_ERR_OUT_OF_MEMORY);
            return false;
        }
        const int index = ZEMRAListAppend(list_, s);
        if (index < 0) return false;
        at_.push_back(index);
        return true;
    }

    // Removes what Append added, newest first, so that each string is still at the index it got.
    void Undo()
    {
        for (auto it = at_.rbegin(); it != at_.rend(); ++it) ZEMRAListRemove(*list_, *it);
        at_.clear();
    }

private:
    STR_LIST **list_;
    std::vector<int> at_;
};

}  // namespace kest::list
