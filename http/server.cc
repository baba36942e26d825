#include "http/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/percent.h"
#include "http/head.h"

namespace glyphgate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

// After an error reply, the request's unread bytes are read and dropped
// for at most this long and this much before the socket closes, so that
// closing does not reset the connection under the reply.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 64 * 1024;
// After a failing accept (out of descriptors, say), the next try waits
// this long instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value keeps every byte but the controls, tab excepted: a CR or
// LF from a handler can never end the header early.
constexpr base::ByteSet kHeaderValueKept = ~base::kAsciiControls | base::ByteSet("\t");

bool IsKnownMethod(std::string_view m) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    if (m == known) return true;
  }
  return false;
}

Response ErrorReply(int status) {
  Response res;
  res.status = status;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
  if (status == 503) res.set_header("Retry-After", "1");
  return res;
}

}  // namespace

std::string SerializeResponse(const Response& res, bool head_only, bool keep_alive, int version) {
  std::string out;
  out.reserve(128 + res.headers.size() * 48 + (head_only ? 0 : res.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += StatusText(res.status);
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    if (EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Connection") ||
        EqualNoCase(name, "Transfer-Encoding")) {
      continue;
    }
    out += name;
    out += ": ";
    base::AppendPercentEncoded(value, kHeaderValueKept, &out);
    out += "\r\n";
  }
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only && !bodiless) out += res.body;
  return out;
}

