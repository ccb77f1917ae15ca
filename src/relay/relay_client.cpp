// The relay client's connection loop. Every task of one client (the loop, the heartbeat, the
// output forwarder, the deadline watchdog) runs on the loop's strand, so the connection's own
// state needs no lock; relayMu is taken only for short updates of the shared settings.
#include "relay/relay_client.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/text.h"
#include "pty/classifier.h"
#include "pty/manager.h"
#include "relay/as_tuple.h"
#include "relay/broker_dial.h"
#include "relay/pair_claim.h"
#include "relay/relay_config.h"
#include "relay/relay_connection.h"
#include "relay/relay_protocol.h"
#include "relay/relay_session.h"
#include "relay/retry_policy.h"
#include "server/settings.h"

namespace tl::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using std::chrono::seconds;

namespace {

// Every 20 s: a ping control frame, then the heartbeat message. A failed send or the stop
// closes the connection, which ends the read of the serving loop.
asio::awaitable<void> heartbeat(std::shared_ptr<Connection> conn, Services& services,
                                std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto done = conn->done();
  auto stop = conn->stop();
  for (;;) {
    timer.expires_after(interval);
    // The first wait to finish cancels the other two: index 0 is the timer, 1 the stop queue, 2
    // the end of the connection. Errors come back as tuple values, so a closed queue counts as a
    // finished wait instead of throwing.
    auto r = co_await (timer.async_wait(tuple) || stop->async_receive(tuple) ||
                       done->async_receive(tuple));
    if (r.index() == 2 || conn->isDone()) co_return;
    // The queue is asked as well, because it may close in the same moment that the timer wins.
    if (r.index() == 1 || !stop->is_open()) {
      conn->close();
      co_return;
    }
    if (bool ok = co_await conn->sendPing(); !ok) {
      conn->close();
      co_return;
    }
    std::string message = heartbeatMessage(services.sessions.SessionCount());
    if (bool ok = co_await conn->send(message); !ok) {
      conn->close();
      co_return;
    }
  }
}

struct ServeEnd {
  error_code ec;
  int closeCode = 0;
  std::string text;
};

std::string readFailureText(const error_code& ec, AgentSocket& socket) {
  if (ec == websocket::error::closed) return closeText(socket.closeCode(), "");
  return ec.message();
}

class ClientTask {
 public:
  ClientTask(Services& services, std::shared_ptr<RelayState> state, RelayTimings timings,
             RelayClientArgs args)
      : services_(services),
        state_(std::move(state)),
        timings_(std::move(timings)),
        args_(std::move(args)) {}

  asio::awaitable<void> run() {
    if (args_.deviceID.empty() || args_.token.empty()) co_return;
    const std::string url = relayWebSocketURL(args_.brokerURL);
    seconds delay(2);
    for (;;) {
      if (!args_.stop->is_open()) co_return;
      const AttemptEnd ended = co_await attempt(url, delay);
      const RetryDecision next = decideRetry(ended, delay);
      if (next.switchOff) {
        if (ended.httpStatus != 0) {
          logLine("[CloudRelay] Broker rejected authentication (status " +
                  std::to_string(ended.httpStatus) + "). Disabling relay.");
        } else {
          logLine(
              "[CloudRelay] Broker permanently rejected device registration (code 4003). "
              "Disabling relay.");
        }
        co_await switchOff(ended.httpStatus == 0 && ended.closeCode == 4003);
        co_return;
      }
      if (bool ok = co_await pause(next.wait); !ok) co_return;
      delay = next.nextDelay;
    }
  }

 private:
  using Stage = AttemptEnd::Stage;

