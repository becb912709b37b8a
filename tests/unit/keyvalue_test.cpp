#include "kest/err.h"
#include "kest/keyvalue.h"
#include "kest/log.h"
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <seccomp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kest::test::ListDir;
using kest::test::LogCapture;
using kest::test::ReadFile;
using kest::test::TempDir;
using kest::test::WriteFile;

namespace {

const char *const kQuotedFormat = "%s=\"%s\"\n";

// What a call made in a child process returned, with the last-error record it left.
struct Outcome {
    int result = INT_MIN;
    int code = 0;
    char file[64] = "";
};

// Runs body in a forked child, so that it may drop privileges or restrict itself without touching the
// test process.
Outcome InChild(const std::function<int()> &body)
{
    return kest::test::ValueFromChild<Outcome>([&body] {
        Outcome outcome;
        outcome.result = body();
        outcome.code = ZEMRAErrGet();
        snprintf(outcome.file, sizeof(outcome.file), "%s", ZEMRAErrFileGet() ? ZEMRAErrFileGet() : "");
        return outcome;
    });
}

// Makes the given system calls fail with err from now on in this process; with a flag, only the
// calls whose argument argIndex has that flag set. False when the filter cannot be installed.
bool FailSystemCalls(std::initializer_list<int> calls, int err, int argIndex = -1, uint64_t flag = 0)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    bool loaded = true;
    for (int call : calls) {
        const int added =
            argIndex < 0 ? seccomp_rule_add(filter, SCMP_ACT_ERRNO(err), call, 0)
                         : seccomp_rule_add(filter, SCMP_ACT_ERRNO(err), call, 1,
                                            SCMP_CMP(static_cast<unsigned>(argIndex), SCMP_CMP_MASKED_EQ, flag, flag));
        loaded = loaded && added == 0;
    }
    loaded = loaded && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// ---- reading -------------------------------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::string text;
    const char *key;
    int flags;
    int buflen;
    bool nullBuffer;
    int result;
    const char *value;  // what the buffer holds afterwards; null: it is left as it was
    int code;           // the last-error record afterwards; 0: left alone
};

constexpr int kBuf = 64;
const std::string kLongValue(10000, 'x');

