// Each command prints its outcome and ends with status 0; failures are reported as text.
#include "cli/pairing.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "cli/console.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "relay/broker_policy.h"
#include "relay/pair_claim.h"
#include "relay/relay_config.h"
#include "server/settings.h"

namespace tl::cli {
namespace {

using namespace std::chrono_literals;

// The line is 60 copies of U+2501 and already ends in a newline, so callers put their text
// straight after it without adding one.
std::string separator() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "\u2501";
  return line + "\n";
}

// Both environment values go to the relay policy, which makes the choice; commands that name no
// broker of their own use its answer.
std::string defaultBroker() {
  return relay::defaultRelayBrokerURL(parseFlag(envValue("ALLOW_INSECURE_DEV")),
                                      envValue("TIDE_LOOM_DEV_RELAY_BROKER_URL"));
}

// A file that cannot be read gives an empty map, so the commands treat it as "not paired" and do
// not fail.
std::map<std::string, std::string> loadSettingsMap() {
  auto content = readFile(getTideLoomConfigPath());
  return content ? parseConfigLines(*content) : std::map<std::string, std::string>{};
}

void saveSettingsMap(const std::map<std::string, std::string>& settings) {
  atomicSaveConfig(getInstallDir(), getTideLoomConfigPath(), settings);
}

// Both the id and the token must be present and non-empty: an id beside an empty RELAY_TOKEN
// counts as unpaired. RELAY_ENABLED plays no part, so a paired device with the relay switched off
// still returns true.
bool pairedInFile(const std::map<std::string, std::string>& settings) {
  auto id = settings.find("RELAY_DEVICE_ID");
  auto token = settings.find("RELAY_TOKEN");
  return id != settings.end() && !id->second.empty() && token != settings.end() &&
         !token->second.empty();
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// A JSON member printed as Go's %v prints a decoded value: a missing member or null as <nil>.
std::string valueText(const boost::json::value* v) {
  // The null pointer is what if_contains gives for a missing key, so this test must come before
  // any use of v.
  if (!v || v->is_null()) return "<nil>";
  // Strings are returned bare; serialize would put them in quotes.
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool()) return boolText(v->get_bool());
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds need a branch.
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  // What is left, doubles, arrays and objects, is printed as JSON text.
  return boost::json::serialize(*v);
}

// The initial values are what `relay status` prints when the daemon's answer cannot be decoded:
// false, empty text and 0 sessions.
struct RelayStatusRecord {
  bool paired = false, enabled = false, connected = false, revoked = false;
  std::string brokerURL, deviceID, deviceName, mode;
  long long activeSessions = 0;
};

// A body that is not a JSON object yields the defaults; err is filled for the parser's sake and
// not passed on, so the caller cannot tell this from a real all-false status.
RelayStatusRecord decodeStatus(const std::string& body) {
  RelayStatusRecord s;
  json::DecodeError err;
  auto v = json::parseFirst(body, err);
  if (!v || !v->is_object()) return s;
  json::ObjectReader r(*v, "relayStatus");
  r.get("paired", s.paired)
      .get("enabled", s.enabled)
      .get("connected", s.connected)
      .get("broker_url", s.brokerURL)
      .get("device_id", s.deviceID)
      .get("device_name", s.deviceName)
      .get("mode", s.mode)
      .get("revoked", s.revoked)
      .get("active_sessions", s.activeSessions);
  return s;
}

// After the pairing line of a pairing the broker revoked; the relay stays off then.
std::string revokedNote(bool revoked) {
  // The leading space lets the note follow boolText directly, as in "true (...)"; without a
  // revocation it adds nothing.
  return revoked ? " (" + std::string(relay::kRevokedByBroker) + ")" : std::string();
}

// The broker is a parameter so that `pair --broker URL` without a PIN shows the user's own broker
// in step 1.
void printPairGuide(const std::string& broker) {
  printOut(separator() + "📱 TideLoom 모바일/원격 접속 연동 가이드\n" + separator() +
           "기본적으로 TideLoom는 내 PC에서 100% 로컬 독립 모드로 동작합니다.\n"
           "스마트폰이나 태블릿 등 외부에서 이 PC를 원격 제어하려면:\n"
           "  1. 스마트폰 브라우저에서 " +
           broker +
           " 에 접속하여 로그인하세요.\n"
           "  2. 웹 화면 상단의 [+ 기기 등록]을 눌러 6자리 PIN 번호를 확인하세요.\n"
           "  3. 아래 명령어를 실행하여 즉시 페어링하세요:\n"
           "     tide-loom pair <6자리 PIN>\n" +
           separator());
}

// The claim made by the command itself when no daemon took the PIN.
void claimDirectly(const std::string& pin, const std::string& broker) {
  printOut("Claiming PIN " + pin + " from " + broker + "...\n");
  // Failures are sorted by how far the claim got: no connection, a status other than 200, then a
  // body that does not decode. Each one returns before saveSettingsMap, so a failed claim leaves
  // the stored pairing as it was.
  auto outcome = relay::claimPin(broker, relay::defaultDeviceName(), pin, 10s);
  if (!outcome.transportError.empty()) {
    printOut("중계 브로커 연결 실패: " + outcome.transportError + "\n");
    return;
  }
  if (outcome.status != 200) {
    printOut("페어링 실패 (" + std::to_string(outcome.status) + "): " + trimSpace(outcome.body) +
             "\n");
    return;
  }
  // An answer without a device id or a token would store a pairing that can never connect.
  auto reply = relay::decodeClaimReply(outcome.body);
  if (!reply) {
    printOut("페어링 실패 (200): 브로커 응답 파싱 실패\n");
    return;
  }
  // The settings are read only now, after the network call, so the new relay entries are laid over
  // the file's current content. No daemon is told; the pairing takes effect when one starts.
  saveSettingsMap(relay::relayConfigEntries(loadSettingsMap(), "",
                                            {broker, reply->deviceID, reply->token, true}));
  printOut(separator() + "✓ 원격 중계 페어링 성공! (설정 파일 저장 완료)\n" +
           "  디바이스 ID: " + reply->deviceID + "\n" + "  중계 브로커: " + broker + "\n" +
           "  'tide-loom start'를 실행하면 중계 연결이 자동으로 시작됩니다.\n" + separator());
}

// Checks the PIN first, then asks the daemon, and claims the PIN in this process only if that did
// not give a 200. The broker must already be in its final form, as it is sent and printed
// unchanged.
void pairWith(const std::string& broker, const std::string& pinArg) {
  const std::string pin = relay::normalisePin(pinArg);
  // Nothing left after normalising means that no PIN was given, which gets the guide and not an
  // error.
  if (pin.empty()) {
    printPairGuide(broker);
    return;
  }
  // A PIN such as 12345 stops here, before any request is sent.
  if (pin.size() != 6) {
    printOut("오류: PIN 번호는 6자리 숫자여야 합니다. (예: tide-loom pair 123456)\n");
    return;
  }
  json::Writer w;
  w.beginObject().field("broker_url", broker).field("pin", pin).endObject();
  std::string body = w.take();
  auto reply = sendDaemonRequest("POST", "/api/relay/pair", body);
  // Both tests are needed: ok says only that an HTTP answer arrived. No answer and an answer with
  // another status both go on to claimDirectly.
  if (reply.ok && reply.status == 200) {
    // With an error code, parse does not throw on a bad body. The 200 already means success, so
    // the id is then merely printed as <nil>.
    boost::system::error_code ec;
    auto v = boost::json::parse(reply.body, ec);
    // Points into v, so v has to live until the message is built.
    const boost::json::value* id = nullptr;
    if (!ec && v.is_object()) id = v.get_object().if_contains("device_id");
    printOut(separator() + "✓ 원격 중계 페어링 성공!\n" + "  디바이스 ID: " + valueText(id) + "\n" +
             "  중계 브로커: " + broker + "\n" +
             "  이제 스마트폰이나 외부 웹 브라우저에서 이 PC의 에이전트를 원격 제어할 수 "
             "있습니다.\n" +
             separator());
    return;
  }
  claimDirectly(pin, broker);
}

}  // namespace

