// The simulated appliance's stand-in "cksum" and "sfdisk", run as programs on temporary files, and
// the patch-directory fixture, checked with those programs and with the host's own tools.
#include "build_paths.h"
#include "kest/raii.h"
#include "patch_fixture.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace {

using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;
using testing::HasSubstr;

const std::string kCksum = KEST_SIM_CKSUM;
const std::string kSfdisk = KEST_SIM_SFDISK;
const std::string kHostCksum = "/usr/bin/cksum";

struct ToolOutcome {
    int status = -1;  // the exit status; -1 when the program did not exit by itself
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with its standard input from `input` (or /dev/null) in `cwd`, collecting what it
// writes; a program still running after `timeout` is killed and reported as timed out.
ToolOutcome RunTool(const std::vector<std::string> &args, const std::string &input = "/dev/null",
                    const std::string &cwd = "", std::chrono::seconds timeout = std::chrono::seconds(120))
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    kest::UniqueFd outFd(outPipe[0]), errFd(errPipe[0]);
    ToolOutcome run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outOpen ? outFd.get() : -1, POLLIN, 0}, {errOpen ? errFd.get() : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------------------------
// cksum

TEST(SimCksum, IsoCrcOfKnownContents)
{
    struct Case {
        std::string content;
        std::string expected;  // "CRC SIZE"
    };
    // clang-format off
    const Case cases[] = {
        {"123456789", "3421780262 9"},
        {"", "0 0"},
        {"a", "3904355907 1"},
        {"The quick brown fox jumps over the lazy dog", "1095738169 43"},
    };
    // clang-format on
    TempDir dir;
    std::vector<std::string> args = {kCksum, "-o", "3"};
    std::string expected;
    int i = 0;
    for (const Case &c : cases) {
        const std::string path = dir / ("f" + std::to_string(i++));
        WriteFile(path, c.content);
        args.push_back(path);
        expected += c.expected + " " + path + "\n";
    }
    ToolOutcome run = RunTool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);

    // The option's value may also be joined to it, and standard input stands in for a missing name.
    ToolOutcome joined = RunTool({kCksum, "-o3", args[3]});
    EXPECT_EQ(joined.out, "3421780262 9 " + args[3] + "\n");
    ToolOutcome fromStdin = RunTool({kCksum, "-o", "3"}, args[3]);
    EXPECT_EQ(fromStdin.out, "3421780262 9\n");
    ToolOutcome dash = RunTool({kCksum, "-o", "3", args[4], "-"}, args[3]);
    EXPECT_EQ(dash.out, "0 0 " + args[4] + "\n3421780262 9 -\n");
}

TEST(SimCksum, WithoutOptionsPrintsWhatTheHostCksumPrints)
{
    ASSERT_EQ(access(kHostCksum.c_str(), X_OK), 0) << kHostCksum;
    TempDir dir;
    std::string random(1024 * 1024 + 3, '\0');
    std::uint64_t state = 88172645463325252u;
    for (char &c : random) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    // clang-format off
    const std::map<std::string, std::string> files = {
        {"empty", ""}, {"one", "x"}, {"seven", "1234567"}, {"check", "123456789"}, {"random", random},
        {"text", std::string(300000, 'k')},
    };
    // clang-format on
    std::vector<std::string> ours = {kCksum}, host = {kHostCksum};
    for (const auto &[name, content] : files) {
        WriteFile(dir / name, content);
        ours.push_back(dir / name);
        host.push_back(dir / name);
        EXPECT_EQ(RunTool({kCksum}, dir / name).out, RunTool({kHostCksum}, dir / name).out) << name;
    }
    ToolOutcome mine = RunTool(ours), theirs = RunTool(host);
    EXPECT_EQ(mine.status, 0);
    EXPECT_EQ(mine.out, theirs.out);
}

