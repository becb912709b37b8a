#include "kest/cred.h"
#include "kest/proc.h"
#include "child_process.h"
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <gtest/gtest.h>

#include <string>

using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::RunInChild;
using kest::test::TempDir;
using kest::test::Verdict;
using kest::test::WriteFile;
using kest::test::WriteScript;

namespace {

constexpr int kAuthErr = LOG_AUTH | LOG_ERR;

// "real effective saved" of the user ids, then of the group ids.
std::string Ids()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    return std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su) + " / " + std::to_string(rg) + " " +
           std::to_string(eg) + " " + std::to_string(sg);
}

class Credentials : public testing::Test {
protected:
    TempDir dir;
    uid_t nobodyUid = 0;
    gid_t nobodyGid = 0;
    std::string asNobody, nobodyGroup1, rootFile, linkToRoot, out;

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        const struct passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
        nobodyUid = nobody->pw_uid;
        nobodyGid = nobody->pw_gid;
        // Programs started as nobody must reach their files.
        chmod(dir.path().c_str(), 0755);
        out = dir / "out";
        mkdir(out.c_str(), 0777);
        chmod(out.c_str(), 0777);
        const std::string recordIds = "/usr/bin/grep -E '^(Uid|Gid):' /proc/$$/status\n";
        asNobody = WriteScript(dir / "as-nobody", recordIds);
        nobodyGroup1 = WriteScript(dir / "nobody-group1", recordIds);
        rootFile = WriteScript(dir / "root-file", recordIds);
        linkToRoot = dir / "link";
        if (chown(asNobody.c_str(), nobodyUid, nobodyGid) != 0 || chown(nobodyGroup1.c_str(), nobodyUid, 1) != 0 ||
            symlink(rootFile.c_str(), linkToRoot.c_str()) != 0 ||
            lchown(linkToRoot.c_str(), nobodyUid, nobodyGid) != 0) {
            FAIL() << "cannot set the owners up";
        }
    }
    std::string Nobody3() const
    {
        const std::string u = std::to_string(nobodyUid), g = std::to_string(nobodyGid);
        return u + " " + u + " " + u + " / " + g + " " + g + " " + g;
    }
    std::string NobodyEffective() const
    {
        return "0 " + std::to_string(nobodyUid) + " 0 / 0 " + std::to_string(nobodyGid) + " 0";
    }
};

