// The status files at their fixed paths: the progress line, the message and the dated update log.
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appliance_test.h"
#include "status_files.h"
#include "test_support.h"

namespace {

using kest::sim::ApplianceSpec;
using kest::test::ApplianceTest;
using kest::test::Inside;
using kest::test::ReadFile;
using kest::test::WriteFile;

TEST_F(ApplianceTest, ProgressLinesAreCappedAndOverwriteTheStart)
{
    Inside(ApplianceSpec{}, [] {
        struct Step {
            char stage;
            int value;
            const char *file;  // the whole file afterwards
            // clang-format off
        } steps[] = {
            {'A', 10, "A:10:      "},     // a missing file is created
            {'C', 150, "C:100:      "},   // above 100 is written as 100
            {'R', 0, "R:0:        "},     // the tail of the longer line is blanked, not cut
            {'A', -26, "A:-26:      "},
            {'P', 40, "P:40:       "},
        };
        // clang-format on
        for (const Step &s : steps) {
            EXPECT_EQ(UPDTSetProgress(s.stage, s.value), 0);
            EXPECT_EQ(ReadFile("/tmp/update.progress"), s.file) << s.stage << s.value;
        }
    });
}

TEST_F(ApplianceTest, ProgressLockedByAnotherProcessKeepsItsLine)
{
    Inside(ApplianceSpec{}, [] {
        // The lock is taken on the file the run made: a file that stood there before is not the run's.
        ASSERT_EQ(UPDTSetProgress('P', 40), 0);
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open("/tmp/update.progress", O_RDWR);
            char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char c = 'n';
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');

        EXPECT_EQ(UPDTSetProgress('P', 50), -2);
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "P:40:      ");

        close(release[1]);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(UPDTSetProgress('P', 50), 0);
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "P:50:      ");
    });
}

// What is planted where the progress goes, a link or a hard link to a file of root's, is replaced
// by the run's own file, never written through.
TEST_F(ApplianceTest, ProgressReplacesWhatIsPlantedInTmp)
{
    Inside(ApplianceSpec{}, [] {
        WriteFile("/var/precious", "keep");
        ASSERT_EQ(symlink("/var/precious", "/tmp/update.progress"), 0);
        EXPECT_EQ(UPDTSetProgress('A', 10), 0);
        EXPECT_EQ(ReadFile("/var/precious"), "keep");
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "A:10:      ");

        WriteFile("/tmp/root-only", "keep");
        ASSERT_EQ(chmod("/tmp/root-only", 0600), 0);
        ASSERT_EQ(unlink("/tmp/update.progress"), 0);
        ASSERT_EQ(link("/tmp/root-only", "/tmp/update.progress"), 0);
        EXPECT_EQ(UPDTSetProgress('P', 20), 0);
        EXPECT_EQ(ReadFile("/tmp/root-only"), "keep");
        struct stat st {};
        ASSERT_EQ(lstat("/tmp/update.progress", &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "P:20:      ");
    });
}

// A directory where the progress goes cannot be replaced: the update hears of it once in the system
// log instead of at every line, and the directory keeps what it holds.
TEST_F(ApplianceTest, RefusedProgressFileIsLeftAloneAndLoggedOnce)
{
    const kest::sim::Result r = Inside(ApplianceSpec{}, [] {
        ASSERT_EQ(mkdir("/tmp/update.progress", 0755), 0);
        WriteFile("/tmp/update.progress/inside", "keep");
        for (int value : {10, 20, 30}) EXPECT_EQ(UPDTSetProgress('P', value), -1);
        EXPECT_EQ(ReadFile("/tmp/update.progress/inside"), "keep");
    });
    const std::string line = "progress not written: /tmp/update.progress cannot be opened [Is a directory]";
    const size_t first = r.syslog.find(line);
    EXPECT_NE(first, std::string::npos) << r.syslog;
    EXPECT_EQ(r.syslog.find(line, first + 1), std::string::npos) << r.syslog;
}

TEST_F(ApplianceTest, MessageIsQuotedAndWrittenOverTheStart)
{
    Inside(ApplianceSpec{}, [] {
        EXPECT_EQ(UPDTSetMessage("extramsg", "a longer first message"), 0);
        EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"a longer first message\"");
        EXPECT_EQ(UPDTSetMessage("extramsg", "short"), 0);
        EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"short\"er first message\"");
        std::string longText(2000, 'x');
        EXPECT_EQ(UPDTSetMessage("extramsg", longText.c_str()), 0);
        EXPECT_EQ(ReadFile("/tmp/update.message").size(), 1023u);
    });
}

// True when the line is a local time "YYYY/MM/DD hh:mm:ss", a tab and the message.
bool IsDatedLine(const std::string &line, const std::string &message)
{
    const std::string shape = "dddd/dd/dd dd:dd:dd\t";
    if (line.size() != shape.size() + message.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return line.compare(shape.size(), std::string::npos, message) == 0;
}

TEST_F(ApplianceTest, UpdateLogGetsDatedLines)
{
    Inside(ApplianceSpec{}, [] {
        UPDTLogUpdate("Start of the update...");
        UPDTLogUpdate(nullptr);
        UPDTLogUpdate("100% done: %s %n");
        std::istringstream log(ReadFile("/var/log/kestupdate.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u) << log.str();
        EXPECT_TRUE(IsDatedLine(lines[0], "Start of the update...")) << lines[0];
        EXPECT_TRUE(IsDatedLine(lines[1], "100% done: %s %n")) << lines[1];
    });
}

}  // namespace
