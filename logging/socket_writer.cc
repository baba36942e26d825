#include "logging/socket_writer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace glyphgate::logging {
namespace {

// Splits "host:port" or "[host]:port".
base::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  auto missing = [&](const char* what) {
    return base::Status::InvalidArgument("address " + hostport + ": " + what);
  };
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return missing("missing ']' in address");
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') return missing("missing port in address");
    *host = hostport.substr(1, close - 1);
    *port = hostport.substr(close + 2);
    return base::Status::OK();
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return missing("missing port in address");
  *host = hostport.substr(0, colon);
  if (host->find(':') != std::string::npos) return missing("too many colons in address");
  *port = hostport.substr(colon + 1);
  return base::Status::OK();
}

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
  hints.ai_family = proto.back() == '4' ? AF_INET : proto.back() == '6' ? AF_INET6 : AF_UNSPEC;
  const std::string prefix = "dial " + proto + " " + hostport + ": ";
  std::string host, port;
  if (base::Status split = SplitHostPort(hostport, &host, &port); !split.ok()) {
    return split.Prefixed("dial " + proto + " ");
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_SYSTEM) return base::ErrnoStatus(prefix + "lookup " + host, errno);
  if (rc != 0) return base::Status::Unavailable(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
  int fd = -1;
  int err = 0;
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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t ValidUTF8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + need >= s.size()) return 0;  // truncated
  unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return need + 1;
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
    size_t n = ValidUTF8Length(s, i);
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
  const int64_t kNano = 1000000000;
  int64_t secs = record.Created.unix_nanos / kNano;
  int64_t nanos = record.Created.unix_nanos % kNano;
  if (nanos < 0) {
    nanos += kNano;
    secs -= 1;
  }
  std::time_t local = static_cast<std::time_t>(secs + record.Created.utc_offset);
  std::tm tm{};
  if (!gmtime_r(&local, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return base::Status::InvalidArgument("Time.MarshalJSON: year outside of range [0,9999]");
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string created = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    created += frac;
  }
  int32_t offset = record.Created.utc_offset;
  if (offset == 0) {
    created += 'Z';
  } else {
    int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    created += buf;
  }
  std::string out;
  out.reserve(64 + record.Source.size() + record.Message.size());
  out += "{\"Level\":";
  out += std::to_string(record.Level);
  out += ",\"Created\":";
  out += JSONQuote(created);
  out += ",\"Source\":";
  out += JSONQuote(record.Source);
  out += ",\"Message\":";
  out += JSONQuote(record.Message);
  out += '}';
  return out;
}

SocketLogWriter::SocketLogWriter(int fd, std::string proto, std::string hostport)
    : AsyncLogWriter(CloseMode::kReturnAtOnce),
      conn_(fd),
      proto_(std::move(proto)),
      hostport_(std::move(hostport)) {}

SocketLogWriter::~SocketLogWriter() {
  StopWorker();
  if (conn_ >= 0) ::close(conn_);
}

base::StatusOr<std::shared_ptr<SocketLogWriter>> NewSocketLogWriter(const std::string& proto,
                                                                    const std::string& hostport) {
  base::StatusOr<int> conn = Dial(proto, hostport);
  if (!conn.ok()) return conn.status().Prefixed(base::Sprintf("NewSocketLogWriter(%q): ", hostport));
  std::shared_ptr<SocketLogWriter> w(new SocketLogWriter(*conn, proto, hostport));
  w->StartWorker();
  return w;
}

base::Status SocketLogWriter::WriteRecord(const LogRecord& record) {
  base::StatusOr<std::string> msg = EncodeRecordJSON(record);
  if (!msg.ok()) return msg.status();
  size_t off = 0;
  while (off < msg->size()) {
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
  conn_ = -1;
}

}  // namespace glyphgate::logging