// clang-format off
const ReadCase kReadCases[] = {
    {"plain", "key=value\n", "key", 0, kBuf, false, 6, "value", 0},
    {"blanks and quotes around key and value", "  key  =  \"a b\"  \n", "key", 0, kBuf, false, 4, "a b", 0},
    {"second equals sign belongs to the value", "key==v\n", "key", 0, kBuf, false, 3, "=v", 0},
    {"value holding equals signs", "key=a=b\n", "key", 0, kBuf, false, 4, "a=b", 0},
    {"leading equals signs skipped", "=key=v\n", "key", 0, kBuf, false, 2, "v", 0},
    {"nothing after the equals sign", "key=\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"blanks only", "key=   \n", "key", 0, kBuf, false, 1, "", 0},
    {"CRLF line", "key=\r\n", "key", 0, kBuf, false, 1, "", 0},
    {"CRLF value", "key=v\r\n", "key", 0, kBuf, false, 2, "v", 0},
    {"key without equals sign", "key\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"key without equals sign at the end", "key", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"hash comment", "#key=v\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"semicolon comment", ";key=v\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"hash after a blank is a key", " #key=v\n", "#key", 0, kBuf, false, 2, "v", 0},
    {"first line decides even without value", "key=\nkey=v\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"first match", "a=1\nkey=first\nkey=last\n", "key", 0, kBuf, false, 6, "first", 0},
    {"last match", "a=1\nkey=first\nkey=last\n", "key", 1, kBuf, false, 5, "last", 0},
    {"other flag bits ignored", "key=first\nkey=last\n", "key", 2, kBuf, false, 6, "first", 0},
    {"last match with other bits", "key=first\nkey=last\n", "key", 3, kBuf, false, 5, "last", 0},
    {"last match ending without value", "key=v\nkey=\n", "key", 1, kBuf, false, 0, nullptr, 0x2000},
    {"last match after a line without value", "key=\nkey=v\n", "key", 1, kBuf, false, 2, "v", 0},
    {"only the deciding value must fit", "key=long-value\nkey=v\n", "key", 1, 3, false, 2, "v", 0},
    {"keys are case-sensitive", "Key=v\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"the caller's key is not trimmed", "key=v\n", " key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"an empty key matches nothing", "key=v\n=v\n", "", 0, kBuf, false, 0, nullptr, 0x2000},
    {"no end-of-line comments", "a=b # c\n", "a", 0, kBuf, false, 6, "b # c", 0},
    {"single quotes stay", "key='v'\n", "key", 0, kBuf, false, 4, "'v'", 0},
    {"two double quotes", "key=\"\"\n", "key", 0, kBuf, false, 1, "", 0},
    {"lone double quote", "key=\"\n", "key", 0, kBuf, false, 2, "\"", 0},
    {"blanks inside quotes stay", "key = \"  x  \" \n", "key", 0, kBuf, false, 6, "  x  ", 0},
    {"quoted key", "\"key\"=v\n", "key", 0, kBuf, false, 2, "v", 0},
    {"blank inside the key", "ke y=v\n", "ke y", 0, kBuf, false, 2, "v", 0},
    {"last line without newline", "a=1\nkey=v", "key", 0, kBuf, false, 2, "v", 0},
    {"blank lines before", "\n\n  \nkey=v\n", "key", 0, kBuf, false, 2, "v", 0},
    {"only similar keys", "keys=1\nke=2\nakey=3\n", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"empty file", "", "key", 0, kBuf, false, 0, nullptr, 0x2000},
    {"long line", "a=1\nkey=" + kLongValue + "\n", "key", 0, 10001, false, 10001, kLongValue.c_str(), 0},
    {"value of buflen - 1 characters", "key=abcd\n", "key", 0, 5, false, 5, "abcd", 0},
    {"value one character too long", "key=abcd\n", "key", 0, 4, false, -1, nullptr, 0x0100},
    {"non-null buffer of length 0", "key=abcd\n", "key", 0, 0, false, -1, nullptr, 0x0100},
    {"size only", "key=abcd\n", "key", 0, 0, true, 5, nullptr, 0},
    {"size only of an absent key", "a=1\n", "key", 0, 0, true, 0, nullptr, 0x2000},
};
// clang-format on

TEST(FileGetKeyValue, ReadRules)
{
    const char *const kOld = "?";  // short enough to lie within every buflen but 0
    for (const auto &c : kReadCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "settings";
        WriteFile(path, c.text);

        // Bytes past buflen stay 'Z': nothing is written beyond the caller's length.
        std::vector<char> storage(static_cast<size_t>(c.buflen) + 32, 'Z');
        memcpy(storage.data(), kOld, strlen(kOld) + 1);
        char *buf = c.nullBuffer ? nullptr : storage.data();

        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(ZEMRAFileGetKeyValue(path.c_str(), c.key, buf, c.buflen, c.flags), c.result);
        EXPECT_EQ(ZEMRAErrGet(), c.code);
        if (c.code != 0) {
            EXPECT_STREQ(ZEMRAErrFileGet(), "file_get_key_value.cpp");
        }
        EXPECT_STREQ(storage.data(), c.value ? c.value : kOld);
        for (size_t i = std::max<size_t>(c.buflen, strlen(kOld) + 1); i < storage.size(); ++i) {
            ASSERT_EQ(storage[i], 'Z') << "written past buflen at " << i;
        }
    }
}

TEST(FileLineKeyMatch, MatchesTheTrimmedFirstTokenAndCutsTheLineAtItsEqualsSign)
{
    struct Case {
        const char *line;
        const char *key;
        int result;
        const char *lineAfter;  // the line as a C string after the call
        // clang-format off
    } cases[] = {
        {"key=v\n", "key", 1, "key"},
        {"  key  =v", "key", 1, "  key  "},
        {"\"key\"=v", "key", 1, "\"key\""},
        {"key==v", "key", 1, "key"},
        {"=key=v", "key", 1, ""},
        {"key", "key", 1, "key"},
        {"key\n", "key", 1, "key\n"},
        {"\tkey\r\n", "key", 1, "\tkey\r\n"},
        {"#key=v", "key", 0, "#key=v"},
        {";key=v", "key", 0, ";key=v"},
        {" #key=v", "#key", 1, " #key"},
        {"Key=v", "key", 0, "Key"},
        {"key=v", "key ", 0, "key"},
        {"keys=v", "key", 0, "keys"},
        {"", "key", 0, ""},
        {"===", "", 0, ""},
        {" = v", "", 1, " "},
    };
    // clang-format on
    for (const auto &c : cases) {
        std::string line = c.line;
        EXPECT_EQ(ZEMRAFileLineKeyMatch(line.data(), c.key), c.result) << '"' << c.line << '"';
        EXPECT_STREQ(line.c_str(), c.lineAfter) << '"' << c.line << '"';
    }
}

// ---- checking ------------------------------------------------------------------------------------

TEST(FileCheckKeyValue, ComparesIgnoringCaseAndFallsBackToTheDefaultWhenAbsent)
{
    struct Case {
        const char *name;
        const char *text;  // null: no file
        const char *expected;
        int dflt;
        int result;
        int loggedCode;  // code in the debug line; 0: nothing logged
        // clang-format off
    } cases[] = {
        {"equal ignoring case", "key=YES\n", "yes", 7, 1, 0},
        {"quoted", "key=\"Yes\"\n", "yes", 7, 1, 0},
        {"different", "key=no\n", "yes", 7, 0, 0},
        {"absent", "other=yes\n", "yes", 7, 7, 0},
        {"no value", "key=\n", "yes", -3, -3, 0},
        {"empty value against empty text", "key=\"\"\n", "", 7, 1, 0},
        {"missing file", nullptr, "yes", 7, 0, 0x0900},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "kestinfo.conf";
        if (c.text) WriteFile(path, c.text);
        LogCapture log;
        EXPECT_EQ(ZEMRAFileCheckKeyValue(path.c_str(), "key", c.expected, c.dflt), c.result);
        if (c.loggedCode == 0) {
            EXPECT_TRUE(log.messages().empty()) << log.Dump();
        } else {
            char record[32];
            snprintf(record, sizeof(record), "[0x%04X file_get_key_value.cpp:", c.loggedCode);
            EXPECT_TRUE(log.Contains(std::string("ZEMRAFileGetKeyValue(key) failed ") + record, LOG_DEBUG))
                << log.Dump();
        }
    }
}

TEST(FileCheckKeyValue, AValueOf512BytesOrMoreIsAFailedRead)
{
    struct Case {
        size_t length;
        int result;
        bool logged;
    } cases[] = {{511, 1, false}, {512, 0, true}, {600, 0, true}};
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir / "kestinfo.conf";
        const std::string value(c.length, 'y');
        WriteFile(path, "key=" + value + "\n");
        LogCapture log;
        EXPECT_EQ(ZEMRAFileCheckKeyValue(path.c_str(), "key", value.c_str(), 7), c.result) << c.length;
        ASSERT_EQ(log.messages().size(), c.logged ? 1u : 0u) << log.Dump();
        if (c.logged) {
            EXPECT_EQ(log.messages()[0].first, LOG_DEBUG);
            const std::string &message = log.messages()[0].second;
            EXPECT_EQ(message.rfind("file_check_key_value.cpp:", 0), 0u) << message;
            EXPECT_NE(message.find(" ZEMRAFileGetKeyValue(key) failed [0x0100 file_get_key_value.cpp:"),
                      std::string::npos)
                << message;
        }
    }
}

// ---- writing -------------------------------------------------------------------------------------

struct WriteCase {
    const char *name;
    std::optional<std::string> before;  // none: the file does not exist
    const char *key;
    const char *value;
    const char *fmt;
    std::string after;
    int readBack;  // what reading the key gives afterwards
    std::string readValue;
};

const std::string kLongFormat = "%s=%s" + std::string(5000, '#') + "\n";

// clang-format off
const WriteCase kWriteCases[] = {
    {"missing file", std::nullopt, "key", "new", nullptr, "key=new\n", 4, "new"},
    {"replace first, drop duplicates", "a=1\nkey=old\nb=2\nkey=dup\n", "key", "new", nullptr,
     "a=1\nkey=new\nb=2\n", 4, "new"},
    {"duplicate on a last line without newline", "key=old\nkey=dup", "key", "new", nullptr, "key=new\n", 4,
     "new"},
    {"append after a last line without newline", "a=1", "key", "new", nullptr, "a=1\nkey=new\n", 4, "new"},
    {"append to a file ending with a comment", "a=1\n#key=2", "key", "new", nullptr, "a=1\n#key=2\nkey=new\n",
     4, "new"},
    {"empty file", "", "key", "new", nullptr, "key=new\n", 4, "new"},
    {"key text of the line kept", "  Key = old\n", "Key", "new", nullptr, "  Key =new\n", 4, "new"},
    {"quoted key text kept", "\"key\" = \"old\"\n", "key", "new", nullptr, "\"key\" =new\n", 4, "new"},
    {"comments, blank and CRLF lines", "#key=x\n;key=y\n\r\n\nkey=old\r\nz=1\r\n", "key", "new", nullptr,
     "#key=x\n;key=y\n\r\n\nkey=new\nz=1\r\n", 4, "new"},
    {"untouched last line keeps its missing newline", "key=old\nc=3", "key", "new", nullptr, "key=new\nc=3", 4,
     "new"},
    {"matching line without equals sign", "a=1\nkey\n", "key", "new", nullptr, "a=1\nkey=new\n", 4, "new"},
    {"matching line starting with equals sign", "=key=old\n", "key", "new", nullptr, "key=new\n", 4, "new"},
    {"quoted format into a missing file", std::nullopt, "extramsg", "a b", kQuotedFormat, "extramsg=\"a b\"\n", 4,
     "a b"},
    {"quoted format, empty value", "key=\"old\"\n", "key", "", kQuotedFormat, "key=\"\"\n", 1, ""},
    {"default format, empty value", "key=old\n", "key", "", nullptr, "key=\n", 0, ""},
    {"value is data, not a format", "key=old\n", "key", "100%s %n", nullptr, "key=100%s %n\n", 9, "100%s %n"},
    {"NUL bytes in other lines kept", std::string("a\0b=1\nkey=old\nc\0=3\n", 19), "key", "new", nullptr,
     std::string("a\0b=1\nkey=new\nc\0=3\n", 19), 4, "new"},
    {"line format longer than 4093 characters", "a=1", "key", "new", kLongFormat.c_str(),
     "a=1\nkey=new" + std::string(5000, '#') + "\n", 5004, "new" + std::string(5000, '#')},
};
// clang-format on

TEST(FileSetKeyValue, WritesTheExactText)
{
    for (const auto &c : kWriteCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "settings";
        if (c.before) WriteFile(path, *c.before);

        ZEMRAErrSet(0, nullptr, 0);
        ASSERT_EQ(ZEMRAFileSetKeyValue(path.c_str(), c.key, c.value, c.fmt), 1);
        EXPECT_EQ(ZEMRAErrGet(), 0) << "a success leaves the record alone";
        EXPECT_EQ(ReadFile(path), c.after);
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"settings"}) << "no temporary file left";

        std::vector<char> value(8192, '\0');
        EXPECT_EQ(ZEMRAFileGetKeyValue(path.c_str(), c.key, value.data(), static_cast<int>(value.size()), 0),
                  c.readBack);
        if (c.readBack > 0) {
            EXPECT_EQ(std::string(value.data()), c.readValue);
        }
    }
}

TEST(FileSetKeyValue, KeepsOwnerGroupAndPermissionBits)
{
    // As root the file is given to nobody, so that keeping the owner is seen; otherwise it stays ours.
    const bool root = geteuid() == 0;
    const uid_t uid = root ? 65534 : geteuid();
    const gid_t gid = root ? 65534 : getegid();
    for (mode_t mode : {0600, 0640, 0604, 0444, 02640, 04750, 01644}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        TempDir dir;
        const std::string path = dir / "settings";
        WriteFile(path, "a=1\nkey=old\n");
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);

        ASSERT_EQ(ZEMRAFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile(path), "a=1\nkey=new\n");
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"settings"});
    }
}

