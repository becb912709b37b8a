// kest-flashsim: the simulated MTD driver of the appliance's boot flash.
//
//   kest-flashsim serve IMAGE MOUNTPOINT [--base A] [--erase-size N] [--fis-offset O] [--lock-all]
//                       [--script FILE] [--state-dir DIR] [--ready-fd FD]
//   kest-flashsim fixture IMAGE [--base A]
//   kest-flashsim check IMAGE WINDOWS [--base A] [--erase-size N] [--fis-offset O] [--saved SAVED]
//   kest-flashsim map IMAGE [--fis-offset O]
//
// serve: the image file is the flash (kept up to date while served); its partitions appear as
// MOUNTPOINT/mtd0..mtd5, beside MOUNTPOINT/windows, log and control (and, with --state-dir, the
// windows and the log as files of DIR that outlive the server).
// fixture: writes the 8 MiB default flash.
// check: compares a windows file with the FIS directory in the image, and the image with a saved copy.
// map: prints the FIS directory of the image, one partition a line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flash_fis.h"
#include "flash_fixture.h"
#include "flash_fuse.h"
#include "flash_model.h"

namespace fsim = kest::flashsim;

namespace {

constexpr const char *kUsage =
    "usage: kest-flashsim serve IMAGE MOUNTPOINT [--base A] [--erase-size N] [--fis-offset O] [--lock-all]\n"
    "                           [--script FILE] [--state-dir DIR] [--ready-fd FD]\n"
    "       kest-flashsim fixture IMAGE [--base A]\n"
    "       kest-flashsim check IMAGE WINDOWS [--base A] [--erase-size N] [--fis-offset O] [--saved SAVED]\n"
    "       kest-flashsim map IMAGE [--fis-offset O]\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// A command line that cannot be meant: what is wrong with it, then the usage.
int Wrong(const std::string &why)
{
    fprintf(stderr, "kest-flashsim: %s\n", why.c_str());
    return Usage();
}

// A file named on the command line, read whole; a file that cannot be opened is said to be so,
// never taken for an empty flash.
bool Load(const std::string &path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    struct stat st;
    if (!in || stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "kest-flashsim: cannot open %s: %s\n", path.c_str(), strerror(errno ? errno : ENOENT));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kest-flashsim: cannot open %s: %s\n", path.c_str(), strerror(EISDIR));
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Why the bytes are no flash image with a FIS directory at `offset`, or an empty string: a whole
// number of erase blocks, and a directory of records with printable names.
std::string NoFlashImage(const std::vector<uint8_t> &image, const fsim::Geometry &geometry, uint64_t offset)
{
    char why[128];
    if (image.empty() || image.size() % geometry.erase_size != 0) {
        snprintf(why, sizeof why, "its size is no whole number of 0x%X-byte erase blocks", geometry.erase_size);
        return why;
    }
    snprintf(why, sizeof why, "no FIS directory at offset 0x%llX", static_cast<unsigned long long>(offset));
    if (offset + fsim::kFisRecordSize > image.size()) return why;
    const std::vector<fsim::FisRecord> records = fsim::ReadFisDirectory(image.data(), image.size(), offset);
    if (records.empty()) return why;
    for (const fsim::FisRecord &r : records) {
        if (r.name.empty()) return why;
        for (unsigned char c : r.name)
            if (c < 0x20 || c >= 0x7F) return why;
    }
    return "";
}

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool Has(const std::string &name) const { return options.count(name) != 0; }
    // The option's number (decimal, 0x hexadecimal or 0 octal) when it is given; false with the
    // reason in *why when it is no such number.
    bool Number(const std::string &name, uint64_t *value, std::string *why) const
    {
        auto it = options.find(name);
        if (it == options.end()) return true;
        char *end = nullptr;
        errno = 0;
        *value = strtoull(it->second.c_str(), &end, 0);
        if (errno == 0 && !it->second.empty() && it->second[0] != '-' && *end == '\0') return true;
        *why = name + ": bad number \"" + it->second + "\"";
        return false;
    }
    // Why the positional arguments are not `names` (e.g. {"IMAGE", "MOUNTPOINT"}), or an empty string.
    std::string Positionals(const char *command, const std::vector<std::string> &names) const
    {
        if (positional.size() > names.size())
            return std::string(command) + " takes " + Listed(names) + "; \"" + positional[names.size()] +
                   "\" is one argument too many";
        if (positional.size() < names.size()) return std::string(command) + " needs " + Listed(names);
        return "";
    }
    static std::string Listed(const std::vector<std::string> &names)
    {
        std::string text;
        for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : " and ") + names[i];
        return text;
    }
};

