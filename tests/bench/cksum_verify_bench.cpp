// Not a test: verifies a patch directory of about 200 MB in 20 files against its checksum list inside
// the simulated appliance, and prints the time beside that of running the checksum program on the
// same files directly, one run per file, which is the floor the verification cannot go below.
// Exits with 1 when the verification costs 10 % or more over that floor.
//
//   cksum_verify_bench [ROUNDS]
#include "kest/cksum.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appliance.h"
#include "patch_fixture.h"

namespace {

constexpr int kFiles = 20;
constexpr size_t kFileSize = 10 * 1000 * 1000;
const std::string kDir = "/volume1/patch";

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string FileName(int i)
{
    char name[32];
    snprintf(name, sizeof name, "image%02d.bin", i);
    return name;
}

bool WriteFiles(std::vector<std::string> &names)
{
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    std::vector<char> bytes(kFileSize);
    for (int i = 0; i < kFiles; ++i) {
        for (char &b : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<char>(state >> 56);
        }
        names.push_back(FileName(i));
        FILE *f = fopen((kDir + "/" + names.back()).c_str(), "w");
        if (f == nullptr) return false;
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (fclose(f) != 0 || !ok) return false;
    }
    return true;
}

// Runs "/usr/bin/cksum -o 3 FILE" once per file and reads its output, as a caller of the program would.
bool ChecksumDirectly(const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string path = kDir + "/" + name;
        const char *argv[] = {"/usr/bin/cksum", "-o", "3", path.c_str(), nullptr};
        pid_t pid = -1;
        const int err = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buf[256];
        while (err == 0 && read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        int status = 0;
        if (err != 0 || waitpid(pid, &status, 0) != pid || status != 0) return false;
    }
    return true;
}

int Bench(int rounds)
{
    if (mkdir(kDir.c_str(), 0755) != 0) return 2;
    std::vector<std::string> names;
    if (!WriteFiles(names)) return 2;
    kest::sim::WriteChecksumList(kDir, names, true);

    // Both once before timing, so that neither pays for a first touch.
    if (!ChecksumDirectly(names) || ZEMRACksumVerifyDir(kDir.c_str(), 1) != 0) {
        fprintf(stderr, "the checksum program or the verification failed\n");
        return 2;
    }
    double floor = 1e9, verify = 1e9;
    for (int round = 0; round < rounds; ++round) {
        double start = Now();
        if (!ChecksumDirectly(names)) return 2;
        floor = std::min(floor, Now() - start);
        start = Now();
        const int rc = ZEMRACksumVerifyDir(kDir.c_str(), 1);
        verify = std::min(verify, Now() - start);
        if (rc != 0) {
            fprintf(stderr, "verification failed: 0x%04X\n", rc);
            return 2;
        }
    }
    const double overhead = (verify - floor) / floor * 100.0;
    printf("%d files, %zu MB: checksum program alone %.3f s, verification %.3f s, overhead %.1f %% (best of %d)\n",
           kFiles, kFiles * kFileSize / 1000000, floor, verify, overhead, rounds);
    return overhead < 10.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    if (std::string why = kest::sim::Unavailable(); !why.empty()) {
        fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    kest::sim::ApplianceSpec setup;
    setup.volumes[0].size = 512 * kest::sim::MiB;
    kest::sim::RunOptions options;
    options.capture_output = false;
    const kest::sim::Result r = kest::sim::RunInside(
        setup, [rounds] { return Bench(rounds); }, options);
    if (!r.error.empty() || r.signal != 0) {
        fprintf(stderr, "%s\n", r.Describe().c_str());
        return 2;
    }
    return r.status;
}