// The configuration is read on each call, so address and token are the current ones. Failures come
// back in the reply: a refused connection leaves ok false and status 0, while a 404 gives ok true
// and status 404.
DaemonReply sendDaemonRequest(const std::string& method, const std::string& path,
                              const std::string& body) {
  Settings s = ensureConfig();
  std::string base = "http://" + s.bind + ":" + s.port;
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  // A body passed along with GET is dropped.
  req.body = method == "GET" ? std::string() : body;
  req.headers = {{"Content-Type", "application/json"}, {"Origin", base}};
  if (!s.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + s.token);
  req.timeout = 5s;
  auto result = httpDo(req);
  DaemonReply reply;
  if (result.response) {
    reply.ok = true;
    reply.status = result.response->status;
    reply.body = std::move(result.response->body);
  }
  return reply;
}

void cmdPair(const std::string& pinArg) {
  pairWith(defaultBroker(), pinArg);
}

void cmdPairWithBroker(const std::string& url, const std::string& pinArg) {
  std::string broker = trimSpace(url);
  while (!broker.empty() && broker.back() == '/') broker.pop_back();
  // An empty host marks an address of the wrong form; returning here keeps it out of config.env.
  const std::string host = relay::relayBrokerHostOf(broker);
  if (host.empty()) {
    printOut(
        "오류: 중계 브로커 주소는 https://호스트[:포트] 형식이어야 합니다. (예: tide-loom pair "
        "--broker https://relay.example.org 123456)\n");
    return;
  }
  // The user's own word, in the user's own file: the daemon accepts this broker from now on.
  auto settings = loadSettingsMap();
  // A missing key reads as an empty string and so differs from the host, which makes the first use
  // save. The key holds one value: naming another broker replaces the earlier host, and repeating
  // the same one writes nothing.
  if (settings[std::string(relay::kRelayBrokerHostKey)] != host) {
    settings[std::string(relay::kRelayBrokerHostKey)] = host;
    saveSettingsMap(settings);
    printOut("✓ 중계 브로커 " + host + " 을(를) 허용 목록에 추가했습니다 (" +
             std::string(relay::kRelayBrokerHostKey) + ").\n");
  }
  // Must follow the save, because the daemon asked in pairWith accepts the broker on the strength
  // of that entry.
  pairWith(broker, pinArg);
}

