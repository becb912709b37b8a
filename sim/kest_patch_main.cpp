// kest-patch: writes the default patch fixture (sim/patch_fixture.h) into a new or empty directory,
// so that a person or a script can run an update in the simulated appliance.
//
//   kest-patch DIR [--updater PATH] [--image NAME=FILE]... [--noflashupdate] [--build N]
//                  [--unique U] [--hda1-size BYTES] [--uboot-script TEXT]
//
// With --updater the program is copied in as "updater" (mode 0755), and with --image a file of the
// user's own takes the place of a generated image; each is listed in "checksum.kest" like every
// other file at the top of the patch.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "patch_fixture.h"
#include "sim_support.h"

namespace {

constexpr const char *kUsage =
    "usage: kest-patch DIR [--updater PATH] [--image NAME=FILE]... [--noflashupdate] [--build N]\n"
    "                      [--unique U] [--hda1-size BYTES] [--uboot-script TEXT]\n"
    "Writes the default patch directory into DIR (created when missing; one that holds anything is\n"
    "refused), with a checksum.kest that lists every file at its top:\n"
    "  --updater PATH       copy this program in as DIR/updater (mode 0755)\n"
    "  --image NAME=FILE    this file as the image NAME instead of a generated one (once per NAME):\n"
    "                       zImage (the kernel), rd.bin (the initial RAM disk), vendor,\n"
    "                       RedBoot.msys (the boot loader)\n"
    "  --noflashupdate      the patch asks for no flash update (DIR/noflashupdate)\n"
    "  --build N            VERSION buildnumber (default 7321)\n"
    "  --unique U           VERSION unique (default kest_nv2arm)\n"
    "  --hda1-size BYTES    the system archive's unpacked size (default 262144)\n"
    "  --uboot-script TEXT  DIR/uboot_do_upd.sh with this text\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// Why the file cannot be copied into the patch, or an empty string.
std::string Unreadable(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (access(path.c_str(), R_OK) != 0) return strerror(errno);
    return "";
}

// The declaration of the image called `name`, or nullptr when the patch has no image of that name.
kest::sim::FileDecl *ImageNamed(kest::sim::ImagesDecl &images, const std::string &name)
{
    if (name == "zImage") return &images.zImage;
    if (name == "rd.bin") return &images.rd_bin;
    if (name == "vendor") return &images.vendor;
    if (name == "RedBoot.msys") return &images.redboot_msys;
    return nullptr;
}

// Reads a file of the user's whole; an empty string with the reason when it cannot.
std::string ReadImage(const std::string &path, std::string &bytes)
{
    if (const std::string why = Unreadable(path); !why.empty()) return why;
    if (!kest::sim::ReadWholeFile(path, bytes)) return strerror(errno ? errno : EIO);
    return "";
}

// Why the patch cannot be written into `dir`, or an empty string: it is made when missing, and one
// that holds anything (a patch with the user's own images, say) is refused, as the patch written
// there would silently replace or mix with what it holds.
std::string NotNewOrEmpty(const std::string &dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? "" : dir + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    const int holds = kest::sim::HoldsAnything(dir);
    if (holds < 0) return dir + ": " + strerror(errno);
    return holds == 0
               ? ""
               : dir + " is not empty: name a new or empty directory (the patch would be written over what is there)";
}

bool ParseCount(const std::string &text, std::uint64_t &value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    kest::sim::PatchDecl decl;
    std::string dir;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (word == "--help" || word == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (word == "--noflashupdate") {
            decl.noflashupdate = true;
            continue;
        }
        if (word.rfind("--", 0) != 0) {
            if (!dir.empty()) return Usage();
            dir = word;
            continue;
        }
        if (i + 1 >= args.size()) {
            fprintf(stderr, "kest-patch: %s needs a value\n", word.c_str());
            return Usage();
        }
        const std::string &value = args[++i];
        std::uint64_t number = 0;
        if (word == "--updater") {
            if (const std::string why = Unreadable(value); !why.empty()) {
                fprintf(stderr, "kest-patch: --updater %s: %s\n", value.c_str(), why.c_str());
                return 2;
            }
            decl.extra_files.push_back({"updater", "", value, 0755});
        } else if (word == "--image") {
            const size_t eq = value.find('=');
            kest::sim::FileDecl *image = ImageNamed(decl.images, value.substr(0, eq));
            if (eq == std::string::npos || image == nullptr) {
                fprintf(stderr,
                        "kest-patch: --image %s: expected NAME=FILE with NAME one of zImage, rd.bin, vendor, "
                        "RedBoot.msys\n",
                        value.c_str());
                return 2;
            }
            // A second file for the same image is a slip: which of the two was meant is not ours to guess.
            if (image->content) {
                fprintf(stderr, "kest-patch: --image %s: %s is given twice; give each image once\n", value.c_str(),
                        value.substr(0, eq).c_str());
                return 2;
            }
            std::string bytes;
            if (const std::string why = ReadImage(value.substr(eq + 1), bytes); !why.empty()) {
                fprintf(stderr, "kest-patch: --image %s: %s\n", value.c_str(), why.c_str());
                return 2;
            }
            image->content = std::move(bytes);
        } else if (word == "--build") {
            if (!ParseCount(value, number)) {
                fprintf(stderr, "kest-patch: bad build number \"%s\"\n", value.c_str());
                return 2;
            }
            decl.version.buildnumber = value;
        } else if (word == "--unique") {
            decl.version.unique = value;
        } else if (word == "--hda1-size") {
            if (!ParseCount(value, number)) {
                fprintf(stderr, "kest-patch: bad size \"%s\"\n", value.c_str());
                return 2;
            }
            decl.hda1.size = number;
        } else if (word == "--uboot-script") {
            decl.uboot_script = value;
        } else {
            fprintf(stderr, "kest-patch: unknown option %s\n", word.c_str());
            return Usage();
        }
    }
    if (dir.empty()) return Usage();
    if (const std::string why = NotNewOrEmpty(dir); !why.empty()) {
        fprintf(stderr, "kest-patch: %s\n", why.c_str());
        return 2;
    }
    std::error_code ec;
    const bool existed = std::filesystem::exists(dir, ec);
    try {
        kest::sim::WritePatch(dir, decl);
    } catch (const std::exception &e) {
        fprintf(stderr, "kest-patch: %s\n", e.what());
        // A patch that stopped half-way would look like one to a later run.
        if (!existed) std::filesystem::remove_all(dir, ec);
        return 1;
    }
    return 0;
}