TEST_F(Credentials, OwnerOfAGroup1FileGetsOnlyTheEffectiveIds)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        v.Check(SetCredentialsByExecutable(nobodyGroup1.c_str(), 1) == 1, "switch failed");
        v.Check(Ids() == NobodyEffective(), "ids " + Ids());
        // The real and saved ids are still root: a later switch is possible.
        v.Check(ResetCredentialsByExecutable(asNobody.c_str(), 1) == 1, "reset failed");
        v.Check(Ids() == Nobody3(), "ids after reset " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, OwnerOfAnyOtherFileGetsAllIdsAndRootIsGoneForGood)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        LogCapture log;
        v.Check(SetCredentialsByExecutable(asNobody.c_str(), 1) == 1, "switch failed");
        v.Check(Ids() == Nobody3(), "ids " + Ids());
        struct passwd root {};
        root.pw_name = const_cast<char *>("root");
        v.Check(ResetCredentials(root, 0) == 0, "ResetCredentials");
        v.Check(ResetCredentialsByName("root", 0) == 0, "ResetCredentialsByName");
        v.Check(ResetCredentialsByExecutable(rootFile.c_str(), 1) == 0, "ResetCredentialsByExecutable");
        v.Check(ResetCredentialsByName(std::string("root"), 0) == 0, "ResetCredentialsByName(string)");
        for (const char *form : {"ResetCredentials!", "ResetCredentialsByName!", "ResetCredentialsByExecutable!"}) {
            v.Check(log.Contains(std::string("ERROR: You shall not pass by ") + form, kAuthErr), form);
        }
        v.Check(Ids() == Nobody3(), "ids changed " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, LinksAreFollowedOnlyWhenAsked)
{
    struct Case {
        int follow;
        bool becomesNobody;
    };
    for (const Case &c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.follow);
        const std::string verdict = RunInChild([&] {
            Verdict v;
            v.Check(SetCredentialsByExecutable(linkToRoot, c.follow) == 1, "switch failed");
            v.Check(Ids() == (c.becomesNobody ? Nobody3() : "0 0 0 / 0 0 0"), "ids " + Ids());
            return v.str();
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST_F(Credentials, ByName)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        LogCapture log;
        v.Check(SetCredentialsByName("kest-no-such-account", 0) == 0, "unknown name accepted");
        v.Check(log.Contains("ERROR: getpwnam(kest-no-such-account) [Name not found]", kAuthErr), log.Dump());
        v.Check(Ids() == "0 0 0 / 0 0 0", "ids changed " + Ids());
        v.Check(SetCredentialsByName("nobody", 1) == 1, "effective switch");
        v.Check(Ids() == NobodyEffective(), "ids " + Ids());
        v.Check(ResetCredentialsByName("nobody", 0) == 1, "full switch");
        v.Check(Ids() == Nobody3(), "ids " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, FailuresAreLoggedAndChangeNothing)
{
    const std::string unowned = dir / "unowned";
    WriteFile(unowned, "");
    ASSERT_EQ(chown(unowned.c_str(), 4242424, 4242424), 0);
    const std::string verdict = RunInChild([&] {
        Verdict v;
        LogCapture log;
        v.Check(SetCredentialsByExecutable(static_cast<const char *>(nullptr), 1) == 0, "null path");
        v.Check(log.Contains("ERROR: path shall NOT be NULL", kAuthErr), "null path message");
        v.Check(SetCredentialsByExecutable((dir / "missing").c_str(), 0) == 0, "missing file");
        v.Check(log.Contains("ERROR: stat(" + dir / "missing" + ") [No such file or directory]", kAuthErr),
                "stat message");
        v.Check(SetCredentialsByExecutable(unowned.c_str(), 1) == 0, "unknown owner");
        v.Check(log.Contains("ERROR: getpwuid(4242424) [UID not found]", kAuthErr), "getpwuid message");
        v.Check(Ids() == "0 0 0 / 0 0 0", "ids changed " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, FailedSupplementaryGroupsAreLogged)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        // Without an effective root the account's groups cannot be set.
        if (SetEffectiveIds(nobodyUid, nobodyGid) != 1) return std::string("setup");
        LogCapture log;
        v.Check(SetCredentialsByName("nobody", 0) == 0, "switch without root accepted");
        v.Check(log.Contains("ERROR: initgroups(nobody, " + std::to_string(nobodyGid) + ") [Operation not permitted]",
                             kAuthErr),
                log.Dump());
        v.Check(Ids() == NobodyEffective(), "ids changed " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, ResetWorksWhileOnlyTheSavedUserIdIsRoot)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        const uid_t u = nobodyUid;
        const gid_t g = nobodyGid;
        if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, 0) != 0)
            return std::string("setup");
        v.Check(ResetCredentialsByName("root", 0) == 1, "reset failed");
        v.Check(Ids() == "0 0 0 / 0 0 0", "ids " + Ids());
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, SetEffectiveIdsToTheCurrentOnesChangesNothing)
{
    const std::string verdict = RunInChild([&] {
        Verdict v;
        v.Check(SetEffectiveIds(0, 0) == 1, "root to root");
        v.Check(Ids() == "0 0 0 / 0 0 0", "ids " + Ids());
        v.Check(SetEffectiveIds(nobodyUid, nobodyGid) == 1, "to nobody");
        v.Check(Ids() == NobodyEffective(), "ids " + Ids());
        v.Check(SetEffectiveIds(nobodyUid, nobodyGid) == 1, "nobody to nobody");
        v.Check(Ids() == NobodyEffective(), "ids " + Ids());
        v.Check(!IsEffectiveOnlyGroup(0, 0) && IsEffectiveOnlyGroup(0, 1) && IsEffectiveOnlyGroup(nobodyUid, 1) &&
                    !IsEffectiveOnlyGroup(1, nobodyGid),
                "group 1 rule");
        return v.str();
    });
    EXPECT_EQ(verdict, "");
}

TEST_F(Credentials, ProgramStartedAsItsOwnerCannotTakeRootBack)
{
    // Even the owner of a group-1 file, whose own switch is effective-only, runs the program with
    // every id its own.
    const std::string u = std::to_string(nobodyUid), g = std::to_string(nobodyGid);
    const std::string all =
        "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n";
    for (const std::string &program : {nobodyGroup1, asNobody}) {
        SCOPED_TRACE(program);
        const std::string verdict = RunInChild([&] {
            Verdict v;
            const int f = open((out + "/ids").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(f, STDOUT_FILENO);
            close(f);
            const int rc =
                ZEMRAProcExecl(program.c_str(), PROC_FORK_OWNER_CREDENTIALS, static_cast<const char *>(nullptr));
            v.Check(rc == 0, "exit status " + std::to_string(rc));
            v.Check(ReadFile(out + "/ids") == all, "Execl: " + ReadFile(out + "/ids"));
            v.Check(Ids() == "0 0 0 / 0 0 0", "the caller's ids changed " + Ids());

            FILE *stream = ZEMRAProcPopen(program.c_str(), "rp", static_cast<char *>(nullptr));
            std::string seen;
            char line[128];
            while (stream && fgets(line, sizeof(line), stream)) seen += line;
            v.Check(stream && ZEMRAProcPclose(stream) == 0, "pipe child failed");
            v.Check(seen == all, "Popen: " + seen);
            v.Check(Ids() == "0 0 0 / 0 0 0", "the caller's ids changed " + Ids());
            return v.str();
        });
        EXPECT_EQ(verdict, "");
    }
}

TEST_F(Credentials, ProgramIsNotStartedWhenTheSwitchFails)
{
    const std::string marker = out + "/ran";
    const std::string unowned = WriteScript(dir / "unowned", "touch " + marker + "\n");
    ASSERT_EQ(chown(unowned.c_str(), 4242424, 4242424), 0);
    EXPECT_EQ(ZEMRAProcExecl(unowned.c_str(), PROC_FORK_OWNER_CREDENTIALS, static_cast<const char *>(nullptr)), 255);
    FILE *stream = ZEMRAProcPopen(unowned.c_str(), "rp", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    const int status = ZEMRAProcPclose(stream);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Without the switch the same program runs.
    EXPECT_EQ(ZEMRAProcExecl(unowned.c_str(), 0, static_cast<const char *>(nullptr)), 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

}  // namespace