  // One connection: dial, handshake, then serve the broker until the connection ends. Says how
  // it ended; the connection is closed by then. `delay` is only for the failure's log line.
  asio::awaitable<AttemptEnd> attempt(const std::string& url, seconds delay) {
    logLine("[CloudRelay] Connecting to Broker at " + logValue(url) + " as " +
            logValue(args_.deviceID) + "...");
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(ex, timings_, args_.stop);
    // The socket may keep the callback while the connection owns the socket, so a shared pointer
    // here could form a cycle that is never freed.
    std::weak_ptr<Connection> weak = conn;
    const std::function<void()> onPong = [weak] {
      if (auto c = weak.lock()) c->onPong();
    };
    auto dialed = co_await dialBroker(url, args_.deviceID, args_.token,
                                      services_.settings.insecureDev, timings_.dialLimit, onPong);
    if (!dialed.socket) {
      logLine("[CloudRelay] Connection failed: " + logValue(dialed.error) + ". Retrying in " +
              durationText(delay) + "...");
      setConnected(false);
      co_return AttemptEnd{Stage::Dial, dialed.refusedStatus, 0};
    }
    // From here on each return goes through finish(). The watchdog is started before the first
    // read, so the handshake answer is already under a deadline.
    conn->adopt(std::move(dialed.socket));
    asio::co_spawn(ex, conn->runWatchdog(conn), asio::detached);

    std::string hello = handshakeMessage(args_.deviceID, defaultDeviceName(), args_.token);
    // Written straight to the socket: the heartbeat and the session output start only after the
    // handshake, so they cannot be writing yet.
    auto wec = co_await conn->socket().write(hello);
    if (wec) {
      logLine("[CloudRelay] Handshake write error: " + logValue(wec.message()));
      conn->finish();
      co_return AttemptEnd{Stage::Handshake, 0, 0};
    }

    beast::flat_buffer buffer;
    conn->setReadDeadline(timings_.handshakeAnswer);
    auto rec = co_await conn->socket().read(buffer);
    if (rec) {
      // The code is passed on because a broker that closes during the handshake may be refusing
      // the device for good, which decideRetry() has to tell from a lost connection.
      int code = rec == websocket::error::closed ? conn->socket().closeCode() : 0;
      logLine("[CloudRelay] Handshake read error: " +
              logValue(readFailureText(rec, conn->socket())));
      conn->finish();
      co_return AttemptEnd{Stage::Handshake, 0, code};
    }
    conn->setReadDeadline(timings_.readDeadline);
    std::string answerText = beast::buffers_to_string(buffer.data());
    auto answer = decodeHandshakeAnswer(answerText);
    if (answer.type != "handshake_ok") {
      logLine("[CloudRelay] Handshake rejected by broker: " + logValue(answerText));
      conn->finish();
      co_return AttemptEnd{Stage::Handshake, 0, 0};
    }
    if (!answer.deviceID.empty() && answer.deviceID != args_.deviceID) {
      logLine("[CloudRelay] Device ID mismatch in handshake_ok (expected " +
              logValue(args_.deviceID) + ", got " + logValue(answer.deviceID) + ")");
      conn->finish();
      co_return AttemptEnd{Stage::Handshake, 0, 0};
    }

    logLine(
        "[CloudRelay] ✓ Authenticated and connected to Cloud Relay Broker! (Mode: Remote "
        "Relayed)");
    setConnected(true);
    std::string error;
    // The connection is served even when no session could be made. attached_ is empty then, and
    // input, resize and approval are skipped until a select or a raw message brings a session.
    attached_ = co_await getOrCreateRelaySession(services_, error);
    if (!attached_) {
      logLine("[CloudRelay] Warning: Failed to spawn default relay session: " + logValue(error));
    }
    // The heartbeat holds its own reference to the connection. It reacts to a stop by closing the
    // connection, which makes the pending read in serve() fail.
    asio::co_spawn(ex, heartbeat(conn, services_, timings_.heartbeat), logRelayTaskFailure);
    if (attached_) conn->attach(attached_);

    ServeEnd end = co_await serve(*conn, buffer);
    // The session is let go before the retry pause; the next attempt starts from the default
    // session again, not from the one last selected.
    attached_.reset();
    // For 4003 the log line and the flags are left to run() and switchOff(), which clears enabled
    // and connected under one lock.
    if (end.closeCode != 4003) {
      logLine("[CloudRelay] Socket disconnected: " + logValue(end.text));
      setConnected(false);
    }
    conn->finish();
    co_return AttemptEnd{Stage::Served, 0, end.closeCode};
  }

  // Reads and interprets the broker's messages until a read fails.
  asio::awaitable<ServeEnd> serve(Connection& conn, beast::flat_buffer& buffer) {
    using Kind = BrokerCommand::Kind;
    for (;;) {
      buffer.clear();
      if (buffer.capacity() > kControlMessageLimit * 4) buffer.shrink_to_fit();
      auto ec = co_await conn.socket().read(buffer);
      if (ec) {
        ServeEnd end;
        end.ec = ec;
        end.closeCode = ec == websocket::error::closed ? conn.socket().closeCode() : 0;
        end.text = readFailureText(ec, conn.socket());
        co_return end;
      }
      conn.setReadDeadline(timings_.readDeadline);
      // Interpreted whole (a longer message never gets here); only what is typed is cut.
      auto data = buffer.data();
      std::string_view message(static_cast<const char*>(data.data()), data.size());
      BrokerCommand cmd = interpretBrokerMessage(message);
      switch (cmd.kind) {
        case Kind::Ignore:
          break;
        case Kind::Ping: {
          std::string pong = pongMessage();
          co_await conn.send(pong);
          break;
        }
        case Kind::Resize:
          if (attached_) attached_->Resize(cmd.cols, cmd.rows);
          break;
        case Kind::Select:
          if (auto session = services_.sessions.GetSession(cmd.sessionID)) {
            attached_ = session;
            conn.attach(session);
          }
          break;
        case Kind::Input:
          if (attached_) co_await type(cmd.data);
          break;
        case Kind::Approve:
        case Kind::Reject:
          if (auto session = attached_) {
            // The session answered is the one selected when the answer came; with nothing
            // asked, nothing is typed.
            if (co_await session->AnswerApproval(cmd.kind == Kind::Approve) ==
                pty::AnswerOutcome::NotPending) {
              std::string refused = errorMessage(pty::kNoApprovalPending);
              co_await conn.send(refused);
            }
          }
          break;
        case Kind::SessionList: {
          std::string list = listWithApprovals();
          co_await conn.send(list);
          break;
        }
        case Kind::Raw:
          if (!attached_ || attached_->GetInfo().state == AgentState::Done) {
            std::string error;
            auto session = co_await getOrCreateRelaySession(services_, error);
            if (session) {
              attached_ = session;
              conn.attach(session);
            }
          }
          if (attached_) co_await type(message.substr(0, kControlMessageLimit));
          break;
      }
    }
  }

