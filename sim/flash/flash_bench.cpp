// Measures dd into and out of a simulated partition of 8 MiB, with the block sizes the updater uses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "flash_server.h"
#include "sim_support.h"

namespace fsim = kest::flashsim;

namespace {

constexpr uint32_t kPartition = 8u << 20;

double Run(const std::string &command)
{
    const auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main()
{
    std::string error;
    if (!fsim::EnterPrivateMountNamespace(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const kest::sim::TempDir scratch("kest-flashsim-bench.XXXXXX");
    const std::string &dir = scratch.path();
    const std::string mountpoint = dir + "/mnt";
    std::system(("mkdir -p " + mountpoint).c_str());

    // 16 MiB of flash whose "rd.gz" is an erased 8 MiB partition.
    fsim::FlashSpec setup;
    setup.flash_size = 16u << 20;
    setup.geometry.erase_size = 0x10000;
    // clang-format off
    setup.parts = {
        {"RedBoot", 0x000000, 0x040000, 0x1000},        {"zImage", 0x040000, 0x040000, 0x1000},
        {"rd.gz", 0x080000, kPartition, 0},             {"vendor", 0x880000, 0x740000, 0x1000},
        {"RedBoot Config", 0xFC0000, 0x030000, 0x1000}, {"FIS Directory", 0xFF0000, 0x010000, 0x10000},
    };
    // clang-format on
    fsim::WriteImage(dir + "/flash.img", fsim::BuildImage(setup));
    fsim::WriteImage(dir + "/source", fsim::PartitionImage("bench", kPartition));

    fsim::FlashServer server;
    fsim::FlashServer::Options options;
    options.executable = KEST_FLASHSIM_PATH;
    options.image = dir + "/flash.img";
    options.mountpoint = mountpoint;
    options.geometry = setup.geometry;
    if (!server.Start(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const double mib = kPartition / 1e6;
    int rc = 0;
    // The median of a few runs: a single one mostly measures how busy the machine is.
    auto median = [](const std::string &command) {
        std::vector<double> times;
        for (int i = 0; i < 7; ++i) times.push_back(Run(command));
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    for (const char *bs : {"131072", "16384"}) {
        const double in = median("/bin/dd if=" + dir + "/source of=" + server.Device(2) + " bs=" + bs + " 2>/dev/null");
        const double out = median("/bin/dd if=" + server.Device(2) + " of=" + dir + "/back bs=" + bs + " 2>/dev/null");
        const bool same = fsim::FirstDifference(fsim::ReadImage(dir + "/source"), fsim::ReadImage(dir + "/back")) < 0;
        printf("dd bs=%-6s  8 MiB into the flash: %7.1f MB/s   out of it: %7.1f MB/s%s\n", bs, mib / in, mib / out,
               same ? "" : "   (read-back DIFFERS)");
        if (!same) rc = 1;
    }
    server.Stop();
    return rc;
}