TEST(SimCksum, MissingFilesAndDirectoriesAreReportedWhileTheOthersAreListed)
{
    TempDir dir;
    WriteFile(dir / "a", "123456789");
    WriteFile(dir / "b", "");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> modes = {{"-o", "3"}, {}};
    for (const auto &options : modes) {
        SCOPED_TRACE(options.empty() ? "no options" : "-o 3");
        std::vector<std::string> args = {kCksum};
        args.insert(args.end(), options.begin(), options.end());
        for (const char *name : {"a", "missing", "sub", "b"}) args.push_back(dir / name);
        ToolOutcome run = RunTool(args);
        EXPECT_EQ(run.status, 1);
        const auto lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(Words(lines[0]).at(2), dir / "a");
        EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{options.empty() ? "4294967295" : "0", "0", dir / "b"}));
        EXPECT_EQ(run.err, "cksum: " + (dir / "missing") + ": No such file or directory\ncksum: " + (dir / "sub") +
                               ": Is a directory\n");
    }
    // The message for a missing file is the host tool's own, but for the program's name in front.
    const std::string ours = RunTool({kCksum, dir / "missing"}).err;
    const std::string theirs = RunTool({kHostCksum, dir / "missing"}).err;
    EXPECT_EQ(ours.substr(ours.find(": ")), theirs.substr(theirs.find(": ")));
}

TEST(SimCksum, FifosAndCharacterDevicesAreRefusedWithoutBlocking)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    WriteFile(dir / "a", "123456789");
    ToolOutcome run =
        RunTool({kCksum, "-o", "3", dir / "fifo", "/dev/zero", dir / "a"}, "/dev/null", "", std::chrono::seconds(20));
    ASSERT_FALSE(run.timedOut) << "reading a FIFO or /dev/zero must not hang";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "3421780262 9 " + (dir / "a") + "\n");
    EXPECT_THAT(run.err, HasSubstr("cksum: " + (dir / "fifo") + ": "));
    EXPECT_THAT(run.err, HasSubstr("cksum: /dev/zero: "));
}

TEST(SimCksum, BadOptionsPrintUsageAndFail)
{
    TempDir dir;
    WriteFile(dir / "a", "x");
    const std::vector<std::vector<std::string>> cases = {
        {"-x", dir / "a"}, {"-o", "2", dir / "a"}, {"-o"}, {"-o", "", dir / "a"}};
    for (const auto &options : cases) {
        std::vector<std::string> args = {kCksum};
        args.insert(args.end(), options.begin(), options.end());
        ToolOutcome run = RunTool(args);
        SCOPED_TRACE(testing::PrintToString(options));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr("Usage: cksum"));
    }
}