TEST(FileSetKeyValue, CreatesAMissingFileWithTheDefaultModeForTheCaller)
{
    for (mode_t mask : {022, 077}) {
        TempDir dir;
        const std::string path = dir / "update.message";
        const mode_t saved = umask(mask);
        const int result = ZEMRAFileSetKeyValue(path.c_str(), "extramsg", "x", nullptr);
        umask(saved);
        ASSERT_EQ(result, 1);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadFile(path), "extramsg=x\n");
    }
}

// "/tmp/update.message" is written by root in a directory anyone can write: a FIFO planted there
// must not hold the caller until some writer comes, and stays as it was.
TEST(FileSetKeyValue, AFifoAtTheNameIsRefusedWithoutWaiting)
{
    TempDir dir;
    const std::string path = dir / "update.message";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ZEMRAErrSet(0, nullptr, 0);
    EXPECT_EQ(ZEMRAFileSetKeyValue(path.c_str(), "extramsg", "x", nullptr), -1);
    EXPECT_EQ(ZEMRAErrGet(), ZEMRA_ERR_OPEN);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"update.message"});
}

TEST(FileSetKeyValue, AFailureLeavesTheFileAsItWasAndNoTemporaryFile)
{
    struct Case {
        const char *name;
        std::function<bool()> sabotage;  // run in the child before the call; false: could not be set up
        int code;
        // clang-format off
    } cases[] = {
        {"the file system refuses more data",
         [] {
             // Writes past 4 KiB fail with EFBIG instead of killing the process.
             struct rlimit limit;
             if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
             limit.rlim_cur = 4096;
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         0x0B00},
        {"the rename fails",
         [] { return FailSystemCalls({SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2)}, EIO); },
         0x2800},
        {"the status of the old file cannot be read",
         [] { return FailSystemCalls({SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx)}, EIO); }, 0x2700},
        // Opening the old file for reading creates nothing; only the temporary file is refused.
        {"the temporary file cannot be created",
         [] { return FailSystemCalls({SCMP_SYS(open)}, EACCES, 1, O_CREAT) &&
                     FailSystemCalls({SCMP_SYS(openat)}, EACCES, 2, O_CREAT); },
         0x0900},
        {"the old file cannot be read while it is copied",
         [] { return FailSystemCalls({SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64)}, EIO); }, 0x0B00},
    };
    // clang-format on
    std::string before;
    for (int i = 0; i < 1000; ++i) before += "line" + std::to_string(i) + "=some value\n";
    before += "key=old\n";

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "settings";
        WriteFile(path, before);
        const Outcome outcome =
            InChild([&] { return c.sabotage() ? ZEMRAFileSetKeyValue(path.c_str(), "key", "new", nullptr) : INT_MIN; });
        ASSERT_NE(outcome.result, INT_MIN) << "the failure could not be arranged";
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_STREQ(outcome.file, "file_set_key_value.cpp");
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"settings"});
    }
}

