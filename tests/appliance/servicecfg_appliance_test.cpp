#include "kest/err.h"
#include "kest/list.h"
#include "kest/servicecfg.h"
#include "appliance_test.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Exists;
using kest::test::Inside;
using kest::test::ListDir;
using kest::test::LogCapture;
using kest::test::ReadFile;

namespace {

constexpr const char *kDefDir = "/usr/kest/etc/kestservice.d";
constexpr const char *kOverrideDir = "/usr/kest/etc/kestservice.override";
constexpr const char *kRuntimeDir = "/run/kestservice/service";

constexpr const char *kDefinition =
    R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v1"],"share":["s1"]}})";

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

std::string Text(json_object *obj)
{
    return obj == nullptr ? "(null)" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// A file with its parent directories.
void Put(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kest::test::WriteFile(path, text);
}

std::string DefPath(const std::string &name) { return std::string(kDefDir) + "/" + name + ".cfg"; }
std::string OverridePath(const std::string &name) { return std::string(kOverrideDir) + "/" + name + ".cfg"; }
std::string RuntimePath(const std::string &name) { return std::string(kRuntimeDir) + "/" + name + ".cfg"; }

// The file's JSON in compact form, "(none)" when it is missing.
std::string FileJson(const std::string &path)
{
    if (!Exists(path)) return "(none)";
    Json obj(json_object_from_file(path.c_str()));
    return Text(obj.get());
}

std::vector<std::string> Items(const STR_LIST *list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list->count; ++i) items.emplace_back(list->items[i]);
    return items;
}

kest::UniqueList ListOf(const std::vector<std::string> &items)
{
    STR_LIST *list = ZEMRAListAlloc(512);
    for (const auto &s : items) ZEMRAListAppend(&list, s.c_str());
    return kest::UniqueList(list);
}

// One service's three files; null leaves a file out.
struct ServiceFiles {
    const char *definition;
    const char *override_;
    const char *runtime;
};

void PutService(const std::string &name, const ServiceFiles &files)
{
    if (files.definition != nullptr) Put(DefPath(name), files.definition);
    if (files.override_ != nullptr) Put(OverridePath(name), files.override_);
    if (files.runtime != nullptr) Put(RuntimePath(name), files.runtime);
}

using ServiceCfgFiles = ApplianceTest;

TEST_F(ServiceCfgFiles, MergedViewLayersRuntimeOverOverrideOverDefinition)
{
    struct Case {
        const char *what;
        ServiceFiles files;
        const char *merged;
    };
    // clang-format off
    const Case cases[] = {
        {"definition alone", {kDefinition, nullptr, nullptr}, kDefinition},
        {"override replaces a member whole and adds one",
         {kDefinition, R"({"required_resource":{"volume":["v2"]},"extra":"x"})", nullptr},
         R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v2"]},"extra":"x"})"},
        {"runtime wins over override",
         {kDefinition, R"({"auto_start":"no","custom":["o"]})", R"({"custom":["r"]})"},
         R"({"init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v1"],"share":["s1"]},"auto_start":"no","custom":["r"]})"},
        {"overlay with a syntax error counts as empty", {kDefinition, R"({"auto_start":)", "{}"}, kDefinition},
        {"overlay whose root is an array is left out", {kDefinition, "[]", R"({"custom":["r"]})"},
         R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"required_resource":{"volume":["v1"],"share":["s1"]},"custom":["r"]})"},
        {"overlays may make the merged view invalid", {kDefinition, R"({"init_job_map":null})", nullptr},
         R"({"auto_start":"yes","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":null})"},
        {"no definition", {nullptr, R"({"custom":["o"]})", R"({"custom":["r"]})"}, "(null)"},
        {"invalid definition", {R"({"auto_start":"yes"})", "{}", nullptr}, "(null)"},
        {"definition that is no object", {R"(["auto_start"])", nullptr, nullptr}, "(null)"},
        {"definition that does not parse", {R"({"auto_start":"yes",)", nullptr, nullptr}, "(null)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec(), [&] {
            PutService("svc", c.files);
            Json merged(ZEMRAServiceCfgRootObjectGetMerged("svc"));
            EXPECT_EQ(Text(merged.get()), c.merged) << c.what;
        });
    }
}