// A scratch directory on a tmpfs, where reading the holes of a sparse file costs no disk.
class TmpfsScratch {
public:
    TmpfsScratch()
    {
        struct statfs fs {};
        if (statfs("/dev/shm", &fs) != 0 || static_cast<long>(fs.f_type) != TMPFS_MAGIC) return;
        char name[] = "/dev/shm/kest-cksum-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TmpfsScratch()
    {
        if (path_.empty()) return;
        unlink((path_ + "/big").c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(SimCksum, FilesOfFourGiBAndMoreGetTheirFullSizeAndChecksum)
{
    TmpfsScratch scratch;
    if (scratch.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm for a sparse 4 GiB file";
    const std::string path = scratch.path() + "/big";
    const std::uint64_t zeros = std::uint64_t{1} << 32;
    const std::string tail = "tail!";
    {
        kest::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(zeros)),
                  static_cast<ssize_t>(tail.size()));
    }
    // The CRC of 2^32 zero bytes, by doubling a block of zeros with zlib's combination rule.
    std::vector<unsigned char> block(1 << 20, 0);
    uLong crc = crc32(0, block.data(), static_cast<uInt>(block.size()));
    for (std::uint64_t length = block.size(); length < zeros; length *= 2)
        crc = crc32_combine64(crc, crc, static_cast<z_off64_t>(length));
    crc = crc32(crc, reinterpret_cast<const Bytef *>(tail.data()), static_cast<uInt>(tail.size()));

    ToolOutcome iso = RunTool({kCksum, "-o", "3", path});
    EXPECT_EQ(iso.status, 0);
    EXPECT_EQ(iso.out, std::to_string(crc) + " 4294967301 " + path + "\n");
    ToolOutcome posix = RunTool({kCksum, path});
    EXPECT_EQ(posix.out, RunTool({kHostCksum, path}).out);
    EXPECT_THAT(posix.out, HasSubstr(" 4294967301 "));
}

// ---------------------------------------------------------------------------------------------
// sfdisk

std::string HostSfdisk()
{
    for (const char *path : {"/usr/sbin/sfdisk", "/sbin/sfdisk"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

// A sparse 64 MiB disk image with a DOS table written by the host's sfdisk: two primaries, an
// extended partition with two logical ones; slot 4 stays empty.
void MakeDiskImage(const std::string &path)
{
    const std::string sfdisk = HostSfdisk();
    ASSERT_FALSE(sfdisk.empty()) << "the host's sfdisk (package fdisk) is needed";
    {
        kest::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 64 << 20), 0);
    }
    TempDir scratch;
    WriteFile(scratch / "table",
              "label: dos\n"
              "start=2048, size=8192, type=fd\n"
              "start=10240, size=4096, type=83\n"
              "start=16384, size=30000, type=5\n"
              "start=18432, size=2048, type=83\n"
              "start=22528, size=4096, type=82\n");
    ToolOutcome run = RunTool({sfdisk, "-q", "--no-reread", "--no-tell-kernel", path}, scratch / "table");
    ASSERT_EQ(run.status, 0) << run.err;
}

TEST(SimSfdisk, PrintsThePartitionLineOfAHostWrittenTable)
{
    TempDir dir;
    const std::string disk = dir / "disk";
    MakeDiskImage(disk);
    if (HasFatalFailure()) return;
    // clang-format off
    const std::map<int, std::string> expected = {
        {1, "2048 10239 8192 fd Linux raid autodetect"},
        {2, "10240 14335 4096 83 Linux"},
        {3, "16384 46383 30000 5 Extended"},
        {5, "18432 20479 2048 83 Linux"},
        {6, "22528 26623 4096 82 Linux swap / Solaris"},
    };
    // clang-format on
    std::string all;
    for (const auto &[number, line] : expected) {
        ToolOutcome run = RunTool({kSfdisk, "-l", "-uS", "-N" + std::to_string(number), disk});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, disk + std::to_string(number) + " " + line + "\n");
        all += disk + std::to_string(number) + " " + line + "\n";
    }
    // Without -N every partition is listed, in order; the number may also follow -N as a word.
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-uS", disk}).out, all);
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-u", "S", "-N", "2", disk}).out, disk + "2 " + expected.at(2) + "\n");
    // A disk whose name ends in a digit names its partitions with a "p" between.
    ASSERT_EQ(rename(disk.c_str(), (dir / "loop7").c_str()), 0);
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-uS", "-N1", dir / "loop7"}).out, (dir / "loop7p1 ") + expected.at(1) + "\n");
}

std::string MbrWith(const std::vector<std::vector<std::uint32_t>> &entries)  // {slot, id, start, sectors}
{
    std::string mbr(512, '\0');
    for (const auto &e : entries) {
        const std::size_t at = 446 + 16 * e[0];
        mbr[at + 4] = static_cast<char>(e[1]);
        for (int i = 0; i < 4; ++i) {
            mbr[at + 8 + i] = static_cast<char>(e[2] >> (8 * i));
            mbr[at + 12 + i] = static_cast<char>(e[3] >> (8 * i));
        }
    }
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    return mbr;
}

TEST(SimSfdisk, ReadsTheTableBytesAsUnsignedSectorNumbers)
{
    TempDir dir;
    WriteFile(dir / "img", MbrWith({{0, 0x83, 0xFFFFF000u, 0x800}, {1, 0xfd, 63, 438}, {2, 0x42, 1000, 1}}));
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-uS", "-N1", dir / "img"}).out,
              (dir / "img1") + " 4294963200 4294965247 2048 83 Linux\n");
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-uS", "-N2", dir / "img"}).out,
              (dir / "img2") + " 63 500 438 fd Linux raid autodetect\n");
    EXPECT_EQ(RunTool({kSfdisk, "-l", "-uS", "-N3", dir / "img"}).out, (dir / "img3") + " 1000 1000 1 42 Unknown\n");
}

TEST(SimSfdisk, FailuresGoToStderrWithExitStatusOne)
{
    TempDir dir;
    const std::string disk = dir / "disk";
    MakeDiskImage(disk);
    if (HasFatalFailure()) return;
    WriteFile(dir / "blank", std::string(4096, '\0'));
    WriteFile(dir / "short", "MBR");
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {"-l", "-uS", "-N4", disk},          // the empty slot
        {"-l", "-uS", "-N7", disk},          // past the last logical partition
        {"-l", "-uS", "-N0", disk},          {"-l", "-uS", "-Nx", disk},
        {"-l", "-uS", "-N1x", disk},         {"-l", "-uM", "-N1", disk},
        {"-l", "-z", disk},                  {"-l", "-uS", "-N1"},
        {"-uS", "-N1", disk},                {"-l", "-uS", "-N1", dir / "missing"},
        {"-l", "-uS", "-N1", dir / "blank"}, {"-l", "-uS", "-N1", dir / "short"},
        {"-l", "-uS", "-N1", disk, disk},
    };
    // clang-format on
    for (const auto &options : cases) {
        std::vector<std::string> args = {kSfdisk};
        args.insert(args.end(), options.begin(), options.end());
        SCOPED_TRACE(testing::PrintToString(options));
        ToolOutcome run = RunTool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, testing::StartsWith("sfdisk: "));
    }
}

