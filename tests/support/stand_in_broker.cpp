// The stand-in broker runs its own I/O thread; tests talk to it through blocking calls with
// time limits.
#include "support/stand_in_broker.h"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

namespace tl::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// Coroutines on one I/O thread accept connections, complete TLS when it is configured, read one
// HTTP request each, and either answer it or turn the connection into a WebSocket link. A link's
// read loop queues incoming messages under the link's mutex, and test threads take them with timed
// waits. Calls that write or close go the other way: they are handed to the I/O context, so the
// stream is used on its thread alone. Scripted answers and recorded requests sit under a second
// mutex, the broker's. Blocking calls must come from other threads, because they wait for work the
// I/O thread does.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Templated on the WebSocket type so that plain and TLS connections share one implementation.
// Pending operations hold a shared_ptr to the link, so it outlives a test that lets go of it
// early.
template <class Ws>
class LinkImpl final : public AgentLink, public std::enable_shared_from_this<LinkImpl<Ws>> {
 public:
  template <class Stream>
  LinkImpl(asio::io_context& ioc, Stream&& stream) : ioc_(ioc), ws_(std::move(stream)) {
    // A message above 64 * 1,048,576 = 67,108,864 bytes fails the read, and the read loop then
    // marks the link closed.
    ws_.read_message_max(64u << 20);
    // Beast calls this from within a read, so pings that arrive while reading is paused are
    // counted only once it resumes.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
  }

  Ws& ws() { return ws_; }

  // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void start() { asio::co_spawn(ioc_, readLoop(this->shared_from_this()), asio::detached); }

  std::optional<std::string> read(milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    // The inbox is checked rather than closed_, so messages queued before the connection ended are
    // still delivered.
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  bool send(const std::string& message, bool binary) override {
    // The promise and the text are shared with the coroutine, which may still be writing after
    // this call has given up waiting.
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    auto self = this->shared_from_this();
    auto text = std::make_shared<std::string>(message);
    asio::co_spawn(
        ioc_,
        [self, text, binary, done]() -> asio::awaitable<void> {
          self->ws_.binary(binary);
          auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*text), tuple);
          done->set_value(!ec);
        },
        asio::detached);
    // Giving up does not cancel the write, so the message may still go out after false is
    // returned.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return future.get();
  }

  // Returns without waiting for the closing handshake; waitClosed() tells when the read loop has
  // seen the end.
  void closeWith(int code) override {
    auto self = this->shared_from_this();
    asio::co_spawn(
        ioc_,
        [self, code]() -> asio::awaitable<void> {
          websocket::close_reason reason(static_cast<std::uint16_t>(code));
          co_await self->ws_.async_close(reason, tuple);
        },
        asio::detached);
  }

  void drop() override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] {
      beast::error_code ec;
      // Closing the TCP socket beneath the TLS and WebSocket layers skips their goodbyes. The
      // pending read then fails, which sets closed_.
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // The read loop looks at this time only between messages. With a read already waiting, a 500 ms
  // pause lets the next message through and then sleeps for what is left of the 500 ms.
  void pauseReading(milliseconds duration) override {
    pausedUntil_ = std::chrono::steady_clock::now() + duration;
  }

  // A paused read loop does not notice the end of the connection until the pause is over.
  bool waitClosed(milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  int pingsSeen() const override { return pings_.load(); }
  std::size_t bytesReceived() const override { return bytes_.load(); }

 private:
  // `self` lives in the coroutine frame and keeps the link alive until a read fails.
  asio::awaitable<void> readLoop(std::shared_ptr<LinkImpl> self) {
    asio::steady_timer pause(ioc_);
    for (;;) {
      if (const auto until = pausedUntil_.load(); std::chrono::steady_clock::now() < until) {
        pause.expires_at(until);
        co_await pause.async_wait(tuple);
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, tuple);
      // Taken after the read completes and released at the end of the iteration, so the mutex is
      // not held while the coroutine is suspended.
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        co_return;
      }
      bytes_ += n;
      inbox_.push_back(beast::buffers_to_string(buffer.data()));
      cv_.notify_all();
    }
  }

  asio::io_context& ioc_;
  Ws ws_;
  // Guards inbox_ and closed_; the counters and the pause time are atomics and are used without
  // it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  std::atomic<int> pings_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::chrono::steady_clock::time_point> pausedUntil_{};
};

}  // namespace