// One I/O thread and the connections it serves.
struct Loop {
  // Declared before the context: connections still queued in the context
  // when it is destroyed take themselves out of this set.
  std::unordered_set<Connection*> connections;  // touched on this loop's thread only
  asio::io_context context{1};
  std::thread thread;
};

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket, Loop* loop);
  void Report(const std::string& text) {
    if (options.log_error) options.log_error(text);
  }

  ServerOptions options;
  Router router;
  std::atomic<size_t> live{0};
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Loop>> loops;
  // Declared after the loops: destroyed first, so that their threads are
  // joined while the contexts they post to still exist.
  std::vector<std::unique_ptr<BlockingPool>> pools;
  std::optional<tcp::acceptor> acceptor;  // used on loops[0]'s thread
  std::optional<asio::steady_timer> backoff;
  size_t next_loop = 0;
  int port = 0;
  std::mutex stop_mu;
  bool started = false;  // guarded by stop_mu
  bool stopped = false;  // guarded by stop_mu
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, Loop* loop, tcp::socket socket)
      : server_(server), loop_(loop), socket_(std::move(socket)), timer_(loop->context),
        buffer_(kReadBufferBytes) {
    loop_->connections.insert(this);
  }

  ~Connection() {
    loop_->connections.erase(this);
    server_->live.fetch_sub(1, std::memory_order_relaxed);
  }

  void Start() {
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (ec) return Close();
    remote_addr_ = peer.address().to_string();
    remote_port_ = peer.port();
    socket_.set_option(tcp::no_delay(true), ec);
    WaitForRequest();
  }

  // On stop: a connection between requests closes now; one with a request
  // in flight finishes it and closes after its reply.
  void StopIfIdle() {
    if (phase_ == Phase::kIdle) {
      Disarm();
      error_code ec;
      socket_.cancel(ec);
    }
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  // Starts the deadline `d`; when it passes, pending socket operations
  // end with an error and timed_out_ tells why.
  void Arm(std::chrono::milliseconds d) {
    timed_out_ = false;
    const unsigned generation = ++generation_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || generation != self->generation_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void Disarm() {
    ++generation_;
    timer_.cancel();
  }

  // Between requests: no buffer is held while nothing arrives, so an idle
  // connection costs its socket and this object only.
  void WaitForRequest() {
    if (server_->stopping.load(std::memory_order_relaxed)) return Close();
    phase_ = Phase::kIdle;
    if (buffer_.size() > 0) return ReadHead();  // a pipelined request
    buffer_.shrink_to_fit();
    std::string().swap(out_);
    Arm(server_->options.limits.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->Close();
      self->ReadHead();
    });
  }

  void ReadHead() {
    phase_ = Phase::kReading;
    started_ = std::chrono::steady_clock::now();
    overloaded_ = false;
    parser_.emplace();
    // The whole request (head and any body) must arrive within one
    // header_timeout of its first byte.
    Arm(server_->options.limits.header_timeout);
    AsyncReadHead(socket_, buffer_, *parser_,
                  [self = shared_from_this()](const ReadStep& step) { self->OnHead(step); });
  }

  void OnHead(const ReadStep& step) {
    if (ReadFailed(step)) return;
    if (step.refuse != 0) return Refuse(step.refuse);
    if (parser_->is_done()) return Dispatch();
    const auto& head = parser_->get();
    auto expect = head.find(bhttp::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(out_),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    AsyncReadBody(socket_, buffer_, *parser_, [self = shared_from_this()](const ReadStep& step) {
      if (self->ReadFailed(step)) return;
      self->Dispatch();
    });
  }

  // True (and the connection on its way out) when reading failed.
  bool ReadFailed(const ReadStep& step) {
    if (!step.error) return false;
    if (timed_out_) {
      Refuse(408);
    } else if (step.refuse != 0) {
      Refuse(step.refuse);
    } else {
      Close();
    }
    return true;
  }

  void Dispatch() {
    Disarm();
    phase_ = Phase::kHandling;
    keep_alive_ = parser_->get().keep_alive();
    request_ = std::make_unique<Request>(TakeRequest(*parser_));
    parser_.reset();
    request_->remote_addr = remote_addr_;
    request_->remote_port = remote_port_;

    if (!IsKnownMethod(request_->method)) return Refuse(400);
    route_ = nullptr;
    if (request_->method != "CONNECT" && request_->method != "TRACE") {
      route_ = server_->router.Find(request_->path);
    }
    if (route_ == nullptr) {
      Response res;
      NotFound(res);
      return Reply(std::move(res));
    }
    if (route_->pool == nullptr) return Reply(Run(*route_, *request_, server_));

    std::function<void()> job = [self = shared_from_this()]() mutable {
      Response res = Run(*self->route_, *self->request_, self->server_);
      Loop* loop = self->loop_;
      asio::post(loop->context, [self = std::move(self), res = std::move(res)]() mutable {
        self->Reply(std::move(res));
      });
    };
    if (!route_->pool->TrySubmit(job)) {
      overloaded_ = true;
      Reply(ErrorReply(503));
    }
  }

  static Response Run(const Route& route, const Request& req, Server::Impl* server) {
    Response res;
    try {
      route.handler(req, res);
    } catch (const std::exception& e) {
      server->Report(req.method + " " + req.path + ": " + e.what());
      res = ErrorReply(500);
    } catch (...) {
      server->Report(req.method + " " + req.path + ": unknown exception");
      res = ErrorReply(500);
    }
    return res;
  }

  // Answers a request that cannot be served (or read) and closes.
  void Refuse(int status) {
    keep_alive_ = false;
    route_ = nullptr;
    Reply(ErrorReply(status));
  }

  // The one place where a reply's status is final.
  void Reply(Response res) {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kWriting;
    if (server_->stopping.load(std::memory_order_relaxed)) keep_alive_ = false;
    if (server_->options.on_reply) {
      Exchange exchange;
      exchange.request = request_.get();
      exchange.route = route_ ? std::string_view(route_->name) : std::string_view();
      exchange.response = &res;
      exchange.started = started_;
      exchange.overloaded = overloaded_;
      server_->options.on_reply(exchange);
    }
    const bool head_only = request_ && request_->method == "HEAD";
    const int version = request_ ? request_->version : 11;
    out_ = SerializeResponse(res, head_only, keep_alive_, version);
    request_.reset();
    if (res.delay.count() > 0) {
      // The reply waits on the timer, not on a thread.
      const unsigned generation = ++generation_;
      timer_.expires_after(res.delay);
      timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
        if (generation != self->generation_) return;
        if (ec) return self->Close();
        self->Write();
      });
      return;
    }
    Write();
  }

  void Write() {
    Arm(server_->options.limits.write_timeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        self->OnWritten(ec);
                      });
  }

  void OnWritten(const error_code& ec) {
    Disarm();
    if (ec) return Close();
    if (!keep_alive_) return Linger();
    WaitForRequest();
  }

  // Ends a connection whose last reply is written: the sending side is
  // shut, and what the client still sends is read and dropped for a short
  // while, so that the close does not reset the connection before the
  // client has read the reply.
  void Linger() {
    phase_ = Phase::kLingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    std::string().swap(out_);
    Arm(std::min(kLingerTime, server_->options.limits.header_timeout));
    lingered_ = 0;
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    Disarm();
    error_code ignored;
    socket_.close(ignored);
    parser_.reset();
    request_.reset();
  }

  Server::Impl* const server_;
  Loop* const loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Request> request_;
  const Route* route_ = nullptr;
  std::string out_;
  std::string remote_addr_;
  int remote_port_ = 0;
  size_t lingered_ = 0;
  unsigned generation_ = 0;
  Phase phase_ = Phase::kIdle;
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool overloaded_ = false;
  bool keep_alive_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  Loop* loop = loops[next_loop].get();
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(loop->context, [this, loop](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket, Loop* loop) {
  if (stopping.load() || !acceptor->is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or memory: the pending connections wait in the
    // backlog until a descriptor is free again.
    Report("accept: " + ec.message());
    backoff->expires_after(kAcceptBackoff);
    backoff->async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !stopping.load()) Accept();
    });
    return;
  }
  if (live.load(std::memory_order_relaxed) >= options.limits.max_connections) {
    // Over the cap: closed at once, before it costs more than a descriptor.
    error_code ignored;
    socket.close(ignored);
  } else {
    live.fetch_add(1, std::memory_order_relaxed);
    asio::post(loop->context, [this, loop, socket = std::move(socket)]() mutable {
      auto connection = std::make_shared<Connection>(this, loop, std::move(socket));
      connection->Start();
    });
  }
  Accept();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  size_t n = impl_->options.io_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<Loop>());
  impl_->acceptor.emplace(impl_->loops[0]->context);
  impl_->backoff.emplace(impl_->loops[0]->context);
}