// The options each command takes; "--lock-all" is the only one without a value. Anything else is
// refused, so that a mistyped option never runs a command that silently does less than was asked.
const std::map<std::string, std::vector<std::string>> kOptions = {
    {"serve", {"--base", "--erase-size", "--fis-offset", "--lock-all", "--script", "--state-dir", "--ready-fd"}},
    {"fixture", {"--base"}},
    {"check", {"--base", "--erase-size", "--fis-offset", "--saved"}},
    {"map", {"--fis-offset"}},
};

bool Parse(int argc, char **argv, Args *args)
{
    const auto known = kOptions.find(argv[1]);
    if (known == kOptions.end()) return false;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word.rfind("-", 0) == 0 && word.size() > 1) {
            const std::vector<std::string> &names = known->second;
            if (std::find(names.begin(), names.end(), word) == names.end()) {
                fprintf(stderr, "kest-flashsim: %s takes no option %s\n", argv[1], word.c_str());
                return false;
            }
            if (word == "--lock-all") {
                args->options[word] = "";
                continue;
            }
            if (i + 1 >= argc) {
                fprintf(stderr, "kest-flashsim: %s needs a value\n", word.c_str());
                return false;
            }
            args->options[word] = argv[++i];
        } else {
            args->positional.push_back(word);
        }
    }
    return true;
}

// The geometry the options give; why it cannot be one, or an empty string.
std::string ReadGeometry(const Args &args, fsim::Geometry *g)
{
    uint64_t base = g->base, erase = g->erase_size, fis = g->fis_offset;
    std::string why;
    if (!args.Number("--base", &base, &why) || !args.Number("--erase-size", &erase, &why) ||
        !args.Number("--fis-offset", &fis, &why))
        return why;
    if (base > UINT32_MAX) return "--base: beyond the 32-bit flash addresses";
    if (erase == 0 || erase > UINT32_MAX) return "--erase-size: from 1 to 0xFFFFFFFF bytes";
    g->base = static_cast<uint32_t>(base);
    g->erase_size = static_cast<uint32_t>(erase);
    g->fis_offset = fis;
    return "";
}

int Serve(const Args &args)
{
    if (const std::string why = args.Positionals("serve", {"IMAGE", "MOUNTPOINT"}); !why.empty()) return Wrong(why);
    fsim::Geometry geometry;
    uint64_t ready = UINT64_MAX;
    std::string why = ReadGeometry(args, &geometry);
    if (why.empty()) args.Number("--ready-fd", &ready, &why);
    if (!why.empty()) return Wrong(why);

    const std::string &path = args.positional[0];
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "kest-flashsim: cannot open the image %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    if (st.st_size <= 0) {
        fprintf(stderr, "kest-flashsim: the image %s is empty: a flash holds at least its FIS directory block\n",
                path.c_str());
        close(fd);
        return 1;
    }
    // The flash's files are served as a directory; a place that is none is a slip of the command
    // line. A dead mount of a killed server (not connected) is let go of below.
    const std::string &mountpoint = args.positional[1];
    struct stat mst;
    const bool there = stat(mountpoint.c_str(), &mst) == 0;
    if ((!there && errno != ENOTCONN) || (there && !S_ISDIR(mst.st_mode))) {
        fprintf(stderr, "kest-flashsim: cannot mount on %s: %s\n", mountpoint.c_str(),
                there ? "not a directory" : strerror(errno));
        close(fd);
        return 2;
    }
    void *map = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "kest-flashsim: cannot map the image %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    fsim::Flash flash(static_cast<uint8_t *>(map), st.st_size, geometry);
    std::string error;
    if (!flash.Start(args.Has("--lock-all"), &error)) {
        fprintf(stderr, "kest-flashsim: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (args.Has("--state-dir") && !flash.KeepStateIn(args.options.at("--state-dir"), &error)) {
        fprintf(stderr, "kest-flashsim: %s\n", error.c_str());
        return 1;
    }
    if (args.Has("--script")) {
        std::ifstream script(args.options.at("--script"));
        if (!script) {
            fprintf(stderr, "kest-flashsim: cannot read the script %s\n", args.options.at("--script").c_str());
            return 1;
        }
        for (std::string line; std::getline(script, line);) {
            if (!flash.Control(line, &error)) {
                fprintf(stderr, "kest-flashsim: %s\n", error.c_str());
                return 1;
            }
        }
    }
    // A server that was killed leaves its mount behind, answering nothing ("Transport endpoint is
    // not connected"); it is let go here, so that the next start can mount again.
    if (stat(mountpoint.c_str(), &mst) != 0 && errno == ENOTCONN && umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
        fprintf(stderr, "kest-flashsim: cannot let go of the dead mount at %s: %s\n", mountpoint.c_str(),
                strerror(errno));
        return 1;
    }
    const int rc = fsim::ServeFlash(flash, mountpoint, ready == UINT64_MAX ? -1 : static_cast<int>(ready));
    msync(map, st.st_size, MS_SYNC);
    munmap(map, st.st_size);
    return rc;
}

