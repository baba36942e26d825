// Multipart form bodies, read the way the service reads a request today:
// the HTTP library parses the request (head fixed here, body from the
// input) and the handler looks its fields up with FormValue.
// Property: no crash, and a reply for every request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http.h"

namespace {

// The request bytes as a connection; what the server writes is dropped.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string in) : in_(std::move(in)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    in_.copy(ptr, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override {
    wrote_ = true;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool wrote() const { return wrote_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  bool wrote_ = false;
};

// Reaches the library's request reader without a socket.
class Harness : public httplib::Server {
 public:
  Harness() {
    glyphgate::server::ConfigureServer(*this);
    Post("/check", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      for (const char* name : {"hash", "from", "value"}) {
        out += glyphgate::server::FormValue(req, name);
        out += glyphgate::server::PostFormValue(req, name);
      }
      res.set_content(out, "text/plain");
    });
  }
  bool Serve(httplib::Stream& stream) {
    bool closed = false;
    return process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  // First line: the boundary; the rest: the body.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl > 100) return 0;
  const std::string_view boundary = text.substr(0, nl);
  if (boundary.find('\r') != std::string_view::npos) return 0;
  const std::string_view body = text.substr(nl + 1);
  std::string request = "POST /check HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=";
  request += boundary;
  request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  MemoryStream stream(std::move(request));
  harness->Serve(stream);
  if (!stream.wrote()) std::abort();  // every request gets a reply
  return 0;
}
