// The kinds of the file layer's system errors: a full disk and a refused write
// are kinds of their own, which the game download stops on.
#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace launcher;

TEST(FileErrors, NoSpaceAndRefusedWritesHaveKindsOfTheirOwn) {
  struct Case {
    int code;
    ErrorKind kind;      // errno_kind, with Write otherwise
    ErrorKind io_kind;   // io_error_from_errno
  } cases[] = {
      {ENOSPC, ErrorKind::NoSpace, ErrorKind::NoSpace},
      {EDQUOT, ErrorKind::NoSpace, ErrorKind::NoSpace},
      {EROFS, ErrorKind::AccessDenied, ErrorKind::AccessDenied},
      {EACCES, ErrorKind::AccessDenied, ErrorKind::AccessDenied},
      {EPERM, ErrorKind::AccessDenied, ErrorKind::AccessDenied},
      {ENOENT, ErrorKind::Write, ErrorKind::NotFound},
      {EFBIG, ErrorKind::Write, ErrorKind::TooLarge},
      {EIO, ErrorKind::Write, ErrorKind::Other},
      {ENOTDIR, ErrorKind::Write, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    EXPECT_EQ(errno_kind(c.code, ErrorKind::Write), c.kind);
    auto io = io_error_from_errno(c.code);
    EXPECT_EQ(io.kind, c.io_kind);
    EXPECT_EQ(io.code, c.code);
    EXPECT_EQ(io.text, std::strerror(c.code));
  }
}
