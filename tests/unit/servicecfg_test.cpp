#include "kest/err.h"
#include "kest/list.h"
#include "kest/servicecfg.h"
#include "memory_limit.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using kest::test::ListItems;
using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

Json Parse(const char *text)
{
    Json obj(json_tokener_parse(text));
    EXPECT_TRUE(obj) << text;
    return obj;
}

// Compact text in member order, so that a case shows where each member went.
std::string Text(json_object *obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

constexpr const char *kMinimal = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

struct ValidateCase {
    const char *text;
    const char *logged;  // null: valid
};

TEST(ServiceCfgValidate, ChecksEveryRuleInTableOrder)
{
    // clang-format off
    const ValidateCase cases[] = {
        {kMinimal, nullptr},
        // Members no rule names, element types and the top-level custom list are not looked at.
        {R"({"auto_start":"no","init_job_map":{"upstart":[1,null]},"custom":7,"is_package":true})", nullptr},
        {R"({"service_name":"s","ip_sensitive":"yes","mtu_sensitive":"yes","link_sensitive":"yes",
            "hostname_sensitive":"yes","user_controllable":"yes","support_one_click_enable":"yes",
            "auto_start":"yes","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
            "init_job_map":{"upstart":["u"],"sysv":["s"]},"required_kestservice":["a"],
            "conflict_kestservice":["b"],"firewall_section_map":["f"],"status_hook":"h","start_hook":"h",
            "stop_hook":"h","restart_hook":"h","reload_hook":"h","display_name":"d","skip_bootup_check":"y",
            "request_service":["r"],"set_start_on_bootup":"y","set_stop_on_bootup":"y"})",
         nullptr},
        // Optional members and containers may be missing or null.
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":null},"required_resource":null})", nullptr},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":{}})", nullptr},
        {R"({"init_job_map":{"upstart":["u"]}})", "required key [auto_start] not exist"},
        {R"({"auto_start":null,"init_job_map":{"upstart":["u"]}})", "required key [auto_start] not exist"},
        {R"({"auto_start":true,"init_job_map":{"upstart":["u"]}})", "[auto_start] json type is not correct"},
        {R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
        {R"({"auto_start":"yes","init_job_map":["u"]})", "[init_job_map] json type is not correct"},
        {R"({"auto_start":"yes","init_job_map":{}})", "required key [upstart] not exist"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", "[upstart] json array is empty"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":"u"}})", "[upstart] json type is not correct"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":[]}})", "[sysv] json array is empty"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":{"volume":[]}})",
         "[volume] json array is empty"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":{"custom":[]}})",
         "[custom] json array is empty"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"required_resource":"v"})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"request_service":{}})",
         "[request_service] json type is not correct"},
        {R"({"auto_start":"yes","init_job_map":{"upstart":["u"]},"set_stop_on_bootup":["y"]})",
         "[set_stop_on_bootup] json type is not correct"},
        // The first failing row is the one reported.
        {R"({"service_name":1,"init_job_map":{}})", "[service_name] json type is not correct"},
        {"[1]", "is not a json type object"},
        {"\"text\"", "is not a json type object"},
    };
    // clang-format on
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir / "svc.cfg";
        WriteFile(path, c.text);
        ZEMRAErrSet(0, "", 0);
        LogCapture log;
        const int result = ZEMRAServiceCfgValidate(path.c_str());
        if (c.logged == nullptr) {
            EXPECT_EQ(result, 0) << c.text << "\n" << log.Dump();
            EXPECT_EQ(ZEMRAErrGet(), 0) << c.text;
            EXPECT_TRUE(log.messages().empty()) << c.text << "\n" << log.Dump();
            continue;
        }
        EXPECT_EQ(result, -1) << c.text;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_FORMAT) << c.text;
        EXPECT_STREQ(ZEMRAErrFileGet(), "servicecfg_validate.cpp");
        ASSERT_EQ(log.messages().size(), 2u) << c.text << "\n" << log.Dump();
        EXPECT_NE(log.messages()[0].second.find(c.logged), std::string::npos) << c.text << "\n" << log.Dump();
        EXPECT_EQ(log.messages()[0].second.rfind("servicecfg_validate.cpp:", 0), 0u) << log.Dump();
        EXPECT_TRUE(log.Contains("[" + path + "] CheckFromat failed", LOG_ERR)) << log.Dump();
    }
}

