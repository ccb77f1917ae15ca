/*
 * Answers sign-in, pairing and device requests, and relays messages between a paired daemon's
 * socket and its owner's phones. An owner draws a PIN, a claim turns that PIN into a device id and
 * token, and with those the agent socket can be opened; a phone signed in as the same owner then
 * opens a socket for that device id. The hub joins both sides by device id, while the store keeps
 * what must outlive a restart. Handlers are coroutines that hand blocking store work to the pool;
 * the locals their lambdas capture by reference stay alive because the handler awaits the result.
 */
#include "broker/broker_app.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/claim_exchange.h"
#include "broker/relay_messages.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "server/member_handler.h"
#include "server/reply.h"
#include "server/static_files.h"
#include "server/ws_auth.h"

namespace tl::broker {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using http::Access;
using http::Context;
using http::Status;

namespace {

// Messages a phone may send per second before it is closed with 4029.
constexpr int kPhoneMessagesPerSecond = 200;

// Copies a ready-made claim answer into the response. The three ways out of handleClaim (over the
// limit, unreadable request, claim outcome) all go through here, so they carry the same headers.
// The nosniff header keeps a browser from guessing another content type than the declared one.
void sendClaimReply(Context& ctx, const ClaimReply& reply) {
  ctx.res.result(static_cast<Status>(reply.status));
  ctx.res.set(http::bhttp::field::content_type, reply.contentType);
  ctx.res.set("X-Content-Type-Options", "nosniff");
  ctx.res.body() = reply.body;
}

// Refuses a WebSocket request before its upgrade.
asio::awaitable<void> refuseUpgrade(Context& ctx, beast::tcp_stream& stream, Status status,
                                    std::string_view detail) {
  // The answer has to leave while the stream still speaks plain HTTP, so callers refuse before
  // upgrade(), which moves the stream away.
  http::replyDetail(ctx, status, detail);
  co_await http::sendPlainResponse(stream, ctx);
}

// Upgrades with the broker's own name, echoing the Cockpit's subprotocol when offered.
asio::awaitable<std::unique_ptr<http::WebSocket>> upgrade(Context& ctx, beast::tcp_stream& stream,
                                                          std::size_t messageLimit) {
  // The stream is moved into the WebSocket here. When this coroutine returns null, the caller has
  // no stream left to answer on and can just return.
  auto ws = std::make_unique<http::WebSocket>(std::move(stream));
  const bool offered =
      ctx.header("Sec-WebSocket-Protocol").find("tide-loom-v1") != std::string::npos;
  // The decorator is run when the accept response is built, so it holds its own copy of the flag.
  // The subprotocol is named only if the client offered it, since a browser fails a connection
  // whose answer selects a protocol it did not ask for.
  ws->set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
    res.set(http::bhttp::field::server, "tide-loom-broker");
    if (offered) res.set(http::bhttp::field::sec_websocket_protocol, "tide-loom-v1");
  }));
  // A message above this limit makes the read fail, which bounds the memory one peer can take.
  // Agents and phones are given different limits.
  ws->read_message_max(messageLimit);
  boost::system::error_code ec;
  // The HTTP layer has already read the request, so the accept takes it from the context and does
  // not wait for another one on the stream. Errors land in ec and are not thrown.
  co_await ws->async_accept(ctx.req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return ws;
}

// The browser session table as a table of the store.
http::BrowserSessionStore::Keeper storeKeeper(BrokerStore& store) {
  // Both functions hold a reference to the store, so it must outlive the keeper. Their results
  // read in opposite ways: load gives the records, whereas save gives nothing on success and the
  // error text on failure.
  http::BrowserSessionStore::Keeper keeper;
  keeper.load = [&store] { return std::optional(store.browserSessions()); };
  keeper.save = [&store](const http::BrowserSessionStore::Records& records) {
    std::string error;
    return store.saveBrowserSessions(records, &error) ? std::nullopt : std::optional(error);
  };
  return keeper;
}

// The online flag is passed in because it comes from the hub's live connections and is no part of
// the stored device. The owner id is left out of the answer.
void writeDevice(json::Writer& w, const Device& d, bool online) {
  w.beginObject()
      .field("created_at", static_cast<long long>(d.createdAt))
      .field("id", d.id)
      .field("name", d.name)
      .field("online", online)
      .field("platform", d.platform)
      .endObject();
}

}  // namespace