// ---------------------------------------------------------------------------------------------
// The patch fixture, checked against the stand-in cksum and the appliance's list rules.

bool IsRegular(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks "checksum.kest" of `dir` the way the appliance does, with the stand-in cksum for the
// checksums, and names every fault: "no list", "checksum NAME", "spot NAME", "missing NAME",
// "unlisted NAME" (a regular file at the top without a line), "totals", "no totals".
std::vector<std::string> ListProblems(const std::string &dir)
{
    if (access((dir + "/checksum.kest").c_str(), F_OK) != 0) return {"no list"};
    std::vector<std::string> problems;
    std::set<std::string> listed;
    std::uint32_t sizes = 0, positions = 0, sums = 0;
    bool totals = false;
    for (const std::string &line : Lines(ReadFile(dir + "/checksum.kest"))) {
        const auto w = Words(line);
        if (line.rfind("#", 0) == 0) {
            totals = true;
            const std::vector<std::string> expected = {"#Kestcksum", std::to_string(static_cast<std::int32_t>(sizes)),
                                                       std::to_string(static_cast<std::int32_t>(positions)),
                                                       std::to_string(static_cast<std::int32_t>(sums))};
            if (w != expected) problems.push_back("totals");
            break;
        }
        if (w.size() != 5) {
            problems.push_back("malformed " + line);
            continue;
        }
        const std::string &name = w[2];
        const std::string path = dir + "/" + name;
        listed.insert(name);
        const long size = std::stol(w[1]), position = std::stol(w[3]), sum = std::stol(w[4]);
        sizes += static_cast<std::uint32_t>(size);
        positions += static_cast<std::uint32_t>(position);
        sums += static_cast<std::uint32_t>(sum);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            problems.push_back("missing " + name);
            continue;
        }
        if (S_ISFIFO(st.st_mode)) {
            if (w[0] != "0" || size != 0 || position != 51 || sum != 1824) problems.push_back("fifo " + name);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (w[0] != "0" || size != st.st_size || sum != position - size) problems.push_back("link " + name);
            continue;
        }
        const auto cksum = Words(RunTool({kCksum, "-o", "3", name}, "/dev/null", dir).out);
        if (cksum.size() != 3 || cksum[0] != w[0] || cksum[1] != w[1]) problems.push_back("checksum " + name);
        if (size == 0) {
            if (sum != 2767) problems.push_back("spot " + name);
            continue;
        }
        // The offset must already be one that the appliance leaves where it is.
        const long offset = position - size;
        const long count = std::min(size, 4L);
        if (offset < 0 || offset + count > size || (size < 4 && offset != 0)) {
            problems.push_back("spot " + name);
            continue;
        }
        const std::string bytes =
            ReadFile(path).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
        long actual = 0;
        for (unsigned char c : bytes) actual += c;
        if (actual != sum) problems.push_back("spot " + name);
    }
    if (!totals) problems.push_back("no totals");
    for (const std::string &name : kest::test::ListDir(dir))
        if (name != "checksum.kest" && IsRegular(dir + "/" + name) && !listed.count(name))
            problems.push_back("unlisted " + name);
    return problems;
}