void cmdUnpair() {
  (void)sendDaemonRequest("POST", "/api/relay/unpair", "{}");
  // Written whatever the daemon answered, so unpairing also works when none is running.
  saveSettingsMap(relay::relayConfigEntries(loadSettingsMap(), "", relay::RelayConfig{}));
  printOut("✓ 원격 중계가 해제되었습니다. 100% 로컬 독립 모드로 동작합니다.\n");
}

void cmdRelay(const std::string& sub) {
  const std::string broker = defaultBroker();
  auto settings = loadSettingsMap();
  if (sub == "on") {
    if (!pairedInFile(settings)) {
      printOut("오류: 기기가 아직 페어링되지 않았습니다.\n먼저 웹(" + broker +
               ")에서 PIN을 확인한 후 'tide-loom pair <PIN>'을 실행하세요.\n");
      return;
    }
    // Saved before the daemon is asked, so the choice holds for the next start even if connecting
    // fails now; the else branch reports that case.
    settings["RELAY_ENABLED"] = "true";
    saveSettingsMap(settings);
    auto reply = sendDaemonRequest("POST", "/api/relay/connect", "{}");
    if (reply.ok && reply.status == 200) {
      printOut("✓ 원격 중계 연결이 활성화되었습니다! (Mode: remote_relayed)\n  기기 ID: " +
               settings["RELAY_DEVICE_ID"] + "\n  브로커:   " + broker + "\n");
    } else {
      printOut(
          "✓ 설정에 원격 중계가 활성화되었습니다 (RELAY_ENABLED=true).\n"
          "  백그라운드 데몬이 실행 중이지 않다면 'tide-loom restart'를 실행하세요.\n");
    }
    return;
  }
  if (sub == "off") {
    // Needs no pairing, and the file is changed first, so the relay stays off at the next start
    // whether or not a daemon takes the request.
    settings["RELAY_ENABLED"] = "false";
    saveSettingsMap(settings);
    (void)sendDaemonRequest("POST", "/api/relay/disconnect", "{}");
    printOut("✓ 원격 중계 연결이 비활성화되었습니다. (100% 로컬 독립 모드)\n");
    return;
  }
  if (sub == "status") {
    auto reply = sendDaemonRequest("GET", "/api/relay/status", "");
    // A 200 gives the live state; otherwise the report is built from config.env, which knows
    // nothing of connection or terminals, and those lines are left out.
    if (reply.ok && reply.status == 200) {
      auto s = decodeStatus(reply.body);
      std::string out = separator() + "📡 TideLoom 원격 중계(Cloud Relay) 상태\n" + separator();
      out += "  동작 모드:     " + s.mode + "\n";
      out += std::string("  페어링 여부:   ") + boolText(s.paired) + revokedNote(s.revoked) + "\n";
      out += std::string("  릴레이 활성화: ") + boolText(s.enabled) +
             " (tide-loom relay on|off 로 제어)\n";
      out += std::string("  브로커 연결:   ") + boolText(s.connected) + "\n";
      if (!s.deviceID.empty()) out += "  디바이스 ID:   " + s.deviceID + "\n";
      out += "  중계 브로커:   " + s.brokerURL + "\n";
      out += "  활성 터미널:   " + std::to_string(s.activeSessions) + "개\n";
      printOut(out + separator());
      return;
    }
    bool paired = pairedInFile(settings);
    std::string out =
        separator() + "📡 TideLoom 원격 중계(Cloud Relay) 설정 (데몬 미실행)\n" + separator();
    // The revoked note needs a stored pairing as well as the flag. Case is ignored, so "True"
    // counts, and a missing key reads as empty and therefore false.
    out += std::string("  페어링 여부:   ") + boolText(paired) +
           revokedNote(paired && toLower(settings["RELAY_REVOKED"]) == "true") + "\n";
    out += std::string("  릴레이 활성화: ") +
           boolText(toLower(settings["RELAY_ENABLED"]) == "true") + " (기본: 꺼짐)\n";
    if (paired) out += "  디바이스 ID:   " + settings["RELAY_DEVICE_ID"] + "\n";
    // The broker stored with the pairing wins over the default.
    std::string configured = settings["RELAY_BROKER_URL"];
    out += "  중계 브로커:   " + (configured.empty() ? broker : configured) + "\n";
    printOut(out + separator());
    return;
  }
  printOut("알 수 없는 relay 서브명령: " + sub + "\n사용법: tide-loom relay [on|off|status]\n");
}

}  // namespace tl::cli
