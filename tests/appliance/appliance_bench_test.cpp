// The simulated appliance itself: what a command inside sees, and that nothing is left behind.
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "appliance_test.h"
#include "test_support.h"

namespace kest::sim {
namespace {

using test::ApplianceTest;
using test::Inside;
using test::Shell;

std::string Slurp(const std::string &path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    close(fd);
    return content;
}

TEST_F(ApplianceTest, CommandSeesTheDeclaredSystemFiles) {
    ApplianceSpec spec;
    spec.SetVersion("buildnumber", "7277").SetInfo("unique", "kest_test_model").EnableSwitch("tovira");
    spec.packages = {"PhotoStation", "VideoStation"};
    Result r = Shell(spec,
                     "cat /etc.defaults/VERSION /etc.defaults/kestinfo.conf; ls /var/packages/*/enabled; "
                     "test -d /initrd && echo initrd");
    EXPECT_EQ(0, r.status) << r.Describe();
    EXPECT_EQ("majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"5.2\"\n"
              "buildnumber=\"7277\"\n"
              "unique=\"kest_test_model\"\nos_name=\"NVX\"\ntovira=\"yes\"\n"
              "/var/packages/PhotoStation/enabled\n/var/packages/VideoStation/enabled\n"
              "initrd\n",
              r.out);
}

TEST_F(ApplianceTest, ExitStatusIsTheCommands) {
    struct Case {
        const char *script;
        int status, signal, exit_code;
    } cases[] = {
        {"exit 0", 0, 0, 0},
        {"exit 3", 3, 0, 3},
        {"exit 255", 255, 0, 255},
        {"kill -TERM $$", -1, SIGTERM, 128 + SIGTERM},
    };
    for (const auto &c : cases) {
        Result r = Shell(ApplianceSpec{}, c.script);
        EXPECT_EQ(c.status, r.status) << c.script;
        EXPECT_EQ(c.signal, r.signal) << c.script;
        EXPECT_EQ(c.exit_code, r.ExitCode()) << c.script;
    }
}

TEST_F(ApplianceTest, VolumeHasItsDeclaredFreeSpace) {
    ApplianceSpec spec;
    spec.volumes = {{"/volume1", 48 * MiB, false, {}}, {"/volumeUSB1", 8 * MiB, true, {{"a", "x", 0644}}}};
    Inside(spec, [] {
        struct statfs fs;
        ASSERT_EQ(0, statfs("/volume1", &fs));
        EXPECT_EQ(48 * MiB, fs.f_blocks * fs.f_bsize);
        EXPECT_EQ(48 * MiB, fs.f_bavail * fs.f_bsize);
        kest::test::WriteFile("/volume1/f", std::string(MiB, 'x'));
        ASSERT_EQ(0, statfs("/volume1", &fs));
        EXPECT_EQ(47 * MiB, fs.f_bavail * fs.f_bsize);

        struct statvfs vfs;
        ASSERT_EQ(0, statvfs("/volumeUSB1", &vfs));
        EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
        EXPECT_EQ("x", Slurp("/volumeUSB1/a"));
        EXPECT_EQ(-1, open("/volumeUSB1/b", O_WRONLY | O_CREAT, 0644));
        EXPECT_EQ(EROFS, errno);
    });
}

}  // namespace
}  // namespace kest::sim