TEST_F(ServiceCfgFiles, ReadingAnOverlayWhoseRootIsNoObjectDeletesIt)
{
    Inside(ApplianceSpec(), [] {
        for (const char *text : {"[]", "\"text\"", "12\n", "true\n"}) {
            PutService("svc", {kDefinition, text, text});
            for (int type : {1, 2}) {
                const std::string path = type == 1 ? OverridePath("svc") : RuntimePath("svc");
                LogCapture log;
                EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("svc", type), nullptr) << text;
                EXPECT_FALSE(Exists(path)) << text;
                EXPECT_TRUE(log.Contains("Incorrect object format on service [svc] type [" + std::to_string(type) +
                                             "] config, remove file [" + path + "]",
                                         LOG_ERR))
                    << log.Dump();
                // Gone now: the next read gives an empty object.
                Json again(ZEMRAServiceCfgRootObjectGet("svc", type));
                EXPECT_EQ(Text(again.get()), "{}") << text;
            }
        }
    });
}

TEST_F(ServiceCfgFiles, OverlaysThatAreMissingOrUnreadableReadAsEmptyObjects)
{
    Inside(ApplianceSpec(), [] {
        // Missing, a directory in the file's place, text that does not parse (kept), a bare null.
        Json missing(ZEMRAServiceCfgRootObjectGet("svc", 1));
        EXPECT_EQ(Text(missing.get()), "{}");
        std::filesystem::create_directories(RuntimePath("svc"));
        Json directory(ZEMRAServiceCfgRootObjectGet("svc", 2));
        EXPECT_EQ(Text(directory.get()), "{}");
        Put(OverridePath("bad"), "{\"a\":");
        Json bad(ZEMRAServiceCfgRootObjectGet("bad", 1));
        EXPECT_EQ(Text(bad.get()), "{}");
        EXPECT_EQ(ReadFile(OverridePath("bad")), "{\"a\":");
        Put(OverridePath("nul"), "null");
        Json nul(ZEMRAServiceCfgRootObjectGet("nul", 1));
        EXPECT_EQ(Text(nul.get()), "{}");
    });
}

TEST_F(ServiceCfgFiles, ADefinitionMustBeAValidRegularFile)
{
    Inside(ApplianceSpec(), [] {
        Put(std::string(kDefDir) + "/real.json", kDefinition);
        std::filesystem::create_directories(kDefDir);
        ASSERT_EQ(symlink("real.json", DefPath("linked").c_str()), 0);
        Json linked(ZEMRAServiceCfgRootObjectGet("linked", 0));
        EXPECT_EQ(Text(linked.get()), kDefinition);

        std::filesystem::create_directories(DefPath("dir"));
        LogCapture log;
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("dir", 0), nullptr);
        EXPECT_TRUE(log.Contains("service config for service [dir] is not exist", LOG_ERR)) << log.Dump();
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("none", 0), nullptr);
        EXPECT_TRUE(log.Contains("service config for service [none] is not exist", LOG_ERR)) << log.Dump();

        Put(DefPath("array"), "[1]");
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("array", 0), nullptr);
        EXPECT_TRUE(log.Contains("Incorrect object format on service [array]", LOG_ERR)) << log.Dump();
        EXPECT_TRUE(Exists(DefPath("array"))) << "definitions are never deleted";

        Put(DefPath("invalid"), R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("invalid", 0), nullptr);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_FORMAT);
        EXPECT_TRUE(log.Contains("Failed to validate service file [" + DefPath("invalid") + "]", LOG_ERR))
            << log.Dump();

        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet("svc", 3), nullptr);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_TRUE(log.Contains("Fail to get config for service [svc]", LOG_ERR)) << log.Dump();
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGet(nullptr, 0), nullptr);
        EXPECT_EQ(ZEMRAServiceCfgRootObjectGetMerged(nullptr), nullptr);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    });
}