std::optional<std::string> AgentLink::acceptHandshake(const std::string& answer,
                                                      milliseconds timeout) {
  auto hello = read(timeout);
  // The handshake text is returned even when sending the answer fails.
  if (hello && !answer.empty()) send(answer);
  return hello;
}

// Messages that do not match are discarded. The timeout covers the whole search: of 1000 ms, a
// non-matching message after 300 ms leaves 700 ms for the next read.
std::optional<std::string> AgentLink::readUntil(const std::function<bool(const std::string&)>& pred,
                                                milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (!m) return std::nullopt;
    if (pred(*m)) return m;
  }
}

struct StandInBroker::Impl {
  explicit Impl(StandInBroker& owner) : owner(owner), acceptor(ioc) {}

  // `stream` is the caller's, which awaits at once; an accepted WebSocket takes it over.
  template <class Stream>
  asio::awaitable<void> serveHttp(Stream& stream) {
    // Both stream types have a tcp_stream at the bottom, so one deadline mechanism serves plain
    // and TLS connections.
    auto& tcpLayer = beast::get_lowest_layer(stream);
    tcpLayer.expires_after(std::chrono::seconds(30));
    Misbehaviour mis;
    {
      std::lock_guard lock(mu);
      // Copied so that the lock is not held across a co_await; a later change does not affect this
      // request.
      mis = misbehaviour;
    }
    if (mis == Misbehaviour::CloseAfterTls) co_return;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    auto [rec, n] = co_await bhttp::async_read(stream, buffer, req, tuple);
    if (rec) co_return;
    if (mis == Misbehaviour::CloseAfterRequest) co_return;
    if (mis == Misbehaviour::GarbageAnswer) {
      static const std::string garbage = "garbage \x01\x02 not http\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(garbage), tuple);
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.keep_alive(false);
    if (websocket::is_upgrade(req)) {
      int refuse = 0;
      {
        std::lock_guard lock(mu);
        upgrades.push_back({std::string(req.target()), std::string(req[bhttp::field::host]),
                            std::string(req[bhttp::field::authorization]),
                            std::string(req["X-Device-Id"]),
                            std::string(req[bhttp::field::sec_websocket_protocol]),
                            std::string(req[bhttp::field::sec_websocket_extensions])});
        // Each upgrade request uses up one entry. With {503, 0} the first is refused, the second
        // accepted, and the third finds the script empty and is accepted too.
        if (!script.empty()) {
          refuse = script.front();
          script.pop_front();
        }
      }
      // Checked after the script, so a request for another path has already used up its entry.
      if (refuse == 0 && req.target() != "/ws/relay/agent") refuse = 404;
      if (refuse != 0) {
        res.result(static_cast<unsigned>(refuse));
        res.body() = "refused\n";
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, tuple);
        co_return;
      }
      // The 30 s deadline would otherwise cut off a long-lived link.
      tcpLayer.expires_never();
      using Ws = websocket::stream<Stream>;
      // The link takes over the caller's stream here; neither `stream` nor `tcpLayer` may be used
      // afterwards.
      auto link = std::make_shared<LinkImpl<Ws>>(ioc, std::move(stream));
      // The request has already been read from the stream, so it is passed in for the handshake.
      auto [aec] = co_await link->ws().async_accept(req, tuple);
      if (aec) co_return;
      link->start();
      std::lock_guard lock(mu);
      // Published only after the handshake succeeded, so nextAgent() does not hand out a half-open
      // link.
      agents.push_back(link);
      all.push_back(link);
      cv.notify_all();
      co_return;
    }
    if (req.method() == bhttp::verb::post && req.target() == "/api/pair/claim") {
      std::lock_guard lock(mu);
      claims.push_back({std::string(req[bhttp::field::content_type]), req.body()});
      res.result(static_cast<unsigned>(claimStatus));
      res.set(bhttp::field::content_type, "application/json");
      if (!claimLocation.empty()) res.set(bhttp::field::location, claimLocation);
      res.body() = claimBody;
    } else {
      res.result(bhttp::status::not_found);
      res.body() = "404 page not found\n";
    }
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, tuple);
  }

  asio::awaitable<void> serveConnection(tcp::socket socket) {
    Misbehaviour mis;
    {
      std::lock_guard lock(mu);
      mis = misbehaviour;
    }
    // Returning destroys the socket held in this coroutine's frame, which closes the connection.
    if (mis == Misbehaviour::CloseAtAccept) co_return;
    if (!tls) {
      beast::tcp_stream plain(std::move(socket));
      co_await serveHttp(plain);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;
    co_await serveHttp(stream);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) {
        // Closing the acceptor ends the loop; other accept errors are skipped so that the broker
        // keeps serving.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      ++owner.connections_;
      asio::co_spawn(ioc, serveConnection(std::move(socket)), asio::detached);
    }
  }

  StandInBroker& owner;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<AgentLink>> agents;
  // Weak, so that remembering links for dropAll() does not keep finished ones alive.
  std::vector<std::weak_ptr<AgentLink>> all;
  std::vector<Claim> claims;
  std::vector<Upgrade> upgrades;
  int claimStatus = 200;
  std::string claimBody =
      R"({"status":"paired","device_id":"dev-stand-in","token":"tok-stand-in-secret"})";
  std::string claimLocation;
  std::deque<int> script;
  Misbehaviour misbehaviour = Misbehaviour::None;
};

