// Small helpers shared by the updater's tests inside the simulated appliance.
#pragma once
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "appliance_test.h"
#include "patch_fixture.h"
#include "test_support.h"
#include "updater.h"

namespace kest::test {

// The identity of the appliance's default installed system.
inline std::string ApplianceUnique() { return kest::sim::SystemFiles::Default().kestinfo.Get("unique").value_or(""); }

// A patch made for the default appliance.
inline kest::sim::PatchDecl PatchForAppliance()
{
    kest::sim::PatchDecl decl;
    decl.version.unique = ApplianceUnique();
    return decl;
}

// Writes the patch inside the appliance and makes it the patch directory; false (reported) when
// it cannot be written.
inline bool InstallPatch(const kest::sim::PatchDecl &decl, const char *dir = "/tmp/patch")
{
    try {
        kest::sim::WritePatch(dir, decl);
    } catch (const std::exception &e) {
        kest::sim::ReportFailure(std::string("patch not written: ") + e.what());
        return false;
    }
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir);
    return true;
}

// The file's content, or "<missing>".
inline std::string FileOrMissing(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? kest::test::ReadFile(path) : "<missing>";
}

// True when something is mounted at the path.
inline bool Mounted(const std::string &path)
{
    return kest::test::ReadFile("/proc/mounts").find(" " + path + " ") != std::string::npos;
}

// The lines of the checksum list at listPath whose file-name field is exactly one of the names, in
// the names' order: what an install copies into the boot partition's list.
inline std::string ChecksumLinesOf(const std::string &listPath, const std::vector<std::string> &names)
{
    std::string picked;
    const std::string list = kest::test::ReadFile(listPath);
    for (const std::string &name : names) {
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string sum, size, file;
            fields >> sum >> size >> file;
            if (!line.empty() && line[0] != '#' && file == name) picked += line + "\n";
        }
    }
    return picked;
}

}  // namespace kest::test
