#include "kest/log.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Log, SinkSeesTheFormattedMessageWithSourcePrefixAndErrno)
{
    kest::test::LogCapture log;
    errno = ENOENT;
    ZEMRA_LOG_ERR("file exist: %s, errno=%m", "/x");
    EXPECT_EQ(errno, ENOENT) << "logging must keep the caller's errno";
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].first, LOG_ERR);
    EXPECT_THAT(log.messages()[0].second,
                testing::MatchesRegex(".*log_test\\.cpp:[0-9]+ file exist: /x, errno=No such file or directory"));
}

TEST(Log, LongMessagesAreNotCut)
{
    kest::test::LogCapture log;
    const std::string longText(5000, 'x');
    errno = EIO;
    ZEMRALog(LOG_DEBUG, "%s %m", longText.c_str());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].second, longText + " Input/output error");
}

}  // namespace