// Members are built in the order the class declares them, not the order written here: the store
// comes before the guards that look tokens up in it, and the guards and the pool before the
// session store that uses both. The initializers read settings_ and store_, as the parameters have
// already been moved from.
BrokerApp::BrokerApp(std::unique_ptr<BrokerStore> store, BrokerSettings settings,
                     const EmbeddedTree& cockpit)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      cockpit_(cockpit),
      guards_([this](std::string_view token) { return store_->ownerForToken(token); },
              settings_.trustedProxies),
      browserSessionStore_(guards_.browserSessions(), pool_, storeKeeper(*store_)),
      routes_(router_, guards_) {
  registerRoutes();
}

BrokerApp::~BrokerApp() {
  // The pool is stopped before any member is destroyed. The session store and the guards are
  // declared after the pool and so are destroyed ahead of it, and a save still running there would
  // otherwise touch them.
  pool_.stop();
}

// Wall-clock seconds, because these times are stored and compared again after a restart. Limits
// inside one connection use the steady clock, which no clock change can move.
std::int64_t BrokerApp::unixNow() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A cookie carries a session id and a header carries the owner's own token, so each is looked up
// in its own place. Mixing them up would find no owner.
std::optional<std::string> BrokerApp::ownerOf(const Context& ctx) {
  auto candidate = http::extractToken(ctx);
  if (candidate.token.empty()) return std::nullopt;
  if (candidate.fromCookie) return guards_.sessionOwner(candidate.token);
  return store_->ownerForToken(candidate.token);
}

// Login is public because it is where a browser gets its session, and a claim is public because
// the PIN itself is the proof. The WebSocket routes take no access level here: serveAgent and
// servePhone check the caller themselves before upgrading.
void BrokerApp::registerRoutes() {
  auto bind = [this](auto method) { return http::bindHandler(this, method); };
  routes_.add("GET", "/healthz", Access::Public, bind(&BrokerApp::handleHealthz));
  routes_.add("POST", "/api/auth/login", Access::Public, bind(&BrokerApp::handleLogin));
  routes_.add("POST", "/api/auth/logout", Access::Token, bind(&BrokerApp::handleLogout));
  routes_.add("GET", "/api/auth/me", Access::Token,
              http::Handler([this](Context& ctx) { guards_.handleAuthMe(ctx); }));
  routes_.add("GET", "/api/relay/status", Access::Token, bind(&BrokerApp::handleRelayStatus));
  routes_.add("POST", "/api/pair/generate", Access::Token, bind(&BrokerApp::handleGeneratePin));
  routes_.add("POST", "/api/pair/claim", Access::Public, bind(&BrokerApp::handleClaim));
  routes_.add("GET", "/api/broker/devices", Access::Token, bind(&BrokerApp::handleListDevices));
  routes_.add("DELETE", "/api/broker/devices/{id}", Access::Token,
              bind(&BrokerApp::handleRevokeDevice));
  routes_.addWebSocket("/ws/relay/agent", [this](Context& ctx, beast::tcp_stream& stream) {
    return serveAgent(ctx, stream);
  });
  routes_.addWebSocket("/ws/relay/phone/{device}", [this](Context& ctx, beast::tcp_stream& stream) {
    return servePhone(ctx, stream);
  });
  // Requests that match no route above end here, which covers the Cockpit's pages and files as
  // well as unknown API paths.
  routes_.setFallback([this](Context& ctx) { handleCockpit(ctx); });
}

void BrokerApp::handleHealthz(Context& ctx) {
  json::Writer w;
  w.beginObject()
      .field("agents", static_cast<unsigned long long>(hub_.agentCount()))
      .field("phones", static_cast<unsigned long long>(hub_.phoneCount()))
      .field("service", "tide-loom-broker")
      .field("status", "healthy")
      .endObject();
  http::replyJson(ctx, w);
}

// The Cockpit asks for the relay status at start; from the broker it learns that it runs in
// broker mode, where its PIN button asks this broker for a PIN.
void BrokerApp::handleRelayStatus(Context& ctx) {
  // The answer is constant and does not look at the hub, so it says nothing about which daemons
  // are connected.
  json::Writer w;
  w.beginObject()
      .field("active_sessions", 0ULL)
      .field("broker_url", "")
      .field("connected", false)
      .field("device_id", "")
      .field("device_name", "")
      .field("enabled", false)
      .field("mode", "cloud_sandbox")
      .field("paired", false)
      .endObject();
  http::replyJson(ctx, w);
}

