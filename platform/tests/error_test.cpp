// Tests of the Error made from a Boost or Asio code: the text the user sees
// is the code's own, and the kind of failure can still be told apart.
#include "platform/error.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "platform/os_net.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(FromCode, KeepsTheMessageAndTellsTheKindApart) {
  const error_code cases[] = {
      asio::error::eof,
      asio::error::operation_aborted,
      asio::error::timed_out,
      asio::error::connection_reset,
      asio::error::host_not_found,
      make_error_code(boost::system::errc::too_many_files_open),
  };
  for (const error_code& ec : cases) {
    SCOPED_TRACE(ec.message());
    platform::Error e = platform::fromCode(ec);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), ec.message());
    EXPECT_TRUE(e.is(ec));
    for (const error_code& other : cases) {
      if (other != ec) {
        EXPECT_FALSE(e.is(other)) << other.message();
      }
    }
  }
  EXPECT_FALSE(platform::fromCode(error_code{}));
  EXPECT_FALSE(platform::Error().is(asio::error::eof));
  // Another text with the same code is still that kind of failure.
  EXPECT_TRUE(platform::Error("reading: cut", static_cast<std::error_code>(error_code(asio::error::eof)))
                  .is(asio::error::eof));
}

// The accept loop gets its errors as Errors and asks Boost's question of
// them again: the code made back from the standard one must answer as the
// original did.
TEST(FromCode, ABoostCodeMadeBackAnswersAsTheOriginal) {
  const error_code cases[] = {
      make_error_code(boost::system::errc::too_many_files_open),
      make_error_code(boost::system::errc::connection_aborted),
      asio::error::no_buffer_space,
      asio::error::connection_reset,
      asio::error::operation_aborted,
      asio::error::bad_descriptor,
  };
  for (const error_code& ec : cases) {
    error_code back(platform::fromCode(ec).code());
    EXPECT_EQ(platform::isTemporaryAcceptError(back), platform::isTemporaryAcceptError(ec)) << ec.message();
  }
}

}  // namespace
