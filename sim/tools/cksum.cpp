// Stand-in for the appliance's "/usr/bin/cksum".
//
//   cksum -o 3 [FILE...]   one line "CRC SIZE NAME" per file, CRC-32 of ISO/IEC 8802-3
//   cksum [FILE...]        one line "CRC SIZE NAME" per file, the POSIX cksum CRC
//
// Without a file (or with "-") it reads its standard input and prints "CRC SIZE". A file that cannot
// be read gets a message on stderr and makes the exit status 1; the other files are still listed.
// FIFOs, character devices and sockets named on the command line are refused rather than read: a
// FIFO without a writer would block for ever and /dev/zero never ends.
#include "crc.h"
#include "kest/raii.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Algorithm { Posix, Iso8802 };

void Usage() { std::fprintf(stderr, "Usage: cksum [-o 3] [FILE]...\n"); }

struct Sum {
    std::uint32_t crc;
    std::uint64_t size;
};

// Reads fd to its end; false with errno set when a read fails.
bool SumFd(int fd, Algorithm algorithm, Sum &sum)
{
    // In .bss: only the pages a read fills are ever touched, so that a run over a small image
    // costs no more than the image (the updater starts this program for every file it checks).
    static unsigned char buffer[1 << 20];
    kest::sim::Iso8802Crc iso;
    kest::sim::PosixCrc posix;
    std::uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (algorithm == Algorithm::Iso8802)
            iso.Update(buffer, static_cast<std::size_t>(n));
        else
            posix.Update(buffer, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    sum.crc = algorithm == Algorithm::Iso8802 ? iso.value() : posix.Finish(size);
    sum.size = size;
    return true;
}

bool SumFile(const char *name, Algorithm algorithm)
{
    if (std::strcmp(name, "-") == 0) {
        Sum sum{};
        if (!SumFd(STDIN_FILENO, algorithm, sum)) {
            std::fprintf(stderr, "cksum: -: %s\n", std::strerror(errno));
            return false;
        }
        std::printf("%" PRIu32 " %" PRIu64 " -\n", sum.crc, sum.size);
        return true;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer before we can look at what it is.
    kest::UniqueFd fd(::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "cksum: %s: not a regular file\n", name);
        return false;
    }
    Sum sum{};
    if (!SumFd(fd.get(), algorithm, sum)) {
        std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    std::printf("%" PRIu32 " %" PRIu64 " %s\n", sum.crc, sum.size, name);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Algorithm algorithm = Algorithm::Posix;
    opterr = 0;
    int opt;
    // "+": options end at the first file name, as on the appliance.
    while ((opt = ::getopt(argc, argv, "+o:")) != -1) {
        if (opt == 'o') {
            if (std::strcmp(optarg, "3") != 0) {
                std::fprintf(stderr, "cksum: unsupported algorithm: %s\n", optarg);
                Usage();
                return 1;
            }
            algorithm = Algorithm::Iso8802;
            continue;
        }
        if (optopt == 'o')
            std::fprintf(stderr, "cksum: option requires an argument -- 'o'\n");
        else
            std::fprintf(stderr, "cksum: invalid option -- '%c'\n", optopt);
        Usage();
        return 1;
    }

    bool ok = true;
    if (optind == argc) {
        Sum sum{};
        if (SumFd(STDIN_FILENO, algorithm, sum)) {
            std::printf("%" PRIu32 " %" PRIu64 "\n", sum.crc, sum.size);
        } else {
            std::fprintf(stderr, "cksum: -: %s\n", std::strerror(errno));
            ok = false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (!SumFile(argv[i], algorithm)) ok = false;
        // Keep stdout and stderr in the order the files were named.
        std::fflush(stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "cksum: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