TEST_F(ServiceCfgFiles, SetWritesTheFileOfItsType)
{
    Inside(ApplianceSpec(), [] {
        Json obj(json_tokener_parse(R"({"custom":["a"]})"));
        ASSERT_EQ(ZEMRAServiceCfgRootObjectSet("svc", obj.get(), 2), 0);
        EXPECT_EQ(FileJson(RuntimePath("svc")), R"({"custom":["a"]})");
        struct stat st {};
        ASSERT_EQ(stat(kRuntimeDir, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(stat(RuntimePath("svc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ListDir(kRuntimeDir), std::vector<std::string>{"svc.cfg"});
        ASSERT_EQ(ZEMRAServiceCfgRootObjectSet("svc", obj.get(), 1), 0);
        EXPECT_EQ(FileJson(OverridePath("svc")), R"({"custom":["a"]})");
        EXPECT_EQ(ZEMRAServiceCfgRootObjectSet("svc", obj.get(), 0), 0);
        EXPECT_EQ(FileJson(DefPath("svc")), R"({"custom":["a"]})");
    });
}

TEST_F(ServiceCfgFiles, AWriteThatCannotReachTheDiskKeepsTheOldFile)
{
    ApplianceSpec setup;
    setup.faults.push_back({SYS_fsync, EIO});
    Inside(setup, [] {
        PutService("svc", {kDefinition, nullptr, R"({"custom":["old"]})"});
        kest::UniqueList list = ListOf({"new"});
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", 0x080, list.get()), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_WRITE);
        EXPECT_EQ(FileJson(RuntimePath("svc")), R"({"custom":["old"]})");
    });
}

using ServiceCfgListing = ApplianceTest;

TEST_F(ServiceCfgListing, ListsValidDefinitionsAndMovesInvalidOnesAside)
{
    Inside(ApplianceSpec(), [] {
        const std::string longName(240, 'l');
        Put(DefPath("good"), kDefinition);
        Put(DefPath(longName), kDefinition);
        Put(DefPath("bad"), R"({"auto_start":"yes"})");
        Put(DefPath("broken"), "{");
        Put(std::string(kDefDir) + "/notes.txt", "{");
        Put(std::string(kDefDir) + "/cfg", "{");
        Put(std::string(kDefDir) + "/error/bad.cfg", "older");
        ASSERT_EQ(symlink("good.cfg", DefPath("alias").c_str()), 0);
        std::filesystem::create_directories(DefPath("subdir"));

        kest::ListHolder paths(ZEMRAListAlloc(512));
        LogCapture log;
        ASSERT_EQ(ZEMRAServiceCfgEnum(paths.addr()), 0);
        std::vector<std::string> listed = Items(paths.get());
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{DefPath("alias"), DefPath("good"), DefPath(longName)}));
        EXPECT_EQ(ListDir(kDefDir), (std::vector<std::string>{"alias.cfg", "cfg", "error", "good.cfg",
                                                              longName + ".cfg", "notes.txt", "subdir.cfg"}));
        EXPECT_EQ(ListDir(std::string(kDefDir) + "/error"), (std::vector<std::string>{"bad.cfg", "broken.cfg"}));
        EXPECT_EQ(ReadFile(std::string(kDefDir) + "/error/bad.cfg"), R"({"auto_start":"yes"})");
        EXPECT_TRUE(log.Contains("Failed to mkdir [/usr/kest/etc/kestservice.d/error] errno=17/File exists", LOG_ERR))
            << log.Dump();

        kest::ListHolder names(ZEMRAListAlloc(512));
        ASSERT_TRUE(names);
        ASSERT_EQ(ZEMRAListAppend(names.addr(), "kept"), 0);
        ASSERT_EQ(ZEMRAServiceEnum(names.addr()), 0);
        std::vector<std::string> got = Items(names.get());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "kept");
        std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"kept", "alias", "good", longName}));
    });
}

TEST_F(ServiceCfgListing, AFileThatCannotBeMovedStaysAndIsNotListed)
{
    Inside(ApplianceSpec(), [] {
        Put(DefPath("bad"), "[]");
        // A directory in the target's place makes the move fail.
        std::filesystem::create_directories(std::string(kDefDir) + "/error/bad.cfg/x");
        kest::ListHolder paths(ZEMRAListAlloc(512));
        LogCapture log;
        ASSERT_EQ(ZEMRAServiceCfgEnum(paths.addr()), 0);
        EXPECT_EQ(paths->count, 0);
        EXPECT_TRUE(Exists(DefPath("bad")));
        EXPECT_TRUE(
            log.Contains("Failed to move file [" + DefPath("bad") + "] to [" + kDefDir + "/error/bad.cfg]", LOG_ERR))
            << log.Dump();
    });
}