Server::~Server() { Stop(); }

Router& Server::router() { return impl_->router; }

BlockingPool* Server::AddPool(std::string name, size_t threads, size_t max_queued) {
  impl_->pools.push_back(std::make_unique<BlockingPool>(std::move(name), threads, max_queued));
  return impl_->pools.back().get();
}

base::Status Server::Listen(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(impl_->loops[0]->context);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return base::Status::NotFound("lookup " + host + ": " + ec.message());
  std::string reason = "no address";
  for (const auto& entry : results) {
    tcp::acceptor& acceptor = *impl_->acceptor;
    error_code e;
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      impl_->port = acceptor.local_endpoint().port();
      return base::Status::OK();
    }
    reason = e.message();
    error_code ignored;
    acceptor.close(ignored);
  }
  return base::Status::Unavailable(reason);
}

int Server::port() const { return impl_->port; }

void Server::Start() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  if (impl_->acceptor->is_open()) {
    asio::post(impl_->loops[0]->context, [impl = impl_.get()] { impl->Accept(); });
  }
  for (auto& loop : impl_->loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      auto work = asio::make_work_guard(l->context);
      l->context.run();
    });
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!impl_->started) return;
  }
  impl_->stopping = true;
  // The listening socket is closed before Stop goes on, so that no new
  // connection waits in its backlog for a server that is going away.
  std::vector<std::future<void>> done;
  {
    auto closed = std::make_shared<std::promise<void>>();
    done.push_back(closed->get_future());
    asio::post(impl_->loops[0]->context, [impl = impl_.get(), closed] {
      error_code ignored;
      impl->acceptor->close(ignored);
      impl->backoff->cancel();
      closed->set_value();
    });
  }
  for (auto& loop : impl_->loops) {
    auto idle_closed = std::make_shared<std::promise<void>>();
    done.push_back(idle_closed->get_future());
    asio::post(loop->context, [l = loop.get(), idle_closed] {
      // StopIfIdle may end a connection (and take it out of the set).
      std::vector<Connection*> all(l->connections.begin(), l->connections.end());
      for (Connection* c : all) {
        if (l->connections.count(c)) c->StopIfIdle();
      }
      idle_closed->set_value();
    });
  }
  for (auto& f : done) f.wait();
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.drain_limit;
  while (impl_->live.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& loop : impl_->loops) loop->context.stop();
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

size_t Server::connections() const { return impl_->live.load(); }

}  // namespace glyphgate::http