TEST(FileSetKeyValue, DoesNotTruncateAnExistingFileItCannotRead)
{
    TempDir dir;
    const std::string path = dir / "settings";
    WriteFile(path, "a=1\nkey=old\n");
    // The file may be written but not read by its owner; as root the call runs as nobody.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);

    const Outcome outcome = InChild([&] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return INT_MIN;
        return ZEMRAFileSetKeyValue(path.c_str(), "key", "new", nullptr);
    });
    ASSERT_NE(outcome.result, INT_MIN) << "could not run as nobody";
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.code, 0x0900);
    EXPECT_STREQ(outcome.file, "file_set_key_value.cpp");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(path), "a=1\nkey=old\n");
}

// A settings file reached through a link keeps its other keys: the path becomes a regular file of
// the target's lines with the new key, owner and mode of the target, and the target stays as it
// was. A link that leads nowhere becomes a file of the new line alone, and nothing comes into being
// where it points.
TEST(FileSetKeyValue, ALinkAtThePathBecomesAFileOfItsTargetsLinesWithTheNewKey)
{
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> links;  // name -> target
        bool hardLink;                                             // "settings" shares "target"'s inode
        const char *victim;                                        // must not come into being
        const char *after;                                         // "settings" afterwards
        mode_t mode;                                               // and its mode
        // clang-format off
    } cases[] = {
        {"link to a file", {{"settings", "target"}}, false, nullptr, "a=1\nextramsg=\"x\"\nb=2\n", 0600},
        {"hard link to a file", {}, true, nullptr, "a=1\nextramsg=\"x\"\nb=2\n", 0600},
        {"chain of links to a file", {{"settings", "hop"}, {"hop", "target"}}, false, nullptr,
         "a=1\nextramsg=\"x\"\nb=2\n", 0600},
        {"link to a missing file", {{"settings", "victim"}}, false, "victim", "extramsg=\"x\"\n", 0640},
        {"chain of links to a missing file", {{"settings", "hop"}, {"hop", "victim"}}, false, "victim",
         "extramsg=\"x\"\n", 0640},
        {"link to itself", {{"settings", "settings"}}, false, nullptr, "extramsg=\"x\"\n", 0640},
    };
    // clang-format on
    const mode_t mask = umask(027);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir / "target";
        const std::string text = "a=1\nextramsg=\"old\"\nb=2\n";
        WriteFile(target, text);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        for (const auto &[name, to] : c.links) ASSERT_EQ(symlink(to, (dir / name).c_str()), 0);
        if (c.hardLink) {
            ASSERT_EQ(link(target.c_str(), (dir / "settings").c_str()), 0);
        }
        std::vector<std::string> entries = ListDir(dir.path());
        if (c.links.empty() && !c.hardLink) entries.push_back("settings");

        EXPECT_EQ(ZEMRAFileSetKeyValue((dir / "settings").c_str(), "extramsg", "x", kQuotedFormat), 1);
        struct stat st;
        ASSERT_EQ(lstat((dir / "settings").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadFile(dir / "settings"), c.after);
        EXPECT_EQ(ReadFile(target), text);
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        if (c.victim) {
            EXPECT_FALSE(Exists(dir / c.victim));
        }
        EXPECT_EQ(ListDir(dir.path()), entries);
    }
    umask(mask);
}

