// One upgraded connection over Beast's WebSocket stream, on the
// connection's strand. Two coroutines share the stream: the reader hands
// each inbound text message to the handler, the writer sends the queued
// messages and the close frame. Other threads reach the connection only
// through its Link: they queue messages under the link's mutex and wake
// the writer with a post to the strand, so nobody ever waits for a client
// and no thread is held by one.
#include "server/http/websocket.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/log.h"

namespace orvane::server::http::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Session;

// The handle the handler keeps. Every member is guarded by mu.
class Link final : public WebSocketConn {
 public:
  explicit Link(std::size_t maxQueued) : maxQueued_(maxQueued) {}

  bool SendText(std::string message) override {
    std::lock_guard lk(mu);
    if (!accepting || queue.size() >= maxQueued_) return false;
    queue.push_back(std::move(message));
    wakeLocked();
    return true;
  }

  void Close(int code, std::string reason) override {
    std::lock_guard lk(mu);
    if (!accepting) return;
    accepting = false;
    // A close frame holds at most 123 bytes of reason.
    if (reason.size() > websocket::reason_string::static_capacity) {
      reason.resize(websocket::reason_string::static_capacity);
    }
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = websocket::reason_string(reason.data(), reason.size());
    closeWith = cr;
    wakeLocked();
  }

  void CloseNow() override {
    std::lock_guard lk(mu);
    accepting = false;
    abort = true;
    queue.clear();
    wakeLocked();
  }

  void wakeLocked() {
    if (wake) wake();
  }

  std::mutex mu;
  std::deque<std::string> queue;
  bool accepting = true;  // false once closing or ended
  std::optional<websocket::close_reason> closeWith;
  bool abort = false;
  // Wakes the writer: posts to the strand. Empty once the connection has
  // ended (the strand's event loop may be gone after that).
  std::function<void()> wake;

 private:
  const std::size_t maxQueued_;
};

struct Session {
  Session(tcp::socket& sock, WebSocketHandler h)
      : ws(sock),
        handler(std::move(h)),
        link(std::make_shared<Link>(handler.options.maxQueuedMessages)),
        wakeTimer(sock.get_executor()),
        writeTimer(sock.get_executor()),
        readEndTimer(sock.get_executor()) {}

  void closeSocket() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  websocket::stream<tcp::socket&> ws;
  WebSocketHandler handler;
  std::shared_ptr<Link> link;
  // The writer waits on wakeTimer for work; the session waits on
  // readEndTimer for the reader to finish. Both are only ever cancelled.
  asio::steady_timer wakeTimer;
  asio::steady_timer writeTimer;  // the time-out of the message being written
  uint64_t writeGen = 0;
  asio::steady_timer readEndTimer;
  bool readEnded = false;
};

// Runs a callback of the handler, which must not take the connection down.
template <typename Fn>
void guarded(const char* what, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::Logf("http: websocket {} threw: {}", what, e.what());
  } catch (...) {
    base::Logf("http: websocket {} threw", what);
  }
}

asio::awaitable<void> readLoop(std::shared_ptr<Session> s) {
  const std::size_t max = s->handler.options.maxMessageBytes;
  beast::flat_buffer msg;
  while (true) {
    // Never more than one byte past the limit is read, so an oversized
    // message costs no more memory than an allowed one.
    auto [ec, n] = co_await s->ws.async_read_some(msg, max + 1 - msg.size(), kTuple);
    if (ec) break;
    if (msg.size() > max) {
      {
        std::lock_guard lk(s->link->mu);
        s->link->accepting = false;
        s->link->queue.clear();
        if (!s->link->abort) {
          s->link->closeWith = websocket::close_reason(
              websocket::close_code::too_big, fmt::format("read limited at {} bytes", max + 1));
        }
      }
      s->wakeTimer.cancel();
      break;
    }
    if (!s->ws.is_message_done()) continue;
    if (s->ws.got_text() && s->handler.onText) {
      const std::string text = beast::buffers_to_string(msg.data());
      guarded("message handler", [&] { s->handler.onText(text); });
    }
    msg.clear();
  }
  s->readEnded = true;
  s->wakeTimer.cancel();
  s->readEndTimer.cancel();
}

// Sends the queued messages and, when asked, the close frame, until the
// connection closes, fails or is cut off.
asio::awaitable<void> writeLoop(std::shared_ptr<Session> s) {
  Link& link = *s->link;
  while (true) {
    std::string next;
    bool haveNext = false;
    std::optional<websocket::close_reason> close;
    {
      std::lock_guard lk(link.mu);
      if (link.abort) break;
      if (!link.queue.empty()) {
        next = std::move(link.queue.front());
        link.queue.pop_front();
        haveNext = true;
      } else if (link.closeWith) {
        close = link.closeWith;
      } else if (s->readEnded) {
        break;  // the peer closed or the connection failed
      }
    }
    if (haveNext) {
      const uint64_t gen = ++s->writeGen;
      s->writeTimer.expires_after(s->handler.options.writeTimeout);
      s->writeTimer.async_wait([weak = std::weak_ptr<Session>(s), gen](error_code ec) {
        auto live = weak.lock();
        if (ec || !live || live->writeGen != gen) return;
        live->closeSocket();  // a client that takes nothing in time is dropped
      });
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(next), kTuple);
      ++s->writeGen;
      s->writeTimer.cancel();
      if (ec) break;
      continue;
    }
    if (close) {
      // Bounded by the stream's handshake time-out.
      (void)co_await s->ws.async_close(*close, kTuple);
      break;
    }
    s->wakeTimer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s->wakeTimer.async_wait(kTuple);  // cancelled to wake
  }
}

}  // namespace

asio::awaitable<void> ServeWebSocket(tcp::socket& sock, const UpgradeRequest& req,
                                     WebSocketHandler handler) {
  auto s = std::make_shared<Session>(sock, std::move(handler));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = s->handler.options.writeTimeout;  // the answer and the close
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  s->ws.set_option(limits);
  // The reader enforces the message limit itself, with its own reason.
  s->ws.read_message_max(0);

  auto [aec] = co_await s->ws.async_accept(req, kTuple);
  if (aec) co_return;  // refused (Beast has answered) or the client went away

  {
    std::lock_guard lk(s->link->mu);
    s->link->wake = [weak = std::weak_ptr<Session>(s), ex = sock.get_executor()] {
      asio::post(ex, [weak] {
        auto live = weak.lock();
        if (!live) return;
        bool abort = false;
        {
          std::lock_guard lk(live->link->mu);
          abort = live->link->abort;
        }
        // A write in progress to a client that takes nothing would hold
        // the writer until its time-out: the socket goes now.
        if (abort) live->closeSocket();
        live->wakeTimer.cancel();
      });
    };
  }
  if (s->handler.onOpen) guarded("open handler", [&] { s->handler.onOpen(s->link); });

  asio::co_spawn(sock.get_executor(), readLoop(s), [s](std::exception_ptr e) {
    if (!e) return;
    // Only a fault of the coroutine machinery lands here.
    s->readEnded = true;
    s->wakeTimer.cancel();
    s->readEndTimer.cancel();
  });
  co_await writeLoop(s);
  // Whatever ended the writer ends the connection; the reader then fails.
  s->closeSocket();
  while (!s->readEnded) {
    s->readEndTimer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s->readEndTimer.async_wait(kTuple);
  }
  {
    std::lock_guard lk(s->link->mu);
    s->link->accepting = false;
    s->link->queue.clear();
    s->link->wake = nullptr;
  }
  if (s->handler.onEnd) guarded("end handler", [&] { s->handler.onEnd(); });
}

}  // namespace orvane::server::http::internal
