/*
 * Renders an Error as text in three ways: a structured form for describe, a short one for display,
 * and the bare text for a stream. In the first two the error number decides the shape: 0 selects
 * the one for the launcher's own errors, anything else the one for system errors.
 */
#include "base/error.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <ostream>

namespace launcher {
namespace {

// The name of a system error number in describe().
const char* errno_name(int code) {
  // Several numbers may share a name, as EACCES and EPERM do. On Linux EWOULDBLOCK equals EAGAIN
  // and ENOTSUP equals EOPNOTSUPP, so those are covered already, and a case for either would be a
  // duplicate that does not compile.
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case ESPIPE: return "NotSeekable";
    case ENOMEM: return "OutOfMemory";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EPIPE: return "BrokenPipe";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ESTALE: return "StaleNetworkFileHandle";
    case E2BIG: return "ArgumentListTooLong";
    case EDEADLK: return "Deadlock";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    default: return "Uncategorized";
  }
}

// The name of an error of the launcher's own in describe().
const char* custom_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::TooLarge: return "FileTooLarge";
    default: return "InvalidInput";
  }
}

}  // namespace

std::string Error::describe() const {
  if (code == 0) {
    return std::string("Custom { kind: ") + custom_kind_name(kind) + ", error: " + launcher::text::debug_quote(text) + " }";
  }
  // The name comes from the number and the kind is not consulted: code 13 on Linux (EACCES) gives
  // PermissionDenied even when the kind is Other.
  return "Os { code: " + std::to_string(code) + ", kind: " + errno_name(code) +
         ", message: " + launcher::text::debug_quote(text) + " }";
}

std::string Error::display() const {
  if (code == 0) return text;
  return text + " (os error " + std::to_string(code) + ")";
}

// Kind and number are left out, so two errors that differ only in those print alike.
std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }

}  // namespace launcher