TEST_F(ServiceCfgListing, FailsWithoutTheDefinitionDirectoryOrAList)
{
    Inside(ApplianceSpec(), [] {
        std::filesystem::remove_all(kDefDir);
        kest::ListHolder list(ZEMRAListAlloc(512));
        EXPECT_EQ(ZEMRAServiceCfgEnum(list.addr()), -1);
        EXPECT_EQ(ZEMRAServiceEnum(list.addr()), -1);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(ZEMRAServiceCfgEnum(nullptr), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(ZEMRAServiceEnum(nullptr), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    });
}

using ServiceCfgQueries = ApplianceTest;

TEST_F(ServiceCfgQueries, ConfigInfoGetReadsTheMergedList)
{
    struct Case {
        unsigned int bit;
        ServiceFiles files;
        std::vector<std::string> before;
        int result;
        std::vector<std::string> after;
    };
    const char *full =
        R"({"auto_start":"yes","init_job_map":{"upstart":["u1","u2"],"sysv":["s"]},
            "required_resource":{"volume":["v"],"share":["sh"]},"custom":["dc"],"required_kestservice":["rk"],
            "conflict_kestservice":["ck"],"firewall_section_map":["fw"],"request_service":["rs"]})";
    // clang-format off
    const Case cases[] = {
        {0x001, {full, nullptr, nullptr}, {}, 0, {"v"}},
        {0x002, {full, nullptr, nullptr}, {}, 0, {"sh"}},
        {0x004, {full, nullptr, nullptr}, {"u2"}, 0, {"u2", "u1"}},
        {0x008, {full, nullptr, nullptr}, {}, 0, {"s"}},
        {0x010, {full, nullptr, nullptr}, {}, 0, {"rk"}},
        {0x020, {full, nullptr, nullptr}, {}, 0, {"ck"}},
        {0x040, {full, nullptr, nullptr}, {}, 0, {"fw"}},
        {0x100, {full, nullptr, nullptr}, {}, 0, {"rs"}},
        {0x080, {full, nullptr, nullptr}, {}, 0, {"dc"}},
        {0x080, {full, R"({"custom":["oc"]})", R"({"custom":["nvx-upgrade","x",3]})"}, {}, 0, {"nvx-upgrade", "x"}},
        {0x080, {kDefinition, nullptr, nullptr}, {"kept"}, 0, {"kept"}},
        {0x002, {kDefinition, R"({"required_resource":{"volume":["o"]}})", nullptr}, {}, 0, {}},
        {0x001, {kDefinition, R"({"required_resource":null})", nullptr}, {"kept"}, 0, {"kept"}},
        {0x001, {kDefinition, R"({"required_resource":["x"]})", nullptr}, {}, -1, {}},
        {0x001, {nullptr, R"({"required_resource":{"volume":["o"]}})", nullptr}, {}, -1, {}},
        {0x003, {full, nullptr, nullptr}, {}, -1, {}},
        {0x200, {full, nullptr, nullptr}, {}, -1, {}},
        {0x000, {full, nullptr, nullptr}, {}, -1, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec(), [&] {
            PutService("svc", c.files);
            kest::UniqueList owned = ListOf(c.before);
            STR_LIST *list = owned.release();
            EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("svc", c.bit, &list), c.result) << std::hex << c.bit;
            EXPECT_EQ(Items(list), c.after) << std::hex << c.bit;
            ZEMRAListFree(list);
        });
    }
}

TEST_F(ServiceCfgQueries, ConfigInfoGetErrorCodes)
{
    Inside(ApplianceSpec(), [] {
        PutService("svc", {kDefinition, R"({"required_resource":"x"})", nullptr});
        kest::ListHolder list(ZEMRAListAlloc(512));
        STR_LIST *none = nullptr;
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("svc", 0x001, list.addr()), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_FORMAT);
        for (unsigned int bit : {0x003u, 0x200u}) {
            EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("svc", bit, list.addr()), -1);
            EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet(nullptr, 0x001, list.addr()), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("svc", 0x001, nullptr), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("svc", 0x001, &none), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoGet("none", 0x001, list.addr()), -1);
        EXPECT_EQ(list->count, 0);
    });
}

