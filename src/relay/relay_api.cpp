// Relay routes, all behind the token and the local-JSON guard. The relay token is never part
// of a reply or of the log.
#include "relay/relay_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/host_name.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "pty/manager.h"
#include "relay/broker_policy.h"
#include "relay/pair_claim.h"
#include "server/reply.h"
#include "server/settings.h"

namespace tl::relay {
namespace asio = boost::asio;
using http::Access;
using http::Context;
using http::Status;

namespace {

// Shared by pairing and switching on. The mode names what was asked for: the client task has only
// been started by then and may not be connected yet.
void successReply(Context& ctx, const std::string& deviceID, const char* message) {
  json::Writer w;
  w.beginObject()
      .field("device_id", deviceID)
      .field("enabled", true)
      .field("message", message)
      .field("mode", "remote_relayed")
      .field("status", "success")
      .endObject();
  http::replyJson(ctx, w);
}

}  // namespace

// 404 passes through as 404, while 302, 600 and 401 become 502.
http::Status claimRefusalStatus(long brokerStatus) {
  if (brokerStatus >= 400 && brokerStatus <= 599 && brokerStatus != 401) {
    return static_cast<Status>(brokerStatus);
  }
  return Status::bad_gateway;
}

RelayApi::RelayApi(Services& services, RelayTimings timings)
    : services_(services),
      timings_(std::move(timings)),
      defaultBrokerURL_(defaultRelayBrokerURL(services.settings.insecureDev,
                                              services.settings.devRelayBrokerURL)),
      state_(std::make_shared<RelayState>()) {
  const auto& s = services_.settings;
  // Read once here, at start; a pairing reads the setting again (`pair --broker` writes it).
  state_->relayBrokerURL = chooseRelayBrokerURL(s.relayBrokerURL, s.insecureDev, defaultBrokerURL_,
                                                userRelayBrokerHost());
  state_->relayDeviceID = s.relayDeviceID;
  state_->relayToken = s.relayToken;
  state_->relayEnabled = s.relayEnabled;
  state_->relayRevoked = s.relayRevoked && state_->paired();
  if (state_->relayEnabled && state_->paired()) startRelayClient();
}

RelayApi::~RelayApi() {
  stopRelayClient();
}

void RelayApi::registerRoutes(http::RouteTable& routes) {
  // The handlers capture `this`, so the object must outlive every use of the routes. /on and /off
  // are second names for connect and disconnect.
  routes.add("GET", "/api/relay/status", Access::LocalJson,
             http::Handler([this](Context& ctx) { handleRelayStatus(ctx); }));
  routes.add("POST", "/api/relay/pair", Access::LocalJson,
             http::AsyncHandler([this](Context& ctx) { return handleRelayPair(ctx); }));
  for (const char* path : {"/api/relay/connect", "/api/relay/on"}) {
    routes.add("POST", path, Access::LocalJson,
               http::AsyncHandler([this](Context& ctx) { return handleRelayConnect(ctx); }));
  }
  for (const char* path : {"/api/relay/disconnect", "/api/relay/off"}) {
    routes.add("POST", path, Access::LocalJson,
               http::AsyncHandler([this](Context& ctx) { return handleRelayDisconnect(ctx); }));
  }
  routes.add("POST", "/api/relay/unpair", Access::LocalJson,
             http::AsyncHandler([this](Context& ctx) { return handleRelayUnpair(ctx); }));
}

void RelayApi::startRelayClient() {
  RelayClientArgs args;
  {
    // Closing the old queue and installing the new one happen under one lock. A task that is still
    // ending compares its queue with relayStopCh under the same lock, so after the swap it can no
    // longer change the shared flags.
    std::unique_lock lock(state_->relayMu);
    if (state_->relayStopCh) state_->relayStopCh->close();
    state_->relayStopCh = std::make_shared<StopQueue>(services_.ioc.get_executor());
    // The client works on this copy, taken in one go, so it does not mix the broker of one pairing
    // with the token of another; changed settings reach it only through a new start.
    args = {state_->relayStopCh, state_->relayBrokerURL, state_->relayDeviceID, state_->relayToken};
  }
  // Each client gets its own strand, which keeps its coroutines from running at the same time even
  // when several threads run the io_context.
  asio::co_spawn(asio::make_strand(services_.ioc),
                 runRelayClientLoop(services_, state_, timings_, std::move(args)),
                 logRelayTaskFailure);
}

void RelayApi::stopRelayClient() {
  std::unique_lock lock(state_->relayMu);
  if (state_->relayStopCh) {
    state_->relayStopCh->close();
    // With no queue installed no task counts as current, so a late setConnected(true) from the
    // ending task is ignored and the false below stays.
    state_->relayStopCh.reset();
  }
  state_->relayConnected = false;
}

asio::awaitable<bool> RelayApi::save(Context& ctx, const RelayConfig& config) {
  // The pool runs this on another thread, so it owns copies of the settings and the token. The
  // callers have left their locked block by now, so relayMu is free during the write.
  auto write = [config, token = services_.settings.authToken] {
    return saveRelayConfig(token, config);
  };
  std::optional<std::string> error = co_await services_.pool.run(write);
  if (!error) co_return true;
  logLine("[CloudRelay] Could not save the relay settings: " + logValue(*error));
  http::replyDetail(ctx, Status::internal_server_error, "중계 설정 저장 실패: " + *error);
  co_return false;
}

void RelayApi::handleRelayStatus(Context& ctx) {
  const std::string& defaultURL = defaultBrokerURL_;
  std::shared_lock lock(state_->relayMu);
  json::Writer w;
  w.beginObject()
      .field("active_sessions", static_cast<unsigned long long>(services_.sessions.SessionCount()))
      .field("broker_url", state_->relayBrokerURL.empty() ? defaultURL : state_->relayBrokerURL)
      .field("connected", state_->relayConnected)
      .field("device_id", state_->relayDeviceID)
      .field("device_name", hostName())
      .field("enabled", state_->relayEnabled)
      .key("guide")
      .beginObject()
      .field("description",
             "기본적으로 TideLoom는 내 PC에서 100% 로컬 독립 모드로 동작합니다. 스마트폰이나 "
             "태블릿 등 외부에서 이 PC를 원격 제어하려면 아래 3단계를 수행하세요.")
      .field("step1", "스마트폰 브라우저에서 " + defaultURL + " 에 접속하여 로그인합니다.")
      .field("step2",
             "웹 화면 상단의 [기기 추가] 버튼을 눌러 발급된 6자리 PIN(예: 123-456)을 확인합니다.")
      .field("step3",
             "아래 입력창에 6자리 PIN을 입력하고 [원격 연결]을 누르면 마우스 클릭만으로 즉시 "
             "페어링됩니다. (터미널 사용자: 'tide-loom pair <PIN>')")
      .endObject()
      .field("mode", state_->relayConnected ? "remote_relayed" : "local_direct")
      .field("paired", state_->paired())
      .field("revoked", state_->relayRevoked)
      .field("revoked_note", state_->relayRevoked ? kRevokedByBroker : std::string_view())
      .endObject();
  http::replyJson(ctx, w);
}

asio::awaitable<void> RelayApi::handleRelayPair(Context& ctx) {
  std::string pinField, brokerField, nameField;
  auto err = json::decodeObject(ctx.req.body(), "RelayPairRequest", [&](auto& r) {
    r.get("pin", pinField).get("broker_url", brokerField).get("device_name", nameField);
  });
  if (err) {
    http::replyDetail(ctx, Status::bad_request, "Invalid JSON body");
    co_return;
  }
  const std::string pin = normalisePin(pinField);
  if (pin.size() != 6) {
    http::replyDetail(ctx, Status::bad_request, "PIN 번호는 6자리 숫자여야 합니다.");
    co_return;
  }
  const std::string& defaultURL = defaultBrokerURL_;
  std::string broker = trimSpace(brokerField);
  while (!broker.empty() && broker.back() == '/') broker.pop_back();
  if (broker.empty()) broker = defaultURL;
  const std::string userHost = co_await services_.pool.run([] { return userRelayBrokerHost(); });
  if (!relayBrokerAllowed(broker, services_.settings.insecureDev, defaultURL, userHost)) {
    http::replyDetail(ctx, Status::bad_request,
                      "허용되지 않은 중계 브로커 주소입니다. (" + defaultURL + " 만 허용)");
    co_return;
  }
  std::string deviceName = trimSpace(nameField);
  if (deviceName.empty()) deviceName = defaultDeviceName();

  auto claim = [broker, deviceName, pin, limit = timings_.claimLimit] {
    return claimPin(broker, deviceName, pin, limit);
  };
  ClaimOutcome outcome = co_await services_.pool.run(claim);
  if (!outcome.transportError.empty()) {
    http::replyDetail(ctx, Status::bad_gateway, "중계 브로커 연결 실패: " + outcome.transportError);
    co_return;
  }
  if (outcome.status != 200) {
    http::replyDetail(ctx, claimRefusalStatus(outcome.status),
                      "페어링 실패: " + trimSpace(outcome.body));
    co_return;
  }
  auto reply = decodeClaimReply(outcome.body);
  if (!reply) {
    http::replyDetail(ctx, Status::internal_server_error, "브로커 응답 파싱 실패");
    co_return;
  }
  {
    std::unique_lock lock(state_->relayMu);
    state_->relayBrokerURL = broker;
    state_->relayDeviceID = reply->deviceID;
    state_->relayToken = reply->token;
    state_->relayEnabled = true;
    state_->relayRevoked = false;  // a new pairing
  }
  RelayConfig config{broker, reply->deviceID, reply->token, true};
  if (!co_await save(ctx, config)) co_return;
  startRelayClient();
  successReply(ctx, reply->deviceID, "스마트폰/외부 원격 접속 연동이 성공적으로 활성화되었습니다!");
}

asio::awaitable<void> RelayApi::handleRelayConnect(Context& ctx) {
  RelayConfig config;
  {
    std::unique_lock lock(state_->relayMu);
    if (!state_->paired()) {
      lock.unlock();
      http::replyDetail(ctx, Status::bad_request,
                        "기기가 아직 페어링되지 않았습니다. 먼저 'tide-loom pair <PIN>'을 "
                        "실행하세요.");
      co_return;
    }
    state_->relayEnabled = true;
    config = {state_->relayBrokerURL, state_->relayDeviceID, state_->relayToken, true,
              state_->relayRevoked};
  }
  if (!co_await save(ctx, config)) co_return;
  startRelayClient();
  successReply(ctx, config.deviceID, "원격 중계 연결이 활성화되었습니다.");
}

asio::awaitable<void> RelayApi::handleRelayDisconnect(Context& ctx) {
  stopRelayClient();
  RelayConfig config;
  bool paired = false;
  {
    std::unique_lock lock(state_->relayMu);
    state_->relayEnabled = false;
    state_->relayConnected = false;
    config = {state_->relayBrokerURL, state_->relayDeviceID, state_->relayToken, false,
              state_->relayRevoked};
    paired = state_->paired();
  }
  if (paired && !co_await save(ctx, config)) co_return;
  json::Writer w;
  w.beginObject()
      .field("enabled", false)
      .field("message", "원격 중계가 일시 중지되었습니다. (100% 로컬 독립 모드)")
      .field("mode", "local_direct")
      .field("status", "success")
      .endObject();
  http::replyJson(ctx, w);
}

asio::awaitable<void> RelayApi::handleRelayUnpair(Context& ctx) {
  stopRelayClient();
  {
    std::unique_lock lock(state_->relayMu);
    state_->relayDeviceID.clear();
    state_->relayToken.clear();
    state_->relayEnabled = false;
    state_->relayConnected = false;
    state_->relayRevoked = false;
  }
  RelayConfig config;
  if (!co_await save(ctx, config)) co_return;
  json::Writer w;
  w.beginObject()
      .field("message", "원격 중계 페어링이 해제되었습니다. 100% 로컬 독립 모드로 동작합니다.")
      .field("mode", "local_direct")
      .field("status", "success")
      .endObject();
  http::replyJson(ctx, w);
}

}  // namespace tl::relay
