// Shared pieces of the service configuration files: an owner for json-c values, the member lookups
// and the refusal of an argument.
#pragma once
#include <json-c/json.h>

#include "kest/err.h"
#include "kest/log.h"
#include "kest/servicecfg.h"

#include <memory>

namespace kest::servicecfg {

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
// Holds one reference to a json-c value and drops it at the end.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Member name of obj's value, null when obj is not an object or lacks it (or holds null there).
inline json_object *Member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
    if (!json_object_object_get_ex(obj, key, &value)) return nullptr;
    return value;
}

// Where an info row's list lives in a root object: its member `parent`, or the root itself for a
// top-level row. Null when the parent member is missing or null.
inline json_object *RowContainer(json_object *root, const SERVICECFG_INFO &row)
{
    return row.parent == nullptr ? root : Member(root, row.parent);
}

}  // namespace kest::servicecfg

// A refused argument: the check's message, whose condition text goes with the value 0, and the
// parameter code in the record, both in the name of the caller's file and line.
#define SERVICECFG_REJECT_ARG(condition)                             \
    do {                                                             \
        ZEMRA_LOG_ERR("Invaild Argument (%s)=[%d]\n", condition, 0); \
        ZEMRA_SET_ERR(ZEMRA_ERR_BAD_PARAMETER);                      \
    } while (0)