TEST(ServiceCfgValidate, RefusesWhatIsNotJson)
{
    for (const char *text : {"", "{", "null", "{\"auto_start\":"}) {
        TempDir dir;
        const std::string path = dir / "svc.cfg";
        WriteFile(path, text);
        LogCapture log;
        EXPECT_EQ(ZEMRAServiceCfgValidate(path.c_str()), -1) << text;
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_FORMAT) << text;
        EXPECT_TRUE(log.Contains("[" + path + "] is not a json format file.", LOG_ERR)) << text << log.Dump();
    }
}

TEST(ServiceCfgValidate, MissingFileAndNullPath)
{
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(ZEMRAServiceCfgValidate((dir / "none.cfg").c_str()), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_NOT_EXIST);
    EXPECT_TRUE(log.messages().empty()) << log.Dump();

    EXPECT_EQ(ZEMRAServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_TRUE(log.Contains("Bad Parameters.", LOG_ERR)) << log.Dump();
}

struct MergeCase {
    const char *base;
    const char *overlay;
    const char *merged;
};

TEST(ServiceCfgRootObjectMerge, OverlayMembersReplaceTheBasesWhole)
{
    // clang-format off
    const MergeCase cases[] = {
        {R"({"a":1,"b":2})", "{}", R"({"a":1,"b":2})"},
        {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
        // A replaced member moves behind the others; nothing is merged inside an object.
        {R"({"r":{"volume":["v"],"share":["s"]},"b":2})", R"({"r":{"volume":["w"]}})",
         R"({"b":2,"r":{"volume":["w"]}})"},
        {R"({"a":[1,2],"b":"x"})", R"({"a":null,"b":{"c":1}})", R"({"a":null,"b":{"c":1}})"},
        // An overlay that is no object changes nothing.
        {R"({"a":1})", R"(["b",2])", R"({"a":1})"},
        {R"({"a":1})", R"("b")", R"({"a":1})"},
        // Nor does a base that is none.
        {R"([1])", R"({"a":1})", R"([1])"},
    };
    // clang-format on
    for (const auto &c : cases) {
        Json base = Parse(c.base);
        Json overlay = Parse(c.overlay);
        ZEMRAServiceCfgRootObjectMerge(overlay.get(), base.get());
        EXPECT_EQ(Text(base.get()), c.merged) << c.base << " + " << c.overlay;
    }
}

TEST(ServiceCfgRootObjectMerge, BaseKeepsMembersAfterTheOverlayIsReleased)
{
    Json base = Parse(R"({"a":1})");
    Json overlay = Parse(R"({"custom":["x","y"],"flag":"yes"})");
    ZEMRAServiceCfgRootObjectMerge(overlay.get(), base.get());
    overlay.reset();
    EXPECT_EQ(Text(base.get()), R"({"a":1,"custom":["x","y"],"flag":"yes"})");
}

TEST(ServiceCfgRootObjectMerge, NullsAndSelfMergeChangeNothing)
{
    Json obj = Parse(R"({"a":1,"b":{"c":2}})");
    ZEMRAServiceCfgRootObjectMerge(nullptr, obj.get());
    ZEMRAServiceCfgRootObjectMerge(obj.get(), nullptr);
    ZEMRAServiceCfgRootObjectMerge(obj.get(), obj.get());
    EXPECT_EQ(Text(obj.get()), R"({"a":1,"b":{"c":2}})");
}

TEST(ServiceCfgConfigPathGet, FormatsThePathOfEachType)
{
    const struct {
        int type;
        const char *name;
        int size;
        const char *path;
        // clang-format off
    } cases[] = {
        {0, "nfs", 256, "/usr/kest/etc/kestservice.d/nfs.cfg"},
        {1, "nfs", 256, "/usr/kest/etc/kestservice.override/nfs.cfg"},
        {2, "nfs", 256, "/run/kestservice/service/nfs.cfg"},
        {2, "pkg/sub", 256, "/run/kestservice/service/pkg/sub.cfg"},   // names are taken as they stand
        {2, "nfs", 20, "/run/kestservice/se"},                           // cut, no error
        {0, "", 1, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        char path[256];
        memset(path, 'x', sizeof(path));
        EXPECT_EQ(ZEMRAServiceCfgConfigPathGet(c.type, c.name, path, c.size), 0) << c.type << c.name;
        EXPECT_STREQ(path, c.path);
    }
}

TEST(ServiceCfgConfigPathGet, RefusesBadArguments)
{
    char path[64];
    const struct {
        int type;
        const char *name;
        char *buffer;
        int size;
        const char *logged;  // null: no message
        // clang-format off
    } cases[] = {
        {0, nullptr, path, 64, "Invaild Argument (((void *)0) != szServ)=[0]\n"},
        {0, "s", nullptr, 64, "Invaild Argument (((void *)0) != szPath)=[0]\n"},
        {0, "s", path, 0, "Invaild Argument (0 < cbPath)=[0]\n"},
        {0, "s", path, -5, "Invaild Argument (0 < cbPath)=[0]\n"},
        {3, "s", path, 64, nullptr},
        {-1, "s", path, 64, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        LogCapture log;
        ZEMRAErrSet(0, "", 0);
        EXPECT_EQ(ZEMRAServiceCfgConfigPathGet(c.type, c.name, c.buffer, c.size), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        if (c.logged == nullptr) {
            EXPECT_TRUE(log.messages().empty()) << log.Dump();
        } else {
            ASSERT_EQ(log.messages().size(), 1u);
            const std::string &m = log.messages()[0].second;
            EXPECT_EQ(m.rfind("servicecfg_config_path_get.cpp:", 0), 0u) << m;
            EXPECT_EQ(m.substr(m.find(' ') + 1), c.logged);
        }
    }
}

TEST(ServiceCfgRootObjectWrite, CreatesDirectoriesAndAReadableFile)
{
    TempDir dir;
    const std::string path = dir / "a/b/svc.cfg";
    Json obj = Parse(R"({"custom":["x"],"r":{"volume":["v"]}})");
    const mode_t saved = umask(077);
    const int result = ZEMRAServiceCfgRootObjectWrite(path.c_str(), obj.get());
    umask(saved);
    ASSERT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    Json back(json_object_from_file(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(Text(back.get()), Text(obj.get()));
    EXPECT_NE(ReadFile(path).find('\n'), std::string::npos) << "pretty-printed";
    EXPECT_EQ(kest::test::ListDir(dir / "a/b"), std::vector<std::string>{"svc.cfg"});
}

TEST(ServiceCfgRootObjectWrite, ReplacesTheOldFileWhole)
{
    TempDir dir;
    const std::string path = dir / "svc.cfg";
    WriteFile(path, R"({"old":"member","custom":["a","b","c","d","e","f","g"]})");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Json obj = Parse(R"({"custom":["a"]})");
    ASSERT_EQ(ZEMRAServiceCfgRootObjectWrite(path.c_str(), obj.get()), 0);
    Json back(json_object_from_file(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(Text(back.get()), R"({"custom":["a"]})");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ServiceCfgRootObjectWrite, AFileInTheWayOfTheDirectoryIsReplaced)
{
    TempDir dir;
    WriteFile(dir / "service", "not a directory");
    Json obj = Parse(R"({"a":"b"})");
    ASSERT_EQ(ZEMRAServiceCfgRootObjectWrite((dir / "service/x.cfg").c_str(), obj.get()), 0);
    EXPECT_EQ(Text(Json(json_object_from_file((dir / "service/x.cfg").c_str())).get()), R"({"a":"b"})");
}

TEST(ServiceCfgRootObjectWrite, AFailedRenameLeavesTheTargetAlone)
{
    TempDir dir;
    const std::string path = dir / "svc.cfg";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "kept");
    Json obj = Parse(R"({"a":"b"})");
    EXPECT_EQ(ZEMRAServiceCfgRootObjectWrite(path.c_str(), obj.get()), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_RENAME);
    EXPECT_EQ(ReadFile(path + "/inside"), "kept");
}

TEST(ServiceCfgRootObjectWrite, RefusesNullArguments)
{
    TempDir dir;
    Json obj = Parse("{}");
    const struct {
        const char *path;
        json_object *obj;
        const char *logged;
        // clang-format off
    } cases[] = {
        {nullptr, obj.get(), "Invaild Argument (((void *)0) != szPath)=[0]\n"},
        {"/nonexistent/x.cfg", nullptr, "Invaild Argument (NULL != pObj)=[0]\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(ZEMRAServiceCfgRootObjectWrite(c.path, c.obj), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_TRUE(log.Contains(c.logged, LOG_ERR)) << log.Dump();
    }
    EXPECT_EQ(ZEMRAServiceCfgRootObjectSet(nullptr, obj.get(), 1), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    EXPECT_EQ(ZEMRAServiceCfgRootObjectSet("s", nullptr, 1), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    ZEMRAErrSet(0, "", 0);
    EXPECT_EQ(ZEMRAServiceCfgRootObjectSet("s", obj.get(), 7), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsInArrayOrder)
{
    const struct {
        const char *json;
        std::vector<std::string> before;
        std::vector<std::string> after;
        int result;
        // clang-format off
    } cases[] = {
        {R"({"k":["a",1,"a","b"]})", {}, {"a", "b"}, 2},
        {R"({"k":["a",1,"a","b"]})", {"b"}, {"b", "a"}, 2},
        {R"({"k":[null,{"a":1},["a"],true]})", {"x"}, {"x"}, 1},
        {R"({"k":[]})", {"x"}, {"x"}, 1},
        // No array to read: 0 whatever the list holds, and the list untouched.
        {R"({"k":"a"})", {"x"}, {"x"}, 0},
        {R"({"k":null})", {"x"}, {"x"}, 0},
        {R"({"other":["a"]})", {"x"}, {"x"}, 0},
        {R"(["a"])", {"x"}, {"x"}, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        Json obj = Parse(c.json);
        kest::ListHolder list(ZEMRAListAlloc(512));
        ASSERT_TRUE(list);
        for (const auto &s : c.before) ASSERT_GE(ZEMRAListAppend(list.addr(), s.c_str()), 0);
        EXPECT_EQ(ZEMRAServiceCfgListGetFromArray(obj.get(), "k", list.addr()), c.result) << c.json;
        EXPECT_EQ(ListItems(list.get()), c.after) << c.json;
    }
}

TEST(ServiceCfgListGetFromArray, AListThatMustGrowIsMovedForTheCaller)
{
    std::string json = R"({"k":[)";
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back("item-" + std::to_string(i));
        json += (i ? ",\"" : "\"") + expected.back() + "\"";
    }
    json += "]}";
    Json obj = Parse(json.c_str());
    kest::ListHolder list(ZEMRAListAlloc(512));
    ASSERT_TRUE(list);
    EXPECT_EQ(ZEMRAServiceCfgListGetFromArray(obj.get(), "k", list.addr()), 200);
    EXPECT_EQ(ListItems(list.get()), expected);
}

TEST(ServiceCfgListGetFromArray, RefusesNullArguments)
{
    Json obj = Parse(R"({"k":["a"]})");
    kest::ListHolder list(ZEMRAListAlloc(512));
    STR_LIST *none = nullptr;
    const struct {
        json_object *obj;
        const char *key;
        STR_LIST **list;
        // clang-format off
    } cases[] = {
        {nullptr, "k", list.addr()},
        {obj.get(), nullptr, list.addr()},
        {obj.get(), "k", nullptr},
        {obj.get(), "k", &none},
    };
    // clang-format on
    for (const auto &c : cases) {
        ZEMRAErrSet(0, "", 0);
        EXPECT_EQ(ZEMRAServiceCfgListGetFromArray(c.obj, c.key, c.list), -1);
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(list->count, 0);
}

}  // namespace