// ---- refused arguments and failures: the code and the source file that recorded it ---------------

TEST(KeyValueErrors, EachFailureRecordsItsCodeAtItsSourceFile)
{
    TempDir dir;
    const std::string file = dir / "settings";
    const std::string missing = dir / "missing";
    const std::string inMissingDir = dir / "no-such-dir/settings";
    WriteFile(file, "key=value\n");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    const std::string subdir = dir / "sub";
    char buf[kBuf];

    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
        int code;
        const char *source;
        // clang-format off
    } cases[] = {
        {"get: null path", [&] { return ZEMRAFileGetKeyValue(nullptr, "key", buf, kBuf, 0); }, -1, 0x0D00,
         "file_get_key_value.cpp"},
        {"get: null key", [&] { return ZEMRAFileGetKeyValue(file.c_str(), nullptr, buf, kBuf, 0); }, -1, 0x0D00,
         "file_get_key_value.cpp"},
        {"get: negative flags", [&] { return ZEMRAFileGetKeyValue(file.c_str(), "key", buf, kBuf, -1); }, -1,
         0x0D00, "file_get_key_value.cpp"},
        {"get: lowest flags", [&] { return ZEMRAFileGetKeyValue(file.c_str(), "key", buf, kBuf, INT_MIN); }, -1,
         0x0D00, "file_get_key_value.cpp"},
        {"get: null buffer with a length", [&] { return ZEMRAFileGetKeyValue(file.c_str(), "key", nullptr, 5, 0); },
         -1, 0x0D00, "file_get_key_value.cpp"},
        {"get: null buffer with a negative length",
         [&] { return ZEMRAFileGetKeyValue(file.c_str(), "key", nullptr, -1, 0); }, -1, 0x0D00,
         "file_get_key_value.cpp"},
        {"get: missing file", [&] { return ZEMRAFileGetKeyValue(missing.c_str(), "key", buf, kBuf, 0); }, -1,
         0x0900, "file_get_key_value.cpp"},
        {"get: missing directory", [&] { return ZEMRAFileGetKeyValue(inMissingDir.c_str(), "key", buf, kBuf, 0); },
         -1, 0x0900, "file_get_key_value.cpp"},
        {"set: null path", [&] { return ZEMRAFileSetKeyValue(nullptr, "key", "v", nullptr); }, -1, 0x0D00,
         "file_set_key_value.cpp"},
        {"set: null key", [&] { return ZEMRAFileSetKeyValue(file.c_str(), nullptr, "v", nullptr); }, -1, 0x0D00,
         "file_set_key_value.cpp"},
        {"set: null value", [&] { return ZEMRAFileSetKeyValue(file.c_str(), "key", nullptr, nullptr); }, -1,
         0x0D00, "file_set_key_value.cpp"},
        {"set: a directory", [&] { return ZEMRAFileSetKeyValue(subdir.c_str(), "key", "v", nullptr); }, -1, 0x0900,
         "file_set_key_value.cpp"},
        {"set: missing directory", [&] { return ZEMRAFileSetKeyValue(inMissingDir.c_str(), "key", "v", nullptr); },
         -1, 0x0900, "file_set_key_value.cpp"},
        {"check: null path", [&] { return ZEMRAFileCheckKeyValue(nullptr, "key", "value", 7); }, 0, 0x0D00,
         "file_check_key_value.cpp"},
        {"check: null key", [&] { return ZEMRAFileCheckKeyValue(file.c_str(), nullptr, "value", 7); }, 0, 0x0D00,
         "file_check_key_value.cpp"},
        {"check: null expected", [&] { return ZEMRAFileCheckKeyValue(file.c_str(), "key", nullptr, 7); }, 0, 0x0D00,
         "file_check_key_value.cpp"},
        {"match: null line", [&] { return ZEMRAFileLineKeyMatch(nullptr, "key"); }, 0, 0x0D00,
         "file_line_key_match.cpp"},
        {"match: null key", [&] { return ZEMRAFileLineKeyMatch(buf, nullptr); }, 0, 0x0D00,
         "file_line_key_match.cpp"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(buf, "key=value", 10);
        ZEMRAErrSet(0, nullptr, 0);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(ZEMRAErrGet(), c.code);
        EXPECT_STREQ(ZEMRAErrFileGet(), c.source);
        EXPECT_GT(ZEMRAErrLineGet(), 0);
    }
    EXPECT_EQ(ReadFile(file), "key=value\n") << "refused calls leave the file alone";
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"settings", "sub"}));
    EXPECT_TRUE(ListDir(subdir).empty());
}

}  // namespace
