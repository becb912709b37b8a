// Service configuration JSON: the input as a definition file (validation against the rule table),
// as an overlay merged into a valid definition, and the list members read from the merged view,
// then written back through the safe rewrite and read again.
#include "fuzz_support.h"
#include "kest/list.h"
#include "kest/servicecfg.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>

namespace {

constexpr char kDefinition[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
  "required_resource": {"volume": ["v1"]}, "required_kestservice": ["a", "b"]})";

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

void Check(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "servicecfg_fuzz: %s\n", what);
        abort();
    }
}

// Every list member of the info table, read as ZEMRAServiceCfgConfigInfoGet reads the merged view.
void ReadLists(json_object *root)
{
    kest::ListHolder list(ZEMRAListAlloc(512));
    Check(static_cast<bool>(list), "list allocation");
    for (const SERVICECFG_INFO *row = ZEMRAServiceCfgInfoTableGet(); row->key != nullptr; ++row) {
        json_object *container = root;
        if (row->parent != nullptr && !json_object_object_get_ex(root, row->parent, &container)) continue;
        ZEMRAServiceCfgListGetFromArray(container, row->key, list.addr());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = kest::fuzz::ScratchDir() + "/service.cfg";
    kest::fuzz::WriteFile(path, data, size);

    const int valid = ZEMRAServiceCfgValidate(path.c_str());
    Json input(json_object_from_file(path.c_str()));
    Check(valid != 0 || input != nullptr, "a file that does not parse passed validation");
    if (!input) return 0;
    json_object *autoStart = nullptr;
    Check(valid != 0 || (json_object_object_get_ex(input.get(), "auto_start", &autoStart) &&
                         json_object_is_type(autoStart, json_type_string)),
          "a definition without its required member passed validation");
    ReadLists(input.get());

    Json merged(json_tokener_parse(kDefinition));
    Check(merged != nullptr, "fixture definition");
    ZEMRAServiceCfgRootObjectMerge(input.get(), merged.get());
    ZEMRAServiceCfgRootObjectMerge(input.get(), input.get());
    ReadLists(merged.get());

    const std::string out = kest::fuzz::ScratchDir() + "/written.cfg";
    if (ZEMRAServiceCfgRootObjectWrite(out.c_str(), merged.get()) == 0) {
        Json back(json_object_from_file(out.c_str()));
        Check(back != nullptr && json_object_is_type(back.get(), json_type_object), "written file does not read back");
    }
    return 0;
}