std::string Decompressed(const std::string &archive)
{
    ToolOutcome run = RunTool({"/usr/bin/xz", "-dc", archive});
    EXPECT_EQ(run.status, 0) << archive << ": " << run.err;
    return run.out;
}

TEST(PatchFixture, DefaultPatchHoldsEveryFileAndAListThatVerifies)
{
    TempDir dir;
    const kest::sim::PatchDecl defaults;
    kest::sim::WritePatch(dir.path(), defaults);
    EXPECT_EQ(kest::test::ListDir(dir.path()),
              (std::vector<std::string>{"RedBoot.msys", "VERSION", "checksum.kest", "hda1.tgz", "indexdb.txz",
                                        "kesthdpack_img.txz", "packages", "rd.bin", "texts", "vendor", "zImage"}));
    EXPECT_THAT(ListProblems(dir.path()), testing::IsEmpty()) << ReadFile(dir / "checksum.kest");
    EXPECT_EQ(kest::test::ListDir(dir / "packages"), (std::vector<std::string>{"base.spk", "media.spk", "web.spk"}));
    EXPECT_EQ(Decompressed(dir / "hda1.tgz").size(), 256u * 1024);
    EXPECT_FALSE(Decompressed(dir / "indexdb.txz").empty());
    EXPECT_FALSE(Decompressed(dir / "kesthdpack_img.txz").empty());
    EXPECT_EQ(ReadFile(dir / "VERSION"),
              "unique=kest_nv2arm\nmajorversion=6\nminorversion=0\nbuildphase=0\n"
              "productversion=6.0\nbuildnumber=7321\nextractsize=256\n"
              "packageextractsize=10\nindexdbextractsize=20\nkesthdpackimgextractsize=12\n");
    // Different images get different bytes, so that a mix-up shows.
    EXPECT_NE(ReadFile(dir / "zImage").substr(0, 4096), ReadFile(dir / "rd.bin").substr(0, 4096));
}

TEST(PatchFixture, VersionAndArchivesFollowTheDeclaration)
{
    TempDir dir;
    kest::sim::PatchDecl patch;
    patch.version.buildnumber = "7400";
    patch.version.omitted = {"productversion"};
    patch.version.indexdbextractsize = "abc";
    patch.hda1.size = 300 * 1024 + 1;
    patch.hda1.incompressible = true;
    patch.packages.files = {{"one.spk", std::string(2049, 'p')}};
    patch.kesthdpack_img.present = false;
    patch.indexdb.content = "index\n";
    kest::sim::WritePatch(dir.path(), patch);

    EXPECT_EQ(ReadFile(dir / "VERSION"),
              "unique=kest_nv2arm\nmajorversion=6\nminorversion=0\nbuildphase=0\n"
              "buildnumber=7400\nextractsize=301\npackageextractsize=3\n"
              "indexdbextractsize=abc\nkesthdpackimgextractsize=0\n");
    EXPECT_EQ(Decompressed(dir / "hda1.tgz").size(), 300u * 1024 + 1);
    EXPECT_GE(ReadFile(dir / "hda1.tgz").size(), 300u * 1024) << "incompressible content keeps the stream large";
    EXPECT_EQ(Decompressed(dir / "indexdb.txz"), "index\n");
    EXPECT_EQ(access((dir / "kesthdpack_img.txz").c_str(), F_OK), -1);
    EXPECT_THAT(ListProblems(dir.path()), testing::IsEmpty());

    // A whole text replaces the file, and a given stream replaces the archive.
    patch.version.text = "";
    patch.hda1.stream = "not xz";
    kest::sim::WritePatch(dir.path(), patch);
    EXPECT_EQ(ReadFile(dir / "VERSION"), "");
    EXPECT_EQ(ReadFile(dir / "hda1.tgz"), "not xz");
}

