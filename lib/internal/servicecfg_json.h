// Shared pieces of the service configuration files: an owner for json-c values and the
// argument-check message.
#pragma once
#include <json-c/json.h>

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

}  // namespace kest::servicecfg

// The argument-check message; the condition's text goes with the value 0.
#define SERVICECFG_LOG_BAD_ARG(condition) ZEMRA_LOG_ERR("Invaild Argument (%s)=[%d]\n", condition, 0)
