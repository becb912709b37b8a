// Service configuration: the JSON files that describe each service (definition, override, runtime),
// their merged view, validation of definitions, safe rewriting, listing, and the queries built on them.
#pragma once
#include "kest/list.h"

struct json_object;

// File kinds of a service, by type number.
enum {
    SERVICECFG_TYPE_DEFINITION = 0,  // "/usr/kest/etc/kestservice.d/%s.cfg", shipped with the system
    SERVICECFG_TYPE_OVERRIDE = 1,    // "/usr/kest/etc/kestservice.override/%s.cfg"
    SERVICECFG_TYPE_RUNTIME = 2,     // "/run/kestservice/service/%s.cfg"
};

// One row of the rule table that a definition must pass.
struct SERVICECFG_RULE {
    const char *key;
    const char *parent;  // top-level object member holding key; null for a top-level member
    int json_type;       // json_type_object, json_type_array or json_type_string
    int optional;        // 1: may be missing (with its parent), 0: required
};
// Ends with a row whose key is null.
extern const SERVICECFG_RULE gServiceCfgRuleTable[];

// Key bits of the info table's rows.
enum : unsigned int {
    SERVICECFG_KEY_VOLUME = 0x001,
    SERVICECFG_KEY_SHARE = 0x002,
    SERVICECFG_KEY_UPSTART = 0x004,
    SERVICECFG_KEY_SYSV = 0x008,
    SERVICECFG_KEY_REQUIRED_SERVICE = 0x010,
    SERVICECFG_KEY_CONFLICT_SERVICE = 0x020,
    SERVICECFG_KEY_FIREWALL_SECTION = 0x040,
    SERVICECFG_KEY_CUSTOM = 0x080,
    SERVICECFG_KEY_REQUEST_SERVICE = 0x100,
};

// One row of the info table: a list-valued member (a JSON array of strings) of the merged view.
struct SERVICECFG_INFO {
    unsigned int key_bit;  // a single bit naming the row
    const char *key;
    const char *parent;  // top-level object member holding key; null for a top-level member
    int file_type;       // the file a set rewrites: SERVICECFG_TYPE_OVERRIDE or SERVICECFG_TYPE_RUNTIME
};
// Ends with a row whose key is null.
extern const SERVICECFG_INFO gServiceCfgInfoTable[];

// The file of the given type for service szServ, cut to cbPath - 1 characters. 0, or -1.
int ZEMRAServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);
// One file of the service, parsed; the caller releases it with json_object_put. Null on failure.
// A missing or unparsable override or runtime file reads as an empty object; one whose root is not
// an object is deleted. A definition must exist, be an object and pass ZEMRAServiceCfgValidate.
struct json_object *ZEMRAServiceCfgRootObjectGet(const char *szServ, int type);
// Puts every top-level member of overlay in base, replacing base's member of that name whole.
void ZEMRAServiceCfgRootObjectMerge(struct json_object *overlay, struct json_object *base);
// The definition with the override's, then the runtime file's members put in place. Caller releases.
struct json_object *ZEMRAServiceCfgRootObjectGetMerged(const char *szServ);
// 0 when the definition file at szPath passes the rule table, else -1.
int ZEMRAServiceCfgValidate(const char *szPath);
// Writes pObj pretty-printed to szPath through a temporary file and rename; mode 0644. 0, or -1.
int ZEMRAServiceCfgRootObjectWrite(const char *szPath, struct json_object *pObj);
// Writes pObj as the service's file of the given type. 0, or -1.
int ZEMRAServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);
// Appends the full paths of the valid definition files to *ppList; invalid ones are moved into
// "/usr/kest/etc/kestservice.d/error". 0, or -1.
int ZEMRAServiceCfgEnum(STR_LIST **ppList);
// Appends the names of the services with a valid definition to *ppList. 0, or -1.
int ZEMRAServiceEnum(STR_LIST **ppList);

// The first row of gServiceCfgInfoTable.
const SERVICECFG_INFO *ZEMRAServiceCfgInfoTableGet();
// Appends the strings of pObj's array member szKey that *ppList lacks. The list's count, or -1.
int ZEMRAServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, STR_LIST **ppList);
// Appends the strings of the merged view's list member named by keyBit to *ppList. 0, or -1.
int ZEMRAServiceCfgConfigInfoGet(const char *szServ, unsigned int keyBit, STR_LIST **ppList);
// Replaces the list member named by keyBit in the row's file by pList's items; a null or empty list
// deletes it. 0, or -1.
int ZEMRAServiceCfgConfigInfoSet(const char *szServ, unsigned int keyBit, STR_LIST *pList);
// Copies the merged view's top-level string member szKey (cut to cbBuf - 1 characters).
// 1 copied, 0 absent, -1 on failure.
int ZEMRAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
// 1 when the service's "is_package" member is exactly "yes", else 0.
int ZEMRAServiceIsPackage(const char *szService);