TEST(PatchFixture, DeclaredCorruptionsBreakExactlyTheirPart)
{
    struct Case {
        const char *what;
        void (*declare)(kest::sim::ChecksumDecl &);
        std::vector<std::string> problems;
    };
    // clang-format off
    const Case cases[] = {
        {"wrong line", [](kest::sim::ChecksumDecl &c) { c.wrong = {"zImage"}; }, {"checksum zImage"}},
        {"missing file", [](kest::sim::ChecksumDecl &c) { c.removed = {"vendor"}; }, {"missing vendor"}},
        {"unlisted file", [](kest::sim::ChecksumDecl &c) { c.unlisted = {"rd.bin"}; }, {"unlisted rd.bin"}},
        {"no totals", [](kest::sim::ChecksumDecl &c) { c.totals = false; }, {"no totals"}},
        {"no list", [](kest::sim::ChecksumDecl &c) { c.present = false; }, {"no list"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        kest::sim::PatchDecl patch;
        c.declare(patch.checksum);
        kest::sim::WritePatch(dir.path(), patch);
        EXPECT_EQ(ListProblems(dir.path()), c.problems);
    }
    kest::sim::PatchDecl typo;
    typo.checksum.wrong = {"zimage"};
    TempDir dir;
    EXPECT_THROW(kest::sim::WritePatch(dir.path(), typo), std::invalid_argument);
}

TEST(PatchFixture, OptionalFilesAppearOnlyWhenDeclaredAndAreListed)
{
    TempDir dir;
    WriteFile(dir / "host-updater", "#!/bin/sh\n");
    kest::sim::PatchDecl patch;
    patch.noflashupdate = true;
    patch.uboot_script = "#!/bin/sh\nexit 0\n";
    patch.images.vendor.present = false;
    patch.images.zImage.content = "kernel";
    patch.extra_files = {{"updater", "", dir / "host-updater", 0755}};
    const std::string patchDir = dir / "patch";
    kest::sim::WritePatch(patchDir, patch);

    const auto names = kest::test::ListDir(patchDir);
    for (const char *name : {"noflashupdate", "uboot_do_upd.sh", "updater"})
        EXPECT_THAT(names, testing::Contains(name));
    EXPECT_THAT(names, testing::Not(testing::Contains("vendor")));
    EXPECT_EQ(ReadFile(patchDir + "/zImage"), "kernel");
    EXPECT_EQ(ReadFile(patchDir + "/updater"), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(stat((patchDir + "/updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(ListProblems(patchDir), testing::IsEmpty());

    // Writing the default over it takes the optional files away again.
    const kest::sim::PatchDecl defaults;
    kest::sim::WritePatch(patchDir, defaults);
    EXPECT_THAT(kest::test::ListDir(patchDir), testing::Not(testing::Contains("noflashupdate")));
    EXPECT_THAT(kest::test::ListDir(patchDir), testing::Not(testing::Contains("uboot_do_upd.sh")));
    EXPECT_THAT(kest::test::ListDir(patchDir), testing::Contains("vendor"));
}

TEST(PatchFixture, TextsHoldThePreCheckKeysForEachLanguage)
{
    TempDir dir;
    kest::sim::PatchDecl patch;
    patch.texts.languages = {"enu", "ger"};
    patch.texts.values = {{"confirm_continue", "Go on?"}};
    patch.texts.omitted = {"full_volume_desc"};
    kest::sim::WritePatch(dir.path(), patch);
    const std::string expected = "not_enough_version=" + kest::sim::DefaultText("not_enough_version") +
                                 "\nincompatible_desc=" + kest::sim::DefaultText("incompatible_desc") +
                                 "\nnever_support_desc=" + kest::sim::DefaultText("never_support_desc") +
                                 "\nconfirm_continue=Go on?\n";
    EXPECT_EQ(ReadFile(dir / "texts/enu/strings"), expected);
    EXPECT_EQ(ReadFile(dir / "texts/ger/strings"), expected);
    // The version text is a format with exactly one place for the version.
    const std::string format = kest::sim::DefaultText("not_enough_version");
    EXPECT_EQ(format.find('%'), format.rfind('%'));
    EXPECT_THAT(format, HasSubstr("%s"));
}

TEST(ChecksumList, SpotCheckFollowsTheAppliancesRules)
{
    struct Case {
        std::string content;
        std::int32_t offset;
        kest::sim::SpotCheck expected;
    };
    // clang-format off
    const Case cases[] = {
        {"A", 0, {1, 0, 'A'}},
        {"ABCDE", 4, {5, 0, 'A' + 'B' + 'C' + 'D'}},  // too near the end: moved back to the start
        {"0123456789", 8, {10, 4, '4' + '5' + '6' + '7'}},
        {"0123456789", 6, {10, 6, '6' + '7' + '8' + '9'}},
        {"0123456789", 2, {10, 2, '2' + '3' + '4' + '5'}},
        {"xyz", 2, {3, 0, 'x' + 'y' + 'z'}},
        {std::string("\xff\xff\xff\xff", 4), 0, {4, 0, 1020}},
        {"", 5, {0, 0, 2767}},
    };
    // clang-format on
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content + " at " + std::to_string(c.offset));
        WriteFile(dir / "f", c.content);
        const auto spot = kest::sim::ComputeSpotCheck(dir / "f", c.offset);
        EXPECT_EQ(spot.size, c.expected.size);
        EXPECT_EQ(spot.offset, c.expected.offset);
        EXPECT_EQ(spot.sum, c.expected.sum);
    }
    WriteFile(dir / "f", "0123456789");
    EXPECT_THROW(kest::sim::ComputeSpotCheck(dir / "f", 100), std::invalid_argument);

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("eleven-char", (dir / "link").c_str()), 0);
    // clang-format off
    const std::vector<std::pair<std::string, kest::sim::SpotCheck>> kinds = {
        {dir / "fifo", {0, 51, 1824}}, {"/dev/null", {0, 130, 1814}}, {dir / "link", {11, 3, 3}}};
    for (const auto &[path, expected] : kinds) {
        const auto spot = kest::sim::ComputeSpotCheck(path, 3);
        EXPECT_EQ(spot.size, expected.size) << path;
        EXPECT_EQ(spot.offset, expected.offset) << path;
        EXPECT_EQ(spot.sum, expected.sum) << path;
    }
}

TEST(ChecksumList, WrittenForAnySetOfFilesItVerifies)
{
    TempDir dir;
    WriteFile(dir / "a", "123456789");
    WriteFile(dir / "empty", "");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
    kest::sim::WriteChecksumList(dir.path(), {"a", "empty", "fifo", "link"});
    EXPECT_THAT(ListProblems(dir.path()), testing::IsEmpty()) << ReadFile(dir / "checksum.kest");
    const auto lines = Lines(ReadFile(dir / "checksum.kest"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Words(lines[0]).at(0), "3421780262");
    EXPECT_EQ(lines[1], "0 0 empty 0 2767");
    EXPECT_EQ(lines[2], "0 0 fifo 51 1824");

    kest::sim::WriteChecksumList(dir.path(), {"a"}, false);
    EXPECT_EQ(Lines(ReadFile(dir / "checksum.kest")).size(), 1u);
    EXPECT_EQ(ListProblems(dir.path()), (std::vector<std::string>{"no totals", "unlisted empty"}));
}

TEST(ChecksumList, TotalsWrapAroundLikeThirtyTwoBitSums)
{
    const std::vector<kest::sim::ChecksumEntry> entries = {
        {"1", 2000000000, "big1", 2000000100, 1000},
        {"2", 2000000000, "big2", 2000000200, 20},
        {"3", 10, "small", 13, 300},
    };
    // clang-format on
    EXPECT_EQ(kest::sim::FormatChecksumList(entries, true),
              "1 2000000000 big1 2000000100 1000\n"
              "2 2000000000 big2 2000000200 20\n"
              "3 10 small 13 300\n"
              "#Kestcksum -294967286 -294966983 1320\n");
    EXPECT_EQ(kest::sim::FormatChecksumList({entries[2]}, true), "3 10 small 13 300\n#Kestcksum 10 13 300\n");
}

}  // namespace
