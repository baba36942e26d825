/*
 * Tests Status and StatusOr. ErrnoStatus joins the caller's text to the strerror message with ": "
 * and maps the errno to a Code. Prefixed adds text only to a failure's message. A StatusOr holds
 * either a value or a failing Status, never both and never neither.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace glyphgate::base {
namespace {

TEST(ErrnoStatus, KeepsStrerrorTextAndPicksACode) {
  struct Case {
    std::string what;
    int err;
    ReasonCase reason_case;
    Code code;
    std::string message;
  };
  // EAGAIN maps to kDeadlineExceeded and ENOTDIR to kNotFound. With an empty `what` the strerror
  // text stands alone, and kLowerFirst lowers only its first letter.
  const Case cases[] = {
      {"open /x", ENOENT, ReasonCase::kAsIs, Code::kNotFound, "open /x: No such file or directory"},
      {"read f", EACCES, ReasonCase::kAsIs, Code::kPermissionDenied, "read f: Permission denied"},
      {"open a/b", ENOTDIR, ReasonCase::kAsIs, Code::kNotFound, "open a/b: Not a directory"},
      {"dial", ECONNREFUSED, ReasonCase::kAsIs, Code::kUnavailable, "dial: Connection refused"},
      {"recv", EAGAIN, ReasonCase::kAsIs, Code::kDeadlineExceeded, "recv: Resource temporarily unavailable"},
      {"open", EMFILE, ReasonCase::kAsIs, Code::kResourceExhausted, "open: Too many open files"},
      {"", ENOENT, ReasonCase::kAsIs, Code::kNotFound, "No such file or directory"},
      {"stat ./glyphgate.conf", ENOENT, ReasonCase::kLowerFirst, Code::kNotFound,
       "stat ./glyphgate.conf: no such file or directory"},
      {"read x", EIO, ReasonCase::kLowerFirst, Code::kIOError, "read x: input/output error"},
  };
  for (const Case& c : cases) {
    const Status s = ErrnoStatus(c.what, c.err, c.reason_case);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << c.message;
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST(Status, PrefixKeepsTheCodeAndLeavesSuccessAlone) {
  const Status s = Status::NotFound("no such key").Prefixed("redis: ");
  EXPECT_EQ(s.code(), Code::kNotFound);
  EXPECT_EQ(s.message(), "redis: no such key");
  EXPECT_TRUE(Status::OK().Prefixed("x: ").ok());
  EXPECT_EQ(Status::OK().Prefixed("x: ").message(), "");
  // A code of kOk means success, whatever text came with it.
  EXPECT_EQ(Status(Code::kOk, "ignored"), Status::OK());
}

TEST(StatusOr, HoldsAValueOnlyOnSuccess) {
  StatusOr<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.status().ok());
  EXPECT_EQ(*good, "v");

  StatusOr<std::string> bad = Status::Unavailable("redis: connection refused");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), Code::kUnavailable);
  // Reading the value of a failure is a broken precondition, never a
  // default value that looks like an answer.
  EXPECT_THROW((void)bad.value(), std::logic_error);

  // Success without a value cannot be made.
  StatusOr<int> empty = Status::OK();
  // Constructing from Status::OK() leaves the StatusOr failed with kInternal. An ok() of true
  // therefore always comes with a value.
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().code(), Code::kInternal);

  // Move-only values and conversions.
  StatusOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  // value() on an rvalue StatusOr moves the unique_ptr out, which is how a move-only value is
  // taken.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
  // A string literal converts to the held std::string rather than to a Status.
  StatusOr<std::string> from_literal = "text";
  EXPECT_EQ(from_literal.value(), "text");
}

}  // namespace
}  // namespace glyphgate::base