int Fixture(const Args &args)
{
    if (const std::string why = args.Positionals("fixture", {"IMAGE"}); !why.empty()) return Wrong(why);
    uint64_t base = 0;
    std::string why;
    if (!args.Number("--base", &base, &why)) return Wrong(why);
    if (base > UINT32_MAX - 0x800000) return Wrong("--base: the 8 MiB flash does not fit above it");
    const std::string &path = args.positional[0];
    // A place the image cannot be written to (a missing directory, say) is refused like an image
    // that cannot be read.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "kest-flashsim: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    close(fd);
    if (!fsim::WriteImage(path, fsim::BuildImage(fsim::DefaultFlashSpec(static_cast<uint32_t>(base))))) {
        fprintf(stderr, "kest-flashsim: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

int Check(const Args &args)
{
    if (const std::string why = args.Positionals("check", {"IMAGE", "WINDOWS"}); !why.empty()) return Wrong(why);
    fsim::Geometry geometry;
    if (const std::string why = ReadGeometry(args, &geometry); !why.empty()) return Wrong(why);
    std::vector<uint8_t> image, text, saved;
    if (!Load(args.positional[0], &image) || !Load(args.positional[1], &text)) return 2;
    if (args.Has("--saved") && !Load(args.options.at("--saved"), &saved)) return 2;
    std::array<fsim::Window, fsim::kDeviceCount> windows{};
    if (!fsim::ParseWindows(std::string(text.begin(), text.end()), &windows)) {
        fprintf(stderr, "kest-flashsim: %s is no windows file\n", args.positional[1].c_str());
        return 1;
    }
    int rc = 0;
    for (const std::string &problem : fsim::CheckWindows(image, geometry, windows)) {
        printf("%s\n", problem.c_str());
        rc = 1;
    }
    if (args.Has("--saved")) {
        const int64_t at = fsim::FirstDifference(image, saved);
        if (at >= 0) {
            // The saved image's directory names the partition as it was before the run.
            printf("the image differs from %s at offset 0x%llX, %s\n", args.options.at("--saved").c_str(),
                   static_cast<unsigned long long>(at), fsim::DescribeOffset(saved, geometry, at).c_str());
            rc = 1;
        }
    }
    return rc;
}

int Map(const Args &args)
{
    if (const std::string why = args.Positionals("map", {"IMAGE"}); !why.empty()) return Wrong(why);
    fsim::Geometry geometry;
    if (const std::string why = ReadGeometry(args, &geometry); !why.empty()) return Wrong(why);
    std::vector<uint8_t> image;
    if (!Load(args.positional[0], &image)) return 2;
    const uint64_t offset = geometry.fis_offset != fsim::kLastBlock ? geometry.fis_offset
                            : image.size() >= geometry.erase_size   ? image.size() - geometry.erase_size
                                                                    : 0;
    if (const std::string why = NoFlashImage(image, geometry, offset); !why.empty()) {
        fprintf(stderr, "kest-flashsim: %s is no flash image: %s\n", args.positional[0].c_str(), why.c_str());
        return 2;
    }
    printf("%-16s  %-10s  %-10s  %-10s\n", "name", "start", "size", "data length");
    for (const fsim::FisRecord &r : fsim::ReadFisDirectory(image.data(), image.size(), offset))
        printf("%-16s  0x%08X  0x%08X  0x%08X\n", r.name.c_str(), r.start, r.size, r.datalen);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    Args args;
    if (argc < 2 || !Parse(argc, argv, &args)) return Usage();
    const std::string command = argv[1];
    if (command == "serve") return Serve(args);
    if (command == "fixture") return Fixture(args);
    if (command == "check") return Check(args);
    if (command == "map") return Map(args);
    return Usage();
}