StandInBroker::StandInBroker(const TestPki* pki, unsigned short port)
    : impl_(std::make_unique<Impl>(*this)) {
  if (pki) {
    tls_ = true;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(pki->certFile);
    impl_->tls->use_private_key_file(pki->keyFile, ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system picks the port, so the real one is read back before url() can be
  // called.
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void StandInBroker::setReceiveBuffer(int bytes) {
  // Set on the listening socket, from which newly accepted connections inherit it.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(bytes));
}

StandInBroker::~StandInBroker() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  dropAll();
  impl_->ioc.stop();
  // The thread uses impl_, so it must have ended before the members are destroyed.
  impl_->thread.join();
}

std::string StandInBroker::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StandInBroker::setClaimAnswer(int status, std::string body, std::string location) {
  std::lock_guard lock(impl_->mu);
  impl_->claimStatus = status;
  impl_->claimBody = std::move(body);
  impl_->claimLocation = std::move(location);
}

std::vector<StandInBroker::Claim> StandInBroker::claims() const {
  std::lock_guard lock(impl_->mu);
  return impl_->claims;
}

void StandInBroker::refuseUpgrades(int status, int count) {
  std::lock_guard lock(impl_->mu);
  // Replaces whatever script was left; (503, 3) refuses three upgrades and the fourth is accepted.
  impl_->script.assign(static_cast<std::size_t>(count), status);
}

void StandInBroker::scriptUpgrades(std::vector<int> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(answers.begin(), answers.end());
}

void StandInBroker::setMisbehaviour(Misbehaviour m) {
  std::lock_guard lock(impl_->mu);
  impl_->misbehaviour = m;
}

std::vector<StandInBroker::Upgrade> StandInBroker::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

// Hands out each link once, in the order the handshakes finished; a returned link may have closed
// in the meantime.
std::shared_ptr<AgentLink> StandInBroker::nextAgent(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->agents.empty(); });
  if (impl_->agents.empty()) return nullptr;
  auto link = impl_->agents.front();
  impl_->agents.pop_front();
  return link;
}

void StandInBroker::dropAll() {
  std::vector<std::shared_ptr<AgentLink>> links;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->all) {
      if (auto l = w.lock()) links.push_back(l);
    }
  }
  // Done outside the lock on strong references; drop() only posts the close, so connections may
  // still be open on return.
  for (auto& l : links) l->drop();
}

}  // namespace tl::test
