#include "kest/err.h"
#include "kest/proc.h"
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sys/syscall.h>
#include <thread>
#include <cstring>
#include <functional>
#include <string>

using kest::test::RunInChild;
using kest::test::Verdict;

namespace {

// Interrupts the test's thread with SIGALRM (no SA_RESTART) each time it is blocked in a system
// call, so that every signal costs the wrapper exactly one attempt, however slow the machine. On the
// signal numbered gFeedOnSignal the handler itself writes gFeed into gFeedFd, so that a blocked read
// finds data once it is retried.
volatile sig_atomic_t gSignals = 0;
int gFeedOnSignal = 0;
int gFeedFd = -1;
const char *gFeed = "";

void OnAlarm(int)
{
    gSignals = gSignals + 1;
    if (gSignals == gFeedOnSignal) {
        const ssize_t ignored = write(gFeedFd, gFeed, strlen(gFeed));
        (void)ignored;
    }
}

// The system call the thread is blocked in, from /proc; -1 while it runs in user space.
long BlockedSyscall(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char word[32] = {};
    const int got = fscanf(f, "%31s", word);
    fclose(f);
    if (got != 1 || std::strcmp(word, "running") == 0) return -1;
    return std::strtol(word, nullptr, 10);
}

class Interrupter {
public:
    // Sends up to maxSignals signals, each once the thread is blocked in syscall nr again.
    Interrupter(long nr, int maxSignals) : tid_(gettid())
    {
        struct sigaction act {};
        act.sa_handler = OnAlarm;
        act.sa_flags = 0;
        sigaction(SIGALRM, &act, nullptr);
        thread_ = std::thread([this, nr, maxSignals] {
            for (int sent = 0; sent < maxSignals && !stop_; ++sent) {
                while (!stop_ && BlockedSyscall(tid_) != nr)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (stop_) break;
                syscall(SYS_tgkill, getpid(), tid_, SIGALRM);
                // The handler has run once the count moves: the interrupted call is over.
                while (!stop_ && gSignals <= sent) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Interrupter()
    {
        stop_ = true;
        thread_.join();
    }

private:
    pid_t tid_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ProcRetry, BadParametersAreRefused)
{
    char buf[8];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *stream = fdopen(fds[0], "r");
    ASSERT_NE(stream, nullptr);
    struct Case {
        const char *name;
        std::function<bool()> call;
    };
    // clang-format off
    const Case cases[] = {
        {"fgets null buffer", [&] { return ZEMRAProcFgets(nullptr, 8, stream) == nullptr; }},
        {"fgets size 0", [&] { return ZEMRAProcFgets(buf, 0, stream) == nullptr; }},
        {"fgets negative size", [&] { return ZEMRAProcFgets(buf, -1, stream) == nullptr; }},
        {"fgets null stream", [&] { return ZEMRAProcFgets(buf, 8, nullptr) == nullptr; }},
        {"read count 0", [&] { return ZEMRAProcRead(fds[0], buf, 0) == -1; }},
        {"read fd -1", [&] { return ZEMRAProcRead(-1, buf, 8) == -1; }},
        {"read null buffer", [&] { return ZEMRAProcRead(fds[0], nullptr, 8) == -1; }},
        {"write count 0", [&] { return ZEMRAProcWrite(fds[1], buf, 0) == -1; }},
        {"write fd -1", [&] { return ZEMRAProcWrite(-1, buf, 8) == -1; }},
        {"write null buffer", [&] { return ZEMRAProcWrite(fds[1], nullptr, 8) == -1; }},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZEMRAErrSet(0, "", 0);
        errno = 4242;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_BAD_PARAMETER);
        EXPECT_EQ(errno, 4242);
    }
    fclose(stream);
    close(fds[1]);
}

TEST(ProcRetry, TransfersAndEndOfFileAsTheCallsGiveThem)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = 4242;
    EXPECT_EQ(ZEMRAProcWrite(fds[1], "one\ntwo", 7), 7);
    EXPECT_EQ(errno, 4242);
    close(fds[1]);
    FILE *stream = fdopen(fds[0], "r");
    ASSERT_NE(stream, nullptr);
    char line[16];
    ASSERT_NE(ZEMRAProcFgets(line, sizeof(line), stream), nullptr);
    EXPECT_STREQ(line, "one\n");
    ASSERT_NE(ZEMRAProcFgets(line, sizeof(line), stream), nullptr);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(ZEMRAProcFgets(line, sizeof(line), stream), nullptr);
    EXPECT_EQ(errno, 4242);
    fclose(stream);

    // A line longer than the buffer comes in pieces; a buffer of one byte holds the empty string.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(ZEMRAProcWrite(fds[1], "abcdef\n", 7), 7);
    close(fds[1]);
    stream = fdopen(fds[0], "r");
    ASSERT_NE(stream, nullptr);
    char small[4];
    ASSERT_NE(ZEMRAProcFgets(small, 1, stream), nullptr);
    EXPECT_STREQ(small, "");
    ASSERT_NE(ZEMRAProcFgets(small, sizeof(small), stream), nullptr);
    EXPECT_STREQ(small, "abc");
    ASSERT_NE(ZEMRAProcFgets(small, sizeof(small), stream), nullptr);
    EXPECT_STREQ(small, "def");
    ASSERT_NE(ZEMRAProcFgets(small, sizeof(small), stream), nullptr);
    EXPECT_STREQ(small, "\n");
    fclose(stream);

    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    char buf[8];
    EXPECT_EQ(ZEMRAProcRead(fds[0], buf, sizeof(buf)), 0);
    close(fds[0]);
}

TEST(ProcRetry, InterruptedCallsAreRetriedUpToThreeTimes)
{
    // The feed arrives with the nth signal; three interrupted attempts are the most allowed, so
    // data that comes with the third interruption is never read.
    struct Case {
        const char *call;
        int feedOnSignal;  // 0: never
        bool succeeds;
    };
    // clang-format off
    const Case cases[] = {
        {"read", 1, true}, {"read", 2, true}, {"read", 3, false}, {"read", 0, false},
        {"fgets", 2, true}, {"fgets", 3, false}, {"fgets", 0, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.feedOnSignal));
        const std::string verdict = RunInChild([&] {
            Verdict v;
            int fds[2];
            if (pipe(fds) != 0) return std::string("pipe");
            gFeedFd = fds[1];
            gFeed = "data\n";
            gFeedOnSignal = c.feedOnSignal;
            bool ok;
            std::optional<Interrupter> interrupter;
            interrupter.emplace(SYS_read, 4);
            errno = 4242;
            if (std::string(c.call) == "read") {
                char buf[16] = {};
                const ssize_t n = ZEMRAProcRead(fds[0], buf, sizeof(buf));
                ok = n == 5 && std::string(buf) == "data\n";
                v.Check(ok || n == -1, "read gave " + std::to_string(n));
            } else {
                FILE *stream = fdopen(fds[0], "r");
                char line[16] = {};
                const char *got = ZEMRAProcFgets(line, sizeof(line), stream);
                ok = got == line && std::string(line) == "data\n";
                v.Check(ok || got == nullptr, "fgets gave " + std::string(line));
            }
            const int savedErrno = errno;
            interrupter.reset();
            errno = savedErrno;
            v.Check(ok == c.succeeds, ok ? "succeeded" : "failed");
            v.Check(errno == 4242, "errno " + std::to_string(errno));
            if (!c.succeeds) v.Check(gSignals == 3, "interruptions: " + std::to_string(gSignals));
            return v.str();
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST(ProcRetry, LineInterruptedHalfWayComesBackWhole)
{
    // The first half of the line is already in the stream's buffer when the read for the rest is
    // interrupted; the retry must not lose it.
    const std::string verdict = RunInChild([] {
        int fds[2];
        if (pipe(fds) != 0) return std::string("pipe");
        if (write(fds[1], "1234 56", 7) != 7) return std::string("write");
        gFeedFd = fds[1];
        gFeed = "78 file\n";
        gFeedOnSignal = 2;
        FILE *stream = fdopen(fds[0], "r");
        char line[64] = {};
        const char *got = nullptr;
        {
            Interrupter interrupter(SYS_read, 4);
            got = ZEMRAProcFgets(line, sizeof(line), stream);
        }
        Verdict v;
        v.Check(got == line, "no line");
        v.Check(std::string(line) == "1234 5678 file\n", "line " + std::string(line));
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST(ProcRetry, WriteToAFullPipeFailsAfterThreeInterruptions)
{
    const std::string verdict = RunInChild([] {
        int fds[2];
        if (pipe(fds) != 0) return std::string("pipe");
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(fds[1], block, sizeof(block)) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        gFeedOnSignal = 0;
        ssize_t n = 0;
        int savedErrno = 0;
        {
            Interrupter interrupter(SYS_write, 4);
            errno = 4242;
            n = ZEMRAProcWrite(fds[1], block, 1);
            savedErrno = errno;
        }
        errno = savedErrno;
        Verdict v;
        v.Check(n == -1, "write gave " + std::to_string(n));
        v.Check(errno == 4242, "errno " + std::to_string(errno));
        v.Check(gSignals == 3, "interruptions: " + std::to_string(gSignals));
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

}  // namespace