TEST_F(ServiceCfgQueries, ConfigInfoSetRewritesOnlyTheRowsFile)
{
    struct Case {
        const char *what;
        unsigned int bit;
        ServiceFiles files;
        std::vector<std::string> items;  // {"-"}: a null list
        const char *override_;           // the files afterwards
        const char *runtime;
    };
    // clang-format off
    const Case cases[] = {
        {"custom goes to the runtime file, other members kept", 0x080,
         {kDefinition, R"({"custom":["o"]})", R"({"keep":1,"custom":["nvx-upgrade","x"]})"}, {"x"},
         R"({"custom":["o"]})", R"({"keep":1,"custom":["x"]})"},
        {"an empty list deletes custom and still writes the file", 0x080,
         {kDefinition, nullptr, R"({"custom":["nvx-upgrade"]})"}, {}, "(none)", "{}"},
        {"a null list deletes too", 0x080, {kDefinition, nullptr, R"({"custom":["a"],"b":"c"})"}, {"-"}, "(none)",
         R"({"b":"c"})"},
        {"the first set creates the file", 0x080, {kDefinition, nullptr, nullptr}, {"a", "a", "b"}, "(none)",
         R"({"custom":["a","a","b"]})"},
        {"volume goes to the override, beside its share", 0x001,
         {kDefinition, R"({"required_resource":{"share":["s"]}})", nullptr}, {"v2"},
         R"({"required_resource":{"share":["s"],"volume":["v2"]}})", "(none)"},
        {"a parent that is no object is replaced", 0x004, {kDefinition, R"({"init_job_map":["x"],"o":1})", nullptr},
         {"u"}, R"({"o":1,"init_job_map":{"upstart":["u"]}})", "(none)"},
        {"the last list of a container leaves it empty", 0x008,
         {kDefinition, R"({"init_job_map":{"sysv":["s"]}})", nullptr}, {}, R"({"init_job_map":{}})", "(none)"},
        {"top-level override member", 0x100, {kDefinition, "{}", nullptr}, {"r1", "r2"},
         R"({"request_service":["r1","r2"]})", "(none)"},
        {"an unparsable override is replaced", 0x010, {kDefinition, "{\"x\":", nullptr}, {"k"},
         R"({"required_kestservice":["k"]})", "(none)"},
        {"no definition is needed", 0x020, {nullptr, nullptr, nullptr}, {"c"}, R"({"conflict_kestservice":["c"]})",
         "(none)"},
        {"firewall", 0x040, {kDefinition, nullptr, nullptr}, {"f"}, R"({"firewall_section_map":["f"]})", "(none)"},
        {"share", 0x002, {kDefinition, nullptr, nullptr}, {"s"}, R"({"required_resource":{"share":["s"]}})",
         "(none)"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec(), [&] {
            PutService("svc", c.files);
            const std::string definitionBefore = Exists(DefPath("svc")) ? ReadFile(DefPath("svc")) : "";
            kest::UniqueList list = c.items == std::vector<std::string>{"-"} ? nullptr : ListOf(c.items);
            EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", c.bit, list.get()), 0) << c.what;
            EXPECT_EQ(FileJson(OverridePath("svc")), c.override_) << c.what;
            EXPECT_EQ(FileJson(RuntimePath("svc")), c.runtime) << c.what;
            EXPECT_EQ(Exists(DefPath("svc")) ? ReadFile(DefPath("svc")) : "", definitionBefore) << c.what;
        });
    }
}

TEST_F(ServiceCfgQueries, TheUpdatesCustomEditShowsInTheNextQuery)
{
    Inside(ApplianceSpec(), [] {
        PutService("pkg", {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"is_package":"yes"})", nullptr,
                           R"({"custom":["nvx-upgrade","other"]})"});
        PutService("sys", {kDefinition, nullptr, R"({"custom":["nvx-upgrade"]})"});
        kest::ListHolder names(ZEMRAListAlloc(512));
        ASSERT_EQ(ZEMRAServiceEnum(names.addr()), 0);
        for (const std::string &name : Items(names.get())) {
            if (!ZEMRAServiceIsPackage(name.c_str())) continue;
            kest::ListHolder custom(ZEMRAListAlloc(512));
            ASSERT_EQ(ZEMRAServiceCfgConfigInfoGet(name.c_str(), 0x80, custom.addr()), 0);
            const int at = ZEMRAListFind(custom.get(), "nvx-upgrade");
            ASSERT_GE(at, 0);
            ZEMRAListRemove(custom.get(), at);
            ASSERT_EQ(ZEMRAServiceCfgConfigInfoSet(name.c_str(), 0x80, custom.get()), 0);
        }
        EXPECT_EQ(FileJson(RuntimePath("pkg")), R"({"custom":["other"]})");
        EXPECT_EQ(FileJson(RuntimePath("sys")), R"({"custom":["nvx-upgrade"]})");
        kest::ListHolder after(ZEMRAListAlloc(512));
        ASSERT_EQ(ZEMRAServiceCfgConfigInfoGet("pkg", 0x80, after.addr()), 0);
        EXPECT_EQ(Items(after.get()), std::vector<std::string>{"other"});
    });
}