  // The session list with what each waiting session asks, as its approval route would answer,
  // since the phone cannot reach that route.
  std::string listWithApprovals() {
    auto sessions = services_.sessions.ListSessions();
    std::vector<PendingApprovalOf> approvals;
    for (const auto& info : sessions) {
      auto session = services_.sessions.GetSession(info.id);
      if (!session) continue;
      if (auto pending = session->PendingApproval()) approvals.push_back({info.id, *pending});
    }
    return sessionListMessage(sessions, approvals);
  }

  // Failures of typing are ignored: a broken session shows in its own state.
  asio::awaitable<void> type(std::string_view bytes) {
    auto session = attached_;
    co_await session->WriteAsync(bytes, false);
  }

  // Waits `wait` of the schedule; false when the stop queue closed first.
  asio::awaitable<bool> pause(seconds wait) {
    if (timings_.onWait) timings_.onWait(wait);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // scheduleSecond is the real length of one scheduled second: with 10 ms, a wait of 2 s lasts
    // 20 ms. onWait is told the unscaled value.
    timer.expires_after(wait.count() * timings_.scheduleSecond);
    auto r = co_await (timer.async_wait(tuple) || args_.stop->async_receive(tuple));
    // Both can finish together, so the timer winning is not enough; the queue must still be open.
    co_return r.index() == 0 && args_.stop->is_open();
  }

  // Only the current task reports: one that is still ending never overwrites the state of
  // the client that replaced it.
  bool current() const { return state_->relayStopCh == args_.stop; }

  void setConnected(bool connected) {
    // relayStopCh is swapped under relayMu, so current() is only meaningful while the lock is
    // held.
    std::unique_lock lock(state_->relayMu);
    if (current()) state_->relayConnected = connected;
  }

  // The broker refused the device: the relay is switched off, the pairing kept (and marked
  // revoked when the broker said so).
  asio::awaitable<void> switchOff(bool revoked) {
    RelayConfig copy;
    {
      std::unique_lock lock(state_->relayMu);
      if (!current()) co_return;
      state_->relayEnabled = false;
      state_->relayConnected = false;
      if (revoked) state_->relayRevoked = true;
      copy = {state_->relayBrokerURL, state_->relayDeviceID, state_->relayToken, false,
              state_->relayRevoked};
    }
    std::string serverToken = services_.settings.authToken;
    auto save = [copy, serverToken] { return saveRelayConfig(serverToken, copy); };
    if (auto error = co_await services_.pool.run(save)) {
      logLine("[CloudRelay] Could not save the relay settings: " + logValue(*error));
    }
  }

  Services& services_;
  std::shared_ptr<RelayState> state_;
  const RelayTimings timings_;
  const RelayClientArgs args_;
  std::shared_ptr<pty::PTYSession> attached_;
};

}  // namespace

asio::awaitable<void> runRelayClientLoop(Services& services, std::shared_ptr<RelayState> state,
                                         RelayTimings timings, RelayClientArgs args) {
  // The task object lives in this coroutine's frame, so it lasts as long as run(). services is a
  // plain reference and must outlive the client, while the state is shared.
  ClientTask task(services, std::move(state), std::move(timings), std::move(args));
  co_await task.run();
}

void logRelayTaskFailure(std::exception_ptr e) {
  // co_spawn passes a null pointer after a normal end. An exception ends that coroutine for good:
  // from the loop it ends the client without another retry.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logLine("[CloudRelay] Internal error: " + logValue(x.what()));
  } catch (...) {
    logLine("[CloudRelay] Internal error");
  }
}

}  // namespace tl::relay
