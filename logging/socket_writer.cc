/*
 * Sends log records over a network connection as one JSON object each. NewSocketLogWriter dials
 * the address, wraps the descriptor in a SocketLogWriter and starts its worker. WriteRecord
 * encodes a record with EncodeRecordJSON and sends every byte. Failed reports an error to standard
 * error and closes a stream connection, which Finished also closes. The destructor stops the
 * worker and closes whatever descriptor is still open.
 */
#include "logging/socket_writer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/date.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/utf8.h"

namespace glyphgate::logging {
namespace {

// Connects a socket of network kind `proto` to `hostport`.
base::StatusOr<int> Dial(const std::string& proto, const std::string& hostport) {
  addrinfo hints{};
  if (proto == "tcp" || proto == "tcp4" || proto == "tcp6") {
    hints.ai_socktype = SOCK_STREAM;
  } else if (proto == "udp" || proto == "udp4" || proto == "udp6") {
    hints.ai_socktype = SOCK_DGRAM;
  } else {
    return base::Status::InvalidArgument("dial " + proto + ": unknown network " + proto);
  }
  // A trailing "4" or "6" restricts the lookup to IPv4 or IPv6, while "tcp" and "udp" accept
  // either.
  hints.ai_family = proto.back() == '4' ? AF_INET : proto.back() == '6' ? AF_INET6 : AF_UNSPEC;
  const std::string prefix = "dial " + proto + " " + hostport + ": ";
  base::StatusOr<base::HostPort> split = base::SplitHostPort(hostport);
  if (!split.ok()) return split.status().Prefixed("dial " + proto + " address " + hostport + ": ");
  const std::string& host = split->host;
  const std::string& port = split->port;
  addrinfo* list = nullptr;
  // An empty host, as in ":514", passes null, which getaddrinfo resolves to the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_SYSTEM) return base::ErrnoStatus(prefix + "lookup " + host, errno);
  if (rc != 0) return base::Status::Unavailable(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
  int fd = -1;
  int err = 0;
  // Each address is tried in order until one connects. err keeps the errno of the last failure,
  // and ECONNREFUSED is reported when no failure set one.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int c;
    do {
      c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (c != 0 && errno == EINTR);
    if (c == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return base::ErrnoStatus(prefix + "connect", err ? err : ECONNREFUSED);
  return fd;
}

}  // namespace

std::string JSONQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t n = base::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

base::StatusOr<std::string> EncodeRecordJSON(const LogRecord& record) {
  const int64_t secs = record.created.UnixSeconds();
  // nanos is always 0..999999999 because UnixSeconds rounds down: -0.5 s gives second -1 and
  // 500000000 nanoseconds.
  const int64_t nanos = record.created.unix_nanos - secs * 1000000000;
  // Shifting by the offset and reading a UTC calendar gives the wall time of the record's zone.
  // Years outside 0..9999 are refused.
  const std::tm tm = base::UtcCalendar(static_cast<std::time_t>(secs + record.created.utc_offset));
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return base::Status::InvalidArgument("Time.MarshalJSON: year outside of range [0,9999]");
  }
  std::string created = base::DateStamp(tm, "YYYY-MM-DDThh:mm:ss");
  char buf[64];
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // Trailing zeros are cut, so 500000000 nanoseconds gives ".5"; a whole second has no fraction.
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    created += frac;
  }
  int32_t offset = record.created.utc_offset;
  if (offset == 0) {
    created += 'Z';
  } else {
    // The offset is written in hours and minutes, and leftover seconds are dropped: -19800 gives
    // minutes 330 and "-05:30".
    int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    created += buf;
  }
  std::string out;
  out.reserve(64 + record.source.size() + record.message.size());
  // The level is written as its number, not its name.
  out += "{\"Level\":";
  out += std::to_string(record.level);
  out += ",\"Created\":";
  out += JSONQuote(created);
  out += ",\"Source\":";
  out += JSONQuote(record.source);
  out += ",\"Message\":";
  out += JSONQuote(record.message);
  out += '}';
  return out;
}

SocketLogWriter::SocketLogWriter(int fd, std::string proto, std::string hostport, size_t queue_capacity)
    : AsyncLogWriter(CloseMode::kReturnAtOnce, queue_capacity),
      conn_(fd),
      proto_(std::move(proto)),
      hostport_(std::move(hostport)) {}

SocketLogWriter::~SocketLogWriter() {
  // The worker is stopped before the descriptor is closed, and conn_ is already -1 if CloseTCP
  // ran.
  StopWorker();
  if (conn_ >= 0) ::close(conn_);
}

base::StatusOr<std::shared_ptr<SocketLogWriter>> NewSocketLogWriter(const std::string& proto,
                                                                    const std::string& hostport,
                                                                    size_t queue_capacity) {
  base::StatusOr<int> conn = Dial(proto, hostport);
  if (!conn.ok()) return conn.status().Prefixed(base::Sprintf("NewSocketLogWriter(%q): ", hostport));
  std::shared_ptr<SocketLogWriter> w(new SocketLogWriter(*conn, proto, hostport, queue_capacity));
  w->StartWorker();
  return w;
}

base::Status SocketLogWriter::WriteRecord(const LogRecord& record) {
  base::StatusOr<std::string> msg = EncodeRecordJSON(record);
  if (!msg.ok()) return msg.status();
  size_t off = 0;
  while (off < msg->size()) {
    // send may write only part of the message, so the loop resumes at off until every byte is out
    // and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
    // signal.
    ssize_t n = ::send(conn_, msg->data() + off, msg->size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("write " + proto_ + " " + hostport_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Status::OK();
}

void SocketLogWriter::Failed(const base::Status& error) {
  PrintToStderr(base::Sprintf("SocketLogWriter(%q): %s", hostport_, error.message()) + "\n");
  CloseTCP();
}

void SocketLogWriter::Finished() { CloseTCP(); }

// Only a stream connection is closed when the worker ends; a datagram
// socket stays open until the writer is destroyed.
void SocketLogWriter::CloseTCP() {
  if (proto_ != "tcp" || conn_ < 0) return;
  ::close(conn_);
  // Marking the descriptor closed keeps the destructor from closing it again.
  conn_ = -1;
}

}  // namespace glyphgate::logging