// A sign-in is in the store before it is answered, so a broker restarted at once still knows
// the browser.
asio::awaitable<void> BrokerApp::handleLogin(Context& ctx) {
  guards_.handleLogin(ctx);
  // A refused sign-in opened no session, so there is nothing to write and the refusal stands as
  // the answer.
  if (ctx.res.result() != Status::ok) co_return;
  auto save = [this] { return browserSessionStore_.saveNow(); };
  co_await pool_.run(save);  // a failure is logged; the session holds until a restart
}

// Ends the caller's browser session, in the store too before it is answered: a restart must
// not bring a signed-out browser back.
asio::awaitable<void> BrokerApp::handleLogout(Context& ctx) {
  // The session ends in memory first, so the save that follows writes a table without it. If that
  // save fails, the 503 replaces the answer already prepared.
  guards_.handleLogout(ctx);
  auto save = [this] { return browserSessionStore_.saveNow(); };
  if (!co_await pool_.run(save)) {
    http::replyDetail(ctx, Status::service_unavailable,
                      "로그아웃을 저장하지 못했습니다. 잠시 후 다시 시도해 주세요.");
  }
}

asio::awaitable<void> BrokerApp::handleGeneratePin(Context& ctx) {
  auto owner = ownerOf(ctx);
  if (!owner) {
    http::replyDetail(ctx, Status::unauthorized, "Unauthorized");
    co_return;
  }
  const auto now = unixNow();
  // Runs on a pool thread. addPin leaves the error empty when the drawn PIN is already taken,
  // which means another draw; any error text ends the loop at once. After 20 taken PINs the result
  // is an empty PIN with "no free PIN", and an empty PIN is what the code below treats as failure.
  auto draw = [this, &owner, now]() -> std::pair<std::string, std::string> {
    std::string error;
    for (int tries = 0; tries < 20; ++tries) {  // a drawn PIN that is pending is drawn again
      std::string pin = freshPin();
      if (store_->addPin(pin, *owner, now, &error)) return {pin, ""};
      if (!error.empty()) break;
    }
    return {"", error.empty() ? "no free PIN" : error};
  };
  auto [pin, error] = co_await pool_.run(draw);
  if (pin.empty()) {
    logLine("[Broker] Could not record a PIN: " + logValue(error));
    http::replyDetail(ctx, Status::service_unavailable,
                      "PIN을 발급하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    co_return;
  }
  json::Writer w;
  w.beginObject()
      .field("expires_in", static_cast<long long>(kPinLifetime.count()))
      .field("pin", displayPin(pin))
      .endObject();
  http::replyJson(ctx, w);
}

asio::awaitable<void> BrokerApp::handleClaim(Context& ctx) {
  const std::string ip = guards_.getClientIP(ctx);
  // The lock covers just the limiter and is released before the first co_await. A mutex held
  // across a suspension could block the other handlers and be unlocked on a different thread.
  bool allowed = false;
  {
    std::lock_guard lock(limitsMu_);
    allowed = claimLimits_.allow(ip, ClaimLimiter::Clock::now());
  }
  if (!allowed) {
    guards_.logRefused("claim", ip, "[Broker] Too many pairing claims from IP " + logValue(ip));
    sendClaimReply(ctx, tooManyClaimsReply());
    co_return;
  }
  // The body is parsed after the limit check, so a malformed claim also counts against the
  // address. The result holds either a finished refusal or the request to act on.
  auto read = readClaimRequest(ctx.req.body());
  if (const auto* refused = std::get_if<ClaimReply>(&read)) {
    sendClaimReply(ctx, *refused);
    co_return;
  }
  const auto& request = std::get<ClaimRequest>(read);
  auto claim = [this, &request, now = unixNow()] {
    return store_->claimPin(request.pin, request.deviceName, request.platform, now);
  };
  // The request and its strings live in this coroutine's frame, so the reference captured by the
  // lambda stays valid until the pool has finished.
  auto outcome = co_await pool_.run(claim);
  // The branches differ only in what is logged; claimReply() turns each outcome into the answer.
  // The device name comes from the caller and goes through logValue, while the device id was made
  // by the store.
  if (const auto* grant = std::get_if<ClaimGrant>(&outcome)) {
    logLine("[Broker] Paired device " + grant->device.id + " '" + logValue(request.deviceName) +
            "' from IP " + logValue(ip));
  } else if (std::get<ClaimRefusal>(outcome) == ClaimRefusal::StoreFailed) {
    logLine("[Broker] A pairing could not be stored; the PIN stays valid");
  } else {
    logLine("[Broker] Pairing claim refused from IP " + logValue(ip));
  }
  sendClaimReply(ctx, claimReply(outcome));
}

asio::awaitable<void> BrokerApp::handleListDevices(Context& ctx) {
  auto owner = ownerOf(ctx);
  if (!owner) {
    http::replyDetail(ctx, Status::unauthorized, "Unauthorized");
    co_return;
  }
  // The device list is read on the pool, and the online state is added afterwards from the hub, so
  // it is as of the moment of the answer.
  auto list = [this, &owner] { return store_->devicesOf(*owner); };
  auto devices = co_await pool_.run(list);
  json::Writer w;
  w.beginArray();
  for (const auto& d : devices) writeDevice(w, d, hub_.online(d.id));
  w.endArray();
  http::replyJson(ctx, w);
}

asio::awaitable<void> BrokerApp::handleRevokeDevice(Context& ctx) {
  auto owner = ownerOf(ctx);
  const std::string id = ctx.params["id"];
  if (!owner) {
    http::replyDetail(ctx, Status::unauthorized, "Unauthorized");
    co_return;
  }
  // The store is changed before the hub drops the link. In the other order a daemon could redial
  // in between and still be accepted by deviceForToken. False covers an unknown id, another
  // owner's device and one already revoked, so the caller cannot tell them apart.
  auto revoke = [this, &owner, &id, now = unixNow()] {
    return store_->revokeDevice(*owner, id, now);
  };
  if (!co_await pool_.run(revoke)) {
    http::replyDetail(ctx, Status::not_found, "그런 기기가 없습니다.");
    co_return;
  }
  hub_.revoke(id);  // its daemon gets 4003 and switches its relay off
  logLine("[Broker] Revoked device " + logValue(id));
  http::replyOk(ctx);
}

void BrokerApp::handleCockpit(Context& ctx) {
  // Without this, a mistyped API path would be answered with the app's page and a success status,
  // and a client expecting JSON would fail on it later.
  if (ctx.path.rfind("/api/", 0) == 0 || ctx.path.rfind("/ws/", 0) == 0) {
    return http::replyNotFound(ctx);
  }
  std::string token = trimSpace(ctx.query("token"));
  // A link that carries a valid token signs the browser in on the way to the page. An invalid
  // token is ignored here and the page is served without a session.
  if (!token.empty() && guards_.verifyToken(token)) guards_.startBrowserSession(ctx, token);
  // The path must begin with a slash, which is cut off, and one trailing slash goes too:
  // "/assets/" becomes "assets" and "/" becomes the empty name. A name the bundle lacks falls
  // through to the last line.
  std::string name = ctx.path.substr(1);
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (!name.empty() && cockpit_.find(name)) return http::serveEmbedded(ctx, cockpit_, name);
  http::serveEmbedded(ctx, cockpit_, "");  // the app routes on the client
}

// Serves one daemon connection from dial to close: limit by address, check of device id and token,
// upgrade, then a handshake message before anything is relayed. Refusals up to the upgrade are
// HTTP answers; after it they are close codes.
asio::awaitable<void> BrokerApp::serveAgent(Context& ctx, beast::tcp_stream& stream) {
  const std::string ip = guards_.getClientIP(ctx);
  bool allowed = false;
  {
    std::lock_guard lock(limitsMu_);
    allowed = agentDialLimits_.allow(ip, ClaimLimiter::Clock::now());
  }
  if (!allowed) {
    co_await refuseUpgrade(ctx, stream, Status::too_many_requests, "too many connections");
    co_return;
  }
  const std::string deviceId = trimSpace(ctx.header("X-Device-Id"));
  const auto credential = http::extractToken(ctx);
  std::optional<Device> device;
  // A browser's session cookie is no device credential, so it is turned down without asking the
  // store, as is a missing id or token.
  if (!deviceId.empty() && !credential.token.empty() && !credential.fromCookie) {
    auto check = [this, &deviceId, &credential] {
      return store_->deviceForToken(deviceId, credential.token);
    };
    device = co_await pool_.run(check);
  }
  if (!device) {
    guards_.logRefused("agent", ip,
                       "[Broker] Agent refused (unknown device or token) from IP " + logValue(ip));
    co_await refuseUpgrade(ctx, stream, Status::unauthorized, "unknown device or token");
    co_return;
  }
  auto ws = co_await upgrade(ctx, stream, kMaxAgentMessage);
  if (!ws) co_return;
  // Ownership is shared because the hub keeps using the peer while this coroutine runs it.
  auto peer = std::make_shared<WsPeer>(std::move(ws));
  bool handshaken = false;
  auto onMessage = [&](std::string message, bool binary) {
    if (!handshaken) {
      // The first message must repeat the id and token already proved by the headers. The token is
      // compared in constant time so that timing does not tell how much of it matched.
      auto hello = readAgentHandshake(message);
      if (!hello || hello->deviceId != device->id ||
          !http::constantTimeEquals(hello->token, credential.token)) {
        peer->close(kCloseRefused, "handshake refused");
        return;
      }
      // The handshake answer is handed to the peer before the hub knows it, so it goes ahead of
      // anything the hub relays to this daemon.
      handshaken = true;
      peer->send(handshakeOkMessage(device->id));
      hub_.attachAgent(device->id, peer);
      logLine("[Broker] Agent connected: " + device->id + " from IP " + logValue(ip));
      return;
    }
    // A binary message is never taken as control, whatever its bytes look like; the hub gets true
    // for everything except text control messages.
    const bool control = !binary && isAgentControlMessage(message);
    hub_.toPhones(device->id, message, !control);
  };
  // Returns when the connection is over. The handler borrows this frame's locals, which is sound
  // because the frame waits here.
  co_await peer->run(onMessage, settings_.idleLimit);
  // A peer that never finished the handshake was never attached, so there is nothing to detach.
  if (handshaken) {
    hub_.detachAgent(device->id, peer);
    logLine("[Broker] Agent disconnected: " + device->id);
  }
}

asio::awaitable<void> BrokerApp::servePhone(Context& ctx, beast::tcp_stream& stream) {
  if (!co_await http::wsCheckLockout(guards_, ctx, stream)) co_return;
  const std::string ip = guards_.getClientIP(ctx);
  // The Cockpit's session cookie (same origin only) names the owner.
  const auto credential = guards_.wsCredential(ctx);
  std::optional<std::string> owner;
  // A credential can be right without being a session cookie. The owner then stays empty and the
  // phone is refused below, but no failure is counted.
  if (credential == http::Credential::Right) {
    if (auto cookie = ctx.cookie(http::kSessionCookie)) {
      owner = guards_.sessionOwner(trimSpace(*cookie));
    }
  }
  if (!owner) {
    // A cookie of an ended session is merely refused, as on the API; a wrong token counts.
    if (credential == http::Credential::Wrong) guards_.recordLoginFailure(ip);
    co_await refuseUpgrade(ctx, stream, Status::unauthorized, "sign in first");
    co_return;
  }
  const std::string deviceId = ctx.params["device"];
  // Being signed in is not enough: the device must belong to this owner and not be revoked, or one
  // owner could reach another's daemon.
  auto owned = [this, &owner, &deviceId] { return store_->ownsDevice(*owner, deviceId); };
  if (!co_await pool_.run(owned)) {
    co_await refuseUpgrade(ctx, stream, Status::not_found, "그런 기기가 없습니다.");
    co_return;
  }
  auto ws = co_await upgrade(ctx, stream, kMaxPhoneMessage);
  if (!ws) co_return;
  auto peer = std::make_shared<WsPeer>(std::move(ws));
  // The phone joins the hub first and is then told whether its daemon is connected, so it need not
  // wait for the next change to know.
  hub_.attachPhone(deviceId, peer);
  peer->send(deviceStatusMessage(hub_.online(deviceId)));

  auto second = std::chrono::steady_clock::now();
  int inSecond = 0;
  auto onMessage = [&](std::string message, bool) {
    const auto now = std::chrono::steady_clock::now();
    // A new window opens at the first message that arrives a second or more after the last window
    // began, not on a timer. Within one window message 200 still passes and message 201 closes the
    // socket.
    if (now - second >= std::chrono::seconds(1)) {
      second = now;
      inSecond = 0;
    }
    if (++inSecond > kPhoneMessagesPerSecond) {
      peer->close(kCloseTooMany, "too many messages");
      return;
    }
    // The check yields either a refusal or the text to pass on. A refused message or an offline
    // daemon costs the phone an error message, and its connection stays open.
    auto forwarded = phoneMessageForAgent(message);
    if (const auto* refused = std::get_if<PhoneRefusal>(&forwarded)) {
      peer->send(phoneErrorMessage(refused->detail));
    } else if (!hub_.toAgent(deviceId, std::get<std::string>(std::move(forwarded)))) {
      peer->send(phoneErrorMessage("PC가 오프라인입니다."));
    }
  };
  co_await peer->run(onMessage, settings_.idleLimit);
  hub_.detachPhone(deviceId, peer);
}

}  // namespace tl::broker
