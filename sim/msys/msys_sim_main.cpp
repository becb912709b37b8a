// kest-msyssim: the simulated MTD driver of the msys models.
//
//   kest-msyssim serve IMAGE LAYOUT MOUNTPOINT [--script FILE] [--log FILE] [--ready-fd FD]
//   kest-msyssim fixture IMAGE LAYOUT
//   kest-msyssim check IMAGE LAYOUT [--saved SAVED_IMAGE SAVED_LAYOUT]
//
// serve: the image file is the flash and the layout file the driver's table (both kept up to date
// while served); the partitions appear as MOUNTPOINT/mtd0..mtd7 beside MOUNTPOINT/layout, log and
// control (and, with --log, the log as a file that outlives the server).
// fixture: writes the default flash and its table.
// check: checks the table, and compares the image and the table with saved copies.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "msys_fixture.h"
#include "msys_fuse.h"
#include "msys_model.h"

namespace ms = kest::msyssim;

namespace {

constexpr const char *kUsage =
    "usage: kest-msyssim serve IMAGE LAYOUT MOUNTPOINT [--script FILE] [--log FILE] [--ready-fd FD]\n"
    "       kest-msyssim fixture IMAGE LAYOUT\n"
    "       kest-msyssim check IMAGE LAYOUT [--saved SAVED_IMAGE SAVED_LAYOUT]\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;
    bool Has(const std::string &name) const { return options.count(name) != 0; }
    const std::string &Option(const std::string &name, size_t i = 0) const { return options.at(name).at(i); }
};

bool Parse(int argc, char **argv, Args *args)
{
    const std::map<std::string, int> kValues = {{"--script", 1}, {"--log", 1}, {"--ready-fd", 1}, {"--saved", 2}};
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("--", 0) != 0) {
            args->positional.push_back(word);
            continue;
        }
        const auto known = kValues.find(word);
        if (known == kValues.end() || i + known->second >= argc) return false;
        for (int k = 0; k < known->second; ++k) args->options[word].push_back(argv[++i]);
    }
    return true;
}

int Serve(const Args &args)
{
    if (args.positional.size() != 3) return Usage();
    int ready = -1;
    if (args.Has("--ready-fd")) ready = atoi(args.Option("--ready-fd").c_str());

    const std::string &image_path = args.positional[0];
    const std::string &layout_path = args.positional[1];
    ms::Layout layout;
    std::string error;
    if (!ms::ReadLayout(layout_path, &layout, &error)) {
        fprintf(stderr, "kest-msyssim: %s: %s\n", layout_path.c_str(), error.c_str());
        return 1;
    }
    const int fd = open(image_path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != ms::kImageBytes) {
        fprintf(stderr, "kest-msyssim: %s is no flash of %u blocks of %u bytes\n", image_path.c_str(), ms::kUnits,
                ms::kBlockSize);
        if (fd >= 0) close(fd);
        return 1;
    }
    void *map = mmap(nullptr, ms::kImageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "kest-msyssim: cannot map %s: %s\n", image_path.c_str(), strerror(errno));
        return 1;
    }
    int rc = 1;
    {
        ms::Driver driver(static_cast<uint8_t *>(map), layout);
        if (!driver.KeepState(layout_path, args.Has("--log") ? args.Option("--log") : "", &error)) {
            fprintf(stderr, "kest-msyssim: %s\n", error.c_str());
        } else if (args.Has("--script")) {
            std::ifstream script(args.Option("--script"));
            std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
            if (!script && !script.eof()) {
                fprintf(stderr, "kest-msyssim: cannot read %s\n", args.Option("--script").c_str());
            } else if (!driver.Control(text, &error)) {
                fprintf(stderr, "kest-msyssim: %s\n", error.c_str());
            } else {
                rc = ms::ServeDriver(driver, args.positional[2], ready);
            }
        } else {
            rc = ms::ServeDriver(driver, args.positional[2], ready);
        }
    }
    msync(map, ms::kImageBytes, MS_SYNC);
    munmap(map, ms::kImageBytes);
    return rc;
}

int Fixture(const Args &args)
{
    if (args.positional.size() != 2) return Usage();
    const ms::FlashSpec declared = ms::DefaultFlashSpec();
    std::ofstream layout(args.positional[1], std::ios::trunc);
    layout << ms::LayoutText(ms::BuildLayout(declared));
    if (!ms::WriteBytes(args.positional[0], ms::BuildImage(declared)) || !layout.flush()) {
        fprintf(stderr, "kest-msyssim: cannot write the fixture\n");
        return 1;
    }
    return 0;
}

int Check(const Args &args)
{
    if (args.positional.size() != 2) return Usage();
    ms::Layout layout, saved_layout;
    std::string error;
    if (!ms::ReadLayout(args.positional[1], &layout, &error)) {
        printf("%s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> problems = ms::CheckLayout(layout);
    const std::vector<uint8_t> image = ms::ReadImage(args.positional[0]);
    if (image.size() != ms::kImageBytes) problems.push_back(args.positional[0] + " is no flash image");
    if (args.Has("--saved")) {
        if (!ms::ReadLayout(args.Option("--saved", 1), &saved_layout, &error)) {
            problems.push_back(error);
        } else {
            for (const std::string &p :
                 ms::Compare(image, layout, ms::ReadImage(args.Option("--saved")), saved_layout)) {
                problems.push_back(p);
            }
        }
    }
    for (const std::string &p : problems) printf("%s\n", p.c_str());
    return problems.empty() ? 0 : 1;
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
    return Usage();
}