TEST_F(ServiceCfgQueries, ConfigInfoSetFailures)
{
    Inside(ApplianceSpec(), [] {
        PutService("svc", {kDefinition, "[]", nullptr});
        kest::UniqueList list = ListOf({"v"});
        LogCapture log;
        // A malformed override fails the set once, being deleted; the next set starts afresh.
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", 0x001, list.get()), -1);
        EXPECT_TRUE(log.Contains("Failed to get json object for set service config info", LOG_ERR)) << log.Dump();
        EXPECT_FALSE(Exists(OverridePath("svc")));
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", 0x001, list.get()), 0);
        EXPECT_EQ(FileJson(OverridePath("svc")), R"({"required_resource":{"volume":["v"]}})");

        for (unsigned int bit : {0x003u, 0x200u, 0u}) {
            EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", bit, list.get()), -1);
            EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet(nullptr, 0x001, list.get()), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);

        // A write whose rename fails leaves what stood at the name.
        std::filesystem::create_directories(RuntimePath("svc") + "/in");
        EXPECT_EQ(ZEMRAServiceCfgConfigInfoSet("svc", 0x080, list.get()), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_RENAME);
        EXPECT_TRUE(std::filesystem::is_directory(RuntimePath("svc") + "/in"));
    });
}

TEST_F(ServiceCfgQueries, StringValueAndPackageTest)
{
    struct Case {
        const char *runtime;  // is_package member, over a valid definition
        int value_result;
        const char *value;
        int package;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"is_package":"yes"})", 1, "yes", 1},
        {R"({"is_package":"YES"})", 1, "YES", 0},
        {R"({"is_package":"yes "})", 1, "yes ", 0},
        {R"({"is_package":"no"})", 1, "no", 0},
        {R"({"is_package":""})", 1, "", 0},
        {R"({"is_package":true})", -1, "", 0},
        {R"({"is_package":["yes"]})", -1, "", 0},
        {R"({"is_package":null})", 0, "", 0},
        {"{}", 0, "", 0},
        {R"({"is_package":"yes-and-a-value-longer-than-the-buffer-of-thirty-two"})", 1,
         "yes-and-a-value-longer-than-the-buffer-of-thirty-two", 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        Inside(ApplianceSpec(), [&] {
            PutService("svc", {kDefinition, nullptr, c.runtime});
            char value[64] = {};
            ZEMRAErrSet(0, "", 0);
            EXPECT_EQ(ZEMRAServiceCfgStringValueGet("svc", "is_package", value, sizeof(value)), c.value_result)
                << c.runtime;
            EXPECT_STREQ(value, c.value) << c.runtime;
            EXPECT_EQ(ZEMRAErrGet(), c.value_result < 0 ? ZEMRA_ERR_BAD_FORMAT : 0) << c.runtime;
            EXPECT_EQ(ZEMRAServiceIsPackage("svc"), c.package) << c.runtime;
        });
    }
}

TEST_F(ServiceCfgQueries, StringValueIsCutToTheBuffer)
{
    Inside(ApplianceSpec(), [] {
        PutService("svc", {kDefinition, nullptr, nullptr});
        char value[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(ZEMRAServiceCfgStringValueGet("svc", "auto_start", value, 3), 1);
        EXPECT_STREQ(value, "ye");
        EXPECT_EQ(ZEMRAServiceCfgStringValueGet("svc", "init_job_map", value, sizeof(value)), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_FORMAT);
        const struct {
            const char *name;
            const char *key;
            char *buffer;
            int size;
        } bad[] = {
            {nullptr, "k", value, 4}, {"svc", nullptr, value, 4}, {"svc", "k", nullptr, 4}, {"svc", "k", value, 0}};
        for (const auto &b : bad) {
            EXPECT_EQ(ZEMRAServiceCfgStringValueGet(b.name, b.key, b.buffer, b.size), -1);
            EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(ZEMRAServiceCfgStringValueGet("none", "auto_start", value, 4), -1);
        EXPECT_EQ(ZEMRAServiceIsPackage("none"), 0);
        LogCapture log;
        EXPECT_EQ(ZEMRAServiceIsPackage(nullptr), 0);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_TRUE(log.Contains("Invaild Argument (((void *)0) != szService)=[0]\n", LOG_ERR)) << log.Dump();
    });
}

}  // namespace
