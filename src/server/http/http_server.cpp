// The Beast/Asio adapter behind HTTPServer.
//
// Each connection is one coroutine on its own strand, on one of a few event
// loops (one per I/O thread): it waits for a request, reads its header with
// Beast's parser and calls the handler right there, on the loop's thread,
// so a small answer is read, served and written without waking another
// thread. A handler that runs long or has to wait is handed off: its
// thread gives the loop to a spare thread and finishes the handler, so the
// loop's other connections never wait for it (see Threads and Watchdog).
// The handler writes the answer to the socket itself as far as the socket
// takes it. What a full socket does not take goes to the connection's
// outbox, which the strand sends as the client reads once the handler has
// returned (a file by its descriptor, other bytes copied; a streaming
// handler sends what is queued itself, handed off, once more than a bounded
// amount waits), so a client that stops reading holds no thread; an answer
// that makes no progress for the write time-out ends its connection. The
// request body is read only when the handler asks for it; what it leaves
// unread is dropped within a bound after the answer, or the answer closes
// the connection. While a handler runs, the socket's descriptor stays open:
// ending such a connection shuts it down instead. A handler may hand its
// connection to a WebSocket (ResponseWriter::UpgradeWebSocket): once it has
// returned, the coroutine answers the upgrade and serves the WebSocket on
// the strand (websocket.cpp), and the connection counts as idle, so that
// shutting down closes it at once.
#include "server/http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/sync.h"
#include "server/http/websocket.h"

namespace orvane::server::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Counts what halfClosesSeenForTest reports.
std::atomic<uint64_t> g_halfClosesSeen{0};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Small writes are gathered up to this size before anything is sent, so a
// handler that writes a short answer in pieces still gets a Content-Length
// instead of chunked framing.
constexpr std::size_t kWriteBufferBytes = 4096;
// The most one sendfile call is asked to send (a non-blocking socket takes
// what fits in its buffer anyway); steps of a few MiB keep the socket fed
// in steady pieces.
constexpr std::size_t kSendFileStep = 2 << 20;
// File bodies from this size on are sent corked.
constexpr int64_t kCorkMinBytes = 8 << 20;
// A file send from this size on is handed off before it starts: while the
// kernel copies it, the loop's other connections are served.
constexpr int64_t kHandOffSendBytes = 256 << 10;
// How long a refused connection keeps reading what the client still sends,
// so that the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;
// Body bytes a handler left unread that are still read and dropped so the
// connection stays usable; a longer rest (or one of unknown length) closes
// the connection after the answer instead, so an unread body never costs
// more than this. Chunked bodies, whose length the header does not say, are
// read up to this much before the handler runs, to refuse one over the
// server's limit with 413.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

const base::Error kErrBodyNotAllowed =
    base::Error::Sentinel("http: request method or response status code does not allow body");
const base::Error kErrContentLength =
    base::Error::Sentinel("http: wrote more than the declared Content-Length");
const base::Error kErrUpgradeAfterAnswer =
    base::Error::Sentinel("http: websocket upgrade after the answer began");
const base::Error kErrWriteAfterUpgrade =
    base::Error::Sentinel("http: write on a connection handed to a websocket");
const base::Error kErrAnswerAborted = base::Error::Sentinel("http: answer cut off");

// The I/O threads to run: as asked, or with 0 one per core the process may
// run on (at least two). Handlers run on these threads, so fewer left cores
// idle under many clients; more than the cores only time-slice one another
// (a process held to four of fifteen cores ran seven loops, and its reads'
// tail grew with them).
int ioThreadCount(int asked) {
  if (asked > 0) return asked;
  return std::max(2, base::AvailableCPUs());
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool isHeaderTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool headerEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when the comma-separated header value holds token (any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (headerEqualFold(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// IMF-fixdate, the Date header's form. Every answer carries one and it
// changes once a second: each thread keeps the last one it formatted.
const std::string& cachedHttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct Last {
    std::time_t t = -1;
    std::string text;
  };
  static thread_local Last last;
  if (last.t != t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    last.text =
        fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                    kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last.t = t;
  }
  return last.text;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Appends the status line to out.
void appendStatusLine(std::string& out, int status) {
  std::string_view text = StatusText(status);
  const std::string code = std::to_string(status);
  out += "HTTP/1.1 ";
  out += code;
  out += ' ';
  if (text.empty()) {
    out += "status code ";
    out += code;
  } else {
    out += text;
  }
  out += "\r\n";
}

std::string statusLine(int status) {
  std::string out;
  appendStatusLine(out, status);
  return out;
}

// sendfile has no MSG_NOSIGNAL: a client that went away must end the write
// with EPIPE, not the process. SIGPIPE is blocked once per writing thread.
void blockSigPipe() {
  static thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

struct Conn;
struct Runner;

// Handlers run on the thread that serves their connection's socket, so a
// small answer costs no hand-off between threads. A handler that runs long,
// or waits (on its client, the catalogue, a file, a peer), would hold up
// the other connections of its thread: it is handed off instead. Its
// thread gives the event loop to a spare thread and goes on with the
// handler where it is; once the handler has returned, it becomes a spare.
//
// One event loop (a Slot) per I/O thread. A Runner is one thread: it runs
// one slot's loop, or finishes a handler that was handed off, or waits as a
// spare.
struct Slot {
  // One thread runs the loop at a time, so the loop's own queue needs no
  // hand-over between threads.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::atomic<Runner*> runner{nullptr};  // the thread that runs the loop now
};

struct Runner {
  std::thread::id id;              // set before the runner is given a slot
  Slot* slot = nullptr;            // guarded by Threads::mu_
  std::condition_variable wakeUp;  // with Threads::mu_: given a slot, or stop
  // Handler calls begun and ended on this thread; a call is in progress
  // while they differ. Read by the watchdog without a lock.
  std::atomic<uint64_t> began{0};
  std::atomic<uint64_t> ended{0};
  // The call in progress, for the watchdog and for ending connections.
  std::mutex mu;
  uint64_t call = 0;                         // guarded by mu; 0: none
  Conn* conn = nullptr;                      // guarded by mu; set while call != 0
  const base::CancelFunc* cancel = nullptr;  // guarded by mu; set while call != 0
  uint64_t watchedCall = 0;                  // guarded by Watchdog::mu_
};

// True when the calling thread runs the slot's loop now (and not one that
// handed it on and is finishing a handler).
bool runsSlot(const Slot& s) {
  const Runner* r = s.runner.load();
  return r != nullptr && r->id == std::this_thread::get_id();
}

// The threads that run the slots, and the spares that take a slot over.
class Threads {
 public:
  // Starts a runner for every slot and spares more threads; up to
  // maxExtra threads besides the slots' may exist at once.
  void Start(const std::vector<std::unique_ptr<Slot>>& slots, int spares, int maxExtra) {
    std::lock_guard lk(mu_);
    slotCount_ = slots.size();
    maxExtra_ = std::max(1, std::max(spares, maxExtra));
    for (const auto& s : slots) {
      Runner& r = spawnLocked();
      r.slot = s.get();
      s->runner.store(&r);
    }
    for (int i = 0; i < spares; ++i) spawnLocked();
  }

  // Gives from's slot to a spare thread; from goes on with its handler.
  // False when no thread is left to take it.
  bool HandOff(Runner& from) {
    std::lock_guard lk(mu_);
    Slot* s = from.slot;
    if (stopping_ || s == nullptr || s->runner.load() != &from) return true;
    Runner* to = nullptr;
    if (!idle_.empty()) {
      to = idle_.back();
      idle_.pop_back();
    } else if (runners_.size() - slotCount_ < maxExtra_) {
      to = &spawnLocked();
    } else {
      return false;
    }
    to->slot = s;
    s->runner.store(to);
    to->wakeUp.notify_one();
    return true;
  }

  // Runs fn for every thread's runner.
  template <typename Fn>
  void ForEach(Fn fn) {
    std::lock_guard lk(mu_);
    for (const auto& r : runners_) fn(*r);
  }

  // Ends the threads once the slots' loops have stopped: call Stop, stop
  // the loops, then Join.
  void Stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (const auto& r : runners_) r->wakeUp.notify_one();
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  Runner& spawnLocked() {
    runners_.push_back(std::make_unique<Runner>());
    Runner& r = *runners_.back();
    threads_.emplace_back([this, &r] { run(r); });
    r.id = threads_.back().get_id();
    return r;
  }

  void run(Runner& me) {
    nameThread("http-io");
    // Answers are written from these threads, sendfile among them.
    blockSigPipe();
    for (Slot* s = take(me); s != nullptr; s = take(me)) {
      while (s->runner.load() == &me) {
        try {
          if (s->ioc.run_one() == 0) break;  // stopped
        } catch (const std::exception& e) {
          base::Logf("http: i/o thread: {}", e.what());
        }
      }
      // Work this thread queued for the loop while it finished a handler
      // waits in the loop's queue: wake the loop's new thread for it.
      asio::post(s->ioc, [] {});
    }
  }

  // The slot to run next: the one this thread runs, or (once it handed
  // its slot on) the next one it is given as a spare. Null at stop.
  Slot* take(Runner& me) {
    std::unique_lock lk(mu_);
    if (me.slot == nullptr || me.slot->runner.load() != &me) {
      me.slot = nullptr;
      idle_.push_back(&me);
      me.wakeUp.wait(lk, [&] { return me.slot != nullptr || stopping_; });
    }
    if (stopping_) return nullptr;
    return me.slot;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Runner>> runners_;  // guarded by mu_
  std::vector<std::thread> threads_;              // guarded by mu_
  std::vector<Runner*> idle_;                     // spares; guarded by mu_
  std::size_t slotCount_ = 0;                     // guarded by mu_
  std::size_t maxExtra_ = 1;                      // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
};

// One accepted connection. Apart from `state` (guarded by the server's
// mutex) and the members the watchdog writes, its members are used on the
// connection's strand, and by its handler while the strand waits for it.
struct Conn {
  Conn(tcp::socket s, Slot* loop)
      : socket(std::move(s)), slot(loop), deadline(socket.get_executor()) {}

  enum class State { kIdle, kActive };

  tcp::socket socket;
  Slot* slot;  // the event loop the socket belongs to
  std::string remoteAddr;
  beast::flat_buffer buffer;
  // Closes the socket when the current read takes too long. Reads come
  // and go several times per request; the timer is not re-armed for each:
  // a wait stays pending and, when it fires, checks the deadline in force
  // then (waiting again for a later one), so moving or dropping a deadline
  // costs no timer operation.
  asio::steady_timer deadline;
  Clock::time_point deadlineAt;  // when the current read times out
  bool deadlineArmed = false;
  // When the pending wait fires (max: none pending), and which wait it is.
  Clock::time_point deadlineWaitAt = Clock::time_point::max();
  uint64_t deadlineGen = 0;
  bool timedOut = false;
  // The thread running the connection's handler, while one runs.
  Runner* caller = nullptr;
  // The client reset the connection while its handler ran. Written by the
  // watchdog.
  std::atomic<bool> peerGone{false};
  // The request's body: 100 Continue still to be sent before reading it,
  // and a read of it failed (the connection then closes).
  bool continuePending = false;
  bool bodyBroken = false;
  // Body bytes are unread and cannot be drained after the answer: the
  // answer closes the connection.
  std::atomic<bool> bodyUndrainable{false};
  // Ends the connection when a queued answer makes no progress in time.
  asio::steady_timer writeTimer{socket.get_executor()};
  uint64_t writeGen = 0;
  bool writeStalled = false;
  // The client shut its sending side (end of input) while a request was in
  // hand: the request still runs and is answered, then the connection
  // closes. Written by the watchdog, read by the handler's writer.
  std::atomic<bool> inputEnded{false};
  State state = State::kIdle;  // guarded by HTTPServer::Impl::mu
};

void waitDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  const uint64_t gen = ++c->deadlineGen;
  c->deadlineWaitAt = at;
  c->deadline.expires_at(at);  // ends an earlier pending wait, if any
  c->deadline.async_wait([weak = std::weak_ptr<Conn>(c), gen](error_code ec) {
    auto c = weak.lock();
    if (!c || c->deadlineGen != gen) return;  // replaced by a later wait
    c->deadlineWaitAt = Clock::time_point::max();
    if (ec || !c->deadlineArmed) return;
    if (Clock::now() < c->deadlineAt) {
      // The deadline moved on since this wait began.
      waitDeadline(c, c->deadlineAt);
      return;
    }
    c->deadlineArmed = false;
    c->timedOut = true;
    error_code ignored;
    c->socket.close(ignored);
  });
}

void armDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  c->timedOut = false;
  c->deadlineAt = at;
  c->deadlineArmed = true;
  // A pending wait that fires no later than at looks again then.
  if (c->deadlineWaitAt > at) waitDeadline(c, at);
}

void disarmDeadline(Conn& c) { c.deadlineArmed = false; }

// How often the watchdog looks at the running handlers and at the clients
// of handed-off ones.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
// A handler seen in the same call for this long is handed off. Shorter
// hand-offs paid for themselves badly: with many clients and busy cores an
// ordinary read takes a few milliseconds of wall time, and handing each of
// those off started more threads on the same cores, which made every read
// slower (64 clients reading album details: p99 187 ms at 1 ms, 31 ms at
// 5 ms, on four cores).
constexpr auto kHandOffAfter = std::chrono::milliseconds(5);
// Looks without any handler running after which the watchdog sleeps until
// the next call begins.
constexpr int kWatchIdleLooks = 100;

// Hands off handlers that run long and watches the clients of handed-off
// handlers: a client that resets its connection cancels the request's
// context, and one that ends its input gets its answer with the connection
// closed after it. (A handler that returns quickly is not watched: it
// learns of a gone client from its writes.)
class Watchdog {
 public:
  Watchdog(Threads& threads, const std::vector<std::unique_ptr<Slot>>& slots)
      : threads_(threads), slots_(slots) {}

  void Start() {
    thread_ = std::thread([this] {
      nameThread("http-watch");
      run();
    });
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Called when a handler call has begun.
  void Began() {
    if (!parked_.load()) return;
    {
      std::lock_guard lk(mu_);
      parked_ = false;
    }
    cv_.notify_one();
  }

  // The handler running on r is about to wait, or has run long: its slot
  // goes to another thread and its client is watched. False when no thread
  // was left to take the slot.
  bool HandOff(Runner& r) {
    const uint64_t call = r.began.load();
    if (call == r.ended.load()) return true;  // it has returned meanwhile
    if (!threads_.HandOff(r)) return false;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (r.watchedCall != call) {
        r.watchedCall = call;
        watched_.push_back({&r, call});
      }
      wake = parked_.exchange(false);
    }
    if (wake) cv_.notify_one();
    return true;
  }

 private:
  struct Watched {
    Runner* runner;
    uint64_t call;
  };

  void run() {
    // Per slot: the call seen running, and when it was first seen.
    struct Seen {
      const Runner* runner = nullptr;
      uint64_t call = 0;
      std::chrono::steady_clock::time_point since{};
    };
    std::vector<Seen> seen(slots_.size());
    int idleLooks = 0;
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (cv_.wait_for(lk, kWatchTick, [&] { return stop_; })) break;
      lk.unlock();
      bool busy = false;
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Runner* r = slots_[i]->runner.load();
        const uint64_t call = r != nullptr ? r->began.load() : 0;
        if (r == nullptr || call == r->ended.load()) {
          seen[i] = {};
          continue;
        }
        busy = true;
        if (seen[i].runner != r || seen[i].call != call) {
          seen[i] = {.runner = r, .call = call, .since = now};
          continue;
        }
        // The same call for long enough: hand it off (or try again next
        // look when every thread is taken).
        if (now - seen[i].since >= kHandOffAfter && HandOff(*r)) seen[i] = {};
      }
      lk.lock();
      lookAtClients(lk);
      idleLooks = busy || !watched_.empty() ? 0 : idleLooks + 1;
      if (idleLooks >= kWatchIdleLooks) {
        // Sleep until a call begins. A call that began before parked_ was
        // set is seen here; one after finds parked_ set and wakes us.
        parked_ = true;
        if (anyCallRunning()) {
          parked_ = false;
        } else {
          cv_.wait(lk, [&] { return stop_ || !parked_; });
        }
        idleLooks = 0;
      }
    }
  }

  bool anyCallRunning() const {
    for (const auto& s : slots_) {
      const Runner* r = s->runner.load();
      if (r != nullptr && r->began.load() != r->ended.load()) return true;
    }
    return false;
  }

  // Polls the sockets of the handed-off handlers' clients at once. Called
  // with mu_ held.
  void lookAtClients(std::unique_lock<std::mutex>& lk);

  Threads& threads_;
  const std::vector<std::unique_ptr<Slot>>& slots_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Watched> watched_;     // guarded by mu_
  std::atomic<bool> parked_{false};  // written with mu_ held
  bool stop_ = false;                // guarded by mu_
};

void Watchdog::lookAtClients(std::unique_lock<std::mutex>& lk) {
  if (watched_.empty()) return;
  // Only calls still in progress are looked at; while one is, its
  // connection's descriptor stays open.
  std::vector<Watched> current;
  std::vector<pollfd> fds;
  for (const auto& w : watched_) {
    std::lock_guard rl(w.runner->mu);
    if (w.runner->call != w.call) continue;
    current.push_back(w);
    fds.push_back(pollfd{w.runner->conn->socket.native_handle(), POLLRDHUP, 0});
  }
  watched_.swap(current);
  if (fds.empty()) return;
  lk.unlock();
  (void)::poll(fds.data(), fds.size(), 0);
  lk.lock();
  // Calls handed off meanwhile were appended after the ones polled.
  std::vector<Watched> still;
  std::vector<base::CancelFunc> cancels;
  uint64_t halfCloses = 0;
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    const Watched& w = watched_[i];
    const short ev = i < fds.size() ? fds[i].revents : 0;
    if (ev == 0) {
      still.push_back(w);
      continue;
    }
    std::lock_guard rl(w.runner->mu);
    if (w.runner->call != w.call) continue;  // returned since the poll
    if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // The client reset the connection, or it failed.
      w.runner->conn->peerGone = true;
      cancels.push_back(*w.runner->cancel);
      continue;
    }
    // A half-close after a complete request (nc -N, some players) is not a
    // cancellation: the answer is still wanted, and the connection closes
    // after it. Only a reset ends the request early.
    if ((ev & POLLRDHUP) != 0) {
      if (!w.runner->conn->inputEnded) ++halfCloses;
      w.runner->conn->inputEnded = true;
    }
    still.push_back(w);
  }
  watched_.swap(still);
  if (!cancels.empty()) {
    lk.unlock();
    for (auto& cancel : cancels) cancel();
    lk.lock();
  }
  // Counted once the look has done all it does about them.
  if (halfCloses > 0) g_halfClosesSeen.fetch_add(halfCloses);
}

// Bodies are read by the buffer (into the request or dropped), never
// gathered whole by the parser.
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Reads from the connection into its buffer and feeds the parser until the
// header (headerOnly) or the whole request is parsed. The parsing happens
// here, on the coroutine, instead of inside Beast's read operations: Beast's
// header store throws std::length_error for a field name or value of 64 KiB
// or more, and an exception thrown inside an asynchronous operation escapes
// to the I/O thread, which leaves the connection's coroutine suspended for
// ever and the connection on the server's list. Such a field answers
// header_limit like any other header that is too large.
asio::awaitable<error_code> readRequest(Conn& c, RequestParser& p, bool headerOnly) {
  auto done = [&] { return headerOnly ? p.is_header_done() : p.is_done(); };
  while (!done()) {
    if (c.buffer.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = p.put(c.buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return bhttp::error::header_limit;
      }
      c.buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await c.socket.async_read_some(
        c.buffer.prepare(beast::read_size(c.buffer, 64 * 1024)), kTuple);
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      error_code eofErr;
      p.put_eof(eofErr);
      if (eofErr) co_return eofErr;
      if (!done()) co_return bhttp::error::partial_message;
      co_return error_code{};
    }
    if (ec) co_return ec;
    c.buffer.commit(n);
  }
  co_return error_code{};
}

// More header (and trailer) fields than max: Beast keeps any number within
// the byte limit, and every one would be copied for the handler.
bool tooManyFields(const RequestParser& p, std::size_t max) {
  std::size_t n = 0;
  for (auto it = p.get().begin(); it != p.get().end(); ++it) {
    if (++n > max) return true;
  }
  return false;
}

// Records whether the body's unread rest can be drained after the answer.
void noteBodyLeft(Conn& c, const RequestParser& p) {
  const auto left = p.content_length_remaining();
  const bool drainable =
      p.is_done() || (!c.bodyBroken && !c.continuePending && left && *left <= kMaxDrainBytes);
  c.bodyUndrainable = !drainable;
}

// Transfer-Encoding a request may use: a single "chunked". Anything else
// (an unknown coding, "chunked" not last, codings we do not decode) leaves
// the body's length unknown, and guessing it would let the body be read as
// a request of its own; so would reading a body framed both by
// Transfer-Encoding and Content-Length, which two servers on a path may
// resolve differently. HTTP/1.0 has no transfer codings at all.
bool framingRefused(const RequestParser& p) {
  const auto& msg = p.get();
  bool te = false;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    te = true;
    std::string_view rest = f.value();
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
        piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
        piece.remove_suffix(1);
      codings.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!te) return false;
  if (msg.version() < 11 || msg.count(bhttp::field::content_length) > 0) return true;
  return !(codings.size() == 1 && headerEqualFold(codings.front(), "chunked"));
}

base::Error writeFailed(int err) { return base::errorf("write response: {}", std::strerror(err)); }

// Holds TCP_CORK on a socket while it lives (when on).
class Cork {
 public:
  Cork(int sock, bool on) : sock_(sock), on_(on) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int value) {
    if (on_) (void)::setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }
  int sock_;
  bool on_;
};

// The descriptor is non-blocking (sendfile has no flag for one
// non-blocking call).
base::Error setNonBlocking(int sock) {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0) return writeFailed(errno);
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    return writeFailed(errno);
  }
  return {};
}

// Hands the buffered bytes to the parser as body bytes, at most max - got
// of them, appending them to keep (dropping them when keep is null).
// progressed says whether the parser took anything; when it did not, more
// bytes must be read first.
error_code feedBody(Conn& c, RequestParser& p, std::size_t max, std::string* keep, std::size_t& got,
                    bool& progressed) {
  std::array<char, 16 * 1024> scratch;
  auto& b = p.get().body();
  const std::size_t room = std::min(scratch.size(), max - got);
  b.data = scratch.data();
  b.size = room;
  b.more = true;
  error_code ec;
  std::size_t used = 0;
  try {
    used = p.put(c.buffer.data(), ec);
  } catch (const std::length_error&) {
    b.data = nullptr;
    b.size = 0;
    return bhttp::error::header_limit;
  }
  c.buffer.consume(used);
  const std::size_t n = room - b.size;
  b.data = nullptr;
  b.size = 0;
  if (keep != nullptr) keep->append(scratch.data(), n);
  got += n;
  if (ec == bhttp::error::need_buffer) ec = {};
  progressed = !ec && (used > 0 || n > 0);
  if (ec == bhttp::error::need_more) ec = {};
  return ec;
}

// Reads at most max body bytes of the request in hand, appending them to
// keep (dropping them when keep is null); stops early at the body's end.
asio::awaitable<error_code> readBody(Conn& c, RequestParser& p, std::size_t max,
                                     std::string* keep) {
  std::size_t got = 0;
  while (!p.is_done() && got < max) {
    if (c.buffer.size() > 0) {
      bool progressed = false;
      if (auto ec = feedBody(c, p, max, keep, got, progressed)) co_return ec;
      if (progressed) continue;
    }
    auto [ec, n] = co_await c.socket.async_read_some(
        c.buffer.prepare(beast::read_size(c.buffer, 64 * 1024)), kTuple);
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
    c.buffer.commit(n);
  }
  co_return error_code{};
}

// Waits on the calling thread until sock is ready for events or timeout
// passes; false on time-out. A socket that failed counts as ready (the
// next call on it says how).
bool pollFor(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd p{sock, events, 0};
  const auto until = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

// readBody on the handler's thread, while the connection's coroutine waits
// for the handler: nothing else reads the socket meanwhile. Before it would
// wait for the client, wait() is called (the handler is handed off). Ends
// with timed_out when the client sends nothing for timeout.
error_code readBodyNow(Conn& c, RequestParser& p, std::size_t max, std::string* keep,
                       std::chrono::milliseconds timeout, const std::function<void()>& wait) {
  const int sock = c.socket.native_handle();
  std::size_t got = 0;
  while (!p.is_done() && got < max) {
    if (c.buffer.size() > 0) {
      bool progressed = false;
      if (auto ec = feedBody(c, p, max, keep, got, progressed)) return ec;
      if (progressed) continue;
    }
    auto room = c.buffer.prepare(beast::read_size(c.buffer, 64 * 1024));
    const ssize_t n = ::recv(sock, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.buffer.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return bhttp::error::partial_message;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return error_code(errno, boost::system::system_category());
    wait();
    if (!pollFor(sock, POLLIN, timeout)) return asio::error::timed_out;
  }
  return {};
}

// Sends all of data on the handler's thread; see readBodyNow.
bool sendNow(int sock, std::string_view data, std::chrono::milliseconds timeout,
             const std::function<void()>& wait) {
  while (!data.empty()) {
    const ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    wait();
    if (!pollFor(sock, POLLOUT, timeout)) return false;
  }
  return true;
}

// The answer bytes a handler wrote that the socket did not take at once.
// The handler's writer queues them and goes on; once the handler has
// returned, the connection's strand sends them as the client reads. So a
// client that stops reading holds a little queued memory (or a file
// descriptor), never a thread. Used by the handler's thread, then by the
// strand; every member is guarded by mu.
struct Outbox {
  // The most queued bytes after which a writer sends what is queued before
  // it goes on (one write of any size is queued whole: its bytes are in
  // memory anyway).
  static constexpr std::size_t kMaxHeldBytes = 256 * 1024;

  struct Item {
    std::string bytes;  // bytes to send, or (fd >= 0) a file range
    std::size_t sentBytes = 0;
    std::size_t bodyBytes = 0;  // how many of the last bytes are body bytes
    int fd = -1;                // the outbox's own copy of the descriptor
    int64_t offset = 0;
    int64_t length = 0;
  };

  std::mutex mu;
  std::deque<Item> items;
  std::size_t heldBytes = 0;
  int files = 0;
  // A queued send failed: nothing more goes out, and every later write
  // fails with this.
  base::Error err;
  int64_t unsentBody = 0;  // counted body bytes that never went out
  bool finished = false;   // the handler has written its last bytes
  int64_t counted = 0;     // the writer's body bytes, once finished
  std::function<void(int64_t)> whenSent;

  bool idleLocked() const { return items.empty(); }
  bool idle() {
    std::lock_guard lk(mu);
    return idleLocked();
  }
  bool failed() {
    std::lock_guard lk(mu);
    return static_cast<bool>(err);
  }
  int64_t unsent() {
    std::lock_guard lk(mu);
    return unsentBody;
  }
  // The callback to run now that nothing is queued, if it is due.
  std::function<void(int64_t)> takeDoneLocked() {
    if (!finished || !idleLocked()) return nullptr;
    return std::exchange(whenSent, nullptr);
  }
  // Drops every queued item after a failure.
  void failLocked(base::Error e) {
    if (!err) err = std::move(e);
    for (auto& item : items) {
      if (item.fd >= 0) {
        unsentBody += item.length;
        ::close(item.fd);
      } else {
        unsentBody +=
            static_cast<int64_t>(std::min(item.bodyBytes, item.bytes.size() - item.sentBytes));
      }
    }
    items.clear();
    heldBytes = 0;
    files = 0;
  }
};

enum class SendStep { kSent, kFull, kFailed };

// Sends the front item of the outbox as far as the socket takes it now:
// kSent once all of it went out, kFull when the socket takes no more, and
// kFailed (with err) when the send failed. Only one thread sends at a time.
SendStep sendItem(int sock, Outbox& ob, Outbox::Item& item, base::Error& err) {
  while (true) {
    ssize_t n = 0;
    if (item.fd < 0) {
      if (item.sentBytes == item.bytes.size()) return SendStep::kSent;
      n = ::send(sock, item.bytes.data() + item.sentBytes, item.bytes.size() - item.sentBytes,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        item.sentBytes += static_cast<std::size_t>(n);
        continue;
      }
    } else {
      if (item.length == 0) return SendStep::kSent;
      auto off = static_cast<off_t>(item.offset);
      const auto step = static_cast<std::size_t>(std::min<int64_t>(item.length, kSendFileStep));
      n = ::sendfile(sock, item.fd, &off, step);
      if (n > 0) {
        std::lock_guard lk(ob.mu);  // length is read by failLocked
        item.offset += n;
        item.length -= n;
        continue;
      }
      if (n == 0) {
        err = base::Error::New("write response: file ended early");
        return SendStep::kFailed;
      }
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return SendStep::kFull;
    err = writeFailed(e);
    return SendStep::kFailed;
  }
}

// Drops the front item once it has been sent.
void popSent(Outbox& ob) {
  std::lock_guard lk(ob.mu);
  auto& done = ob.items.front();
  if (done.fd >= 0) {
    ::close(done.fd);
    --ob.files;
  }
  ob.heldBytes -= done.bytes.size();
  ob.items.pop_front();
}

const base::Error kErrClientStalled =
    base::Error::Sentinel("write response: client took no bytes in time");

// Counts the waits of writeStallsForTest.
std::atomic<uint64_t> g_writeStalls{0};

// Waits on the strand until the socket takes bytes again; false when it
// took none for timeout (the connection is then ended) or failed.
asio::awaitable<bool> awaitWritable(std::shared_ptr<Conn> c, std::chrono::milliseconds timeout) {
  const uint64_t gen = ++c->writeGen;
  c->writeTimer.expires_after(timeout);
  c->writeTimer.async_wait([weak = std::weak_ptr<Conn>(c), gen](error_code ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn || conn->writeGen != gen) return;
    conn->writeStalled = true;
    // Shut down, not closed: the wait below must still end on it.
    ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
  });
  auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_write, kTuple);
  ++c->writeGen;
  c->writeTimer.cancel();
  co_return !ec && !c->writeStalled;
}

// Sends what the outbox holds, on the connection's strand once the handler
// has returned, until it is empty or a send fails; then runs the writer's
// completion callback when due.
asio::awaitable<void> pump(std::shared_ptr<Conn> c, std::shared_ptr<Outbox> ob,
                           std::chrono::milliseconds timeout) {
  const int sock = c->socket.native_handle();
  base::Error err = setNonBlocking(sock);
  while (!err) {
    Outbox::Item* item = nullptr;
    {
      std::lock_guard lk(ob->mu);
      if (ob->items.empty()) break;
      item = &ob->items.front();
    }
    const SendStep step = sendItem(sock, *ob, *item, err);
    if (step == SendStep::kFull) {
      if (co_await awaitWritable(c, timeout)) continue;
      err = c->writeStalled ? kErrClientStalled : writeFailed(EPIPE);
    }
    if (err) break;
    popSent(*ob);
  }
  std::function<void(int64_t)> whenSent;
  int64_t sent = 0;
  {
    std::lock_guard lk(ob->mu);
    if (err) ob->failLocked(std::move(err));
    whenSent = ob->takeDoneLocked();
    sent = ob->counted - ob->unsentBody;
  }
  if (whenSent) whenSent(sent);
}

}  // namespace

struct HTTPServer::Impl {
  Impl(HTTPServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        slots(makeSlots(ioThreadCount(opts.ioThreads))),
        acceptor(asio::make_strand(slots.front()->ioc)),
        root(base::WithCancel(base::Context::Background())) {}

  static std::vector<std::unique_ptr<Slot>> makeSlots(int n) {
    std::vector<std::unique_ptr<Slot>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Slot>());
    return out;
  }

  class Writer;
  struct Exchange;

  base::Error listen();
  void start();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  asio::awaitable<void> refuse(std::shared_ptr<Conn> c, int status, std::string_view contentType,
                               std::string_view body);
  asio::awaitable<void> lingerClose(std::shared_ptr<Conn> c);
  std::string readBodyFor(Conn& c, RequestParser& p, std::size_t max);
  void callHandler(Runner& me, Conn& c, Exchange& ex);
  void runHandler(Exchange& ex);
  // The handler of c is about to wait for its client: the loop it runs on
  // goes to another thread first.
  void waitingOn(Conn& c) {
    if (c.caller != nullptr) (void)watchdog.HandOff(*c.caller);
  }

  bool markActive(Conn& c) {
    std::lock_guard lk(mu);
    if (shuttingDown) return false;
    if (c.state != Conn::State::kActive) ++active;
    c.state = Conn::State::kActive;
    return true;
  }
  // Returns false when the server is shutting down (the connection closes).
  bool markIdle(Conn& c) {
    std::lock_guard lk(mu);
    if (c.state == Conn::State::kActive) {
      --active;
      cv.notify_all();
    }
    c.state = Conn::State::kIdle;
    return !shuttingDown;
  }
  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (c->state == Conn::State::kActive) --active;
    c->state = Conn::State::kIdle;
    conns.erase(c);
    cv.notify_all();
  }
  // Closes connections on their strands; only the idle ones unless all.
  void closeConns(bool all) {
    if (all) {
      // A connection whose handler runs holds its strand: it is shut down
      // from here (its descriptor stays open while the handler runs).
      threads.ForEach([](Runner& r) {
        std::lock_guard lk(r.mu);
        if (r.call != 0) ::shutdown(r.conn->socket.native_handle(), SHUT_RDWR);
      });
    }
    std::lock_guard lk(mu);
    for (const auto& c : conns) {
      if (!all && c->state != Conn::State::kIdle) continue;
      asio::post(c->socket.get_executor(), [this, c, all] {
        std::lock_guard lk2(mu);
        if (c->state != Conn::State::kIdle) {
          if (!all) return;
          // A handler may be writing to the socket from its own thread: end
          // the connection but leave the descriptor open (it must not be
          // reused under the handler); the session closes it afterwards.
          ::shutdown(c->socket.native_handle(), SHUT_RDWR);
          return;
        }
        error_code ignored;
        c->socket.close(ignored);
      });
    }
  }

  HTTPServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<Slot>> slots;
  Threads threads;
  Watchdog watchdog{threads, slots};
  tcp::acceptor acceptor;    // used on its own strand of the first loop
  std::size_t nextSlot = 0;  // the loop of the next connection; accept loop only
  std::string addr;
  base::CancelableContext root;  // parent of every request's context

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  int active = 0;                         // connections inside a request; guarded by mu
  bool shuttingDown = false;              // guarded by mu
  std::atomic<bool> closing{false};       // shuttingDown, readable without mu

  std::mutex shutdownMu;  // serialises Shutdown
  bool stopped = false;   // guarded by shutdownMu
  base::Error shutdownErr;
};

// The response writer handed to handlers; used by one thread at a time
// while the handler runs.
class HTTPServer::Impl::Writer final : public ResponseWriter {
 public:
  Writer(Impl& server, std::shared_ptr<Conn> conn, bool head, unsigned version, bool keepAlive)
      : server_(server),
        conn_(std::move(conn)),
        sock_(conn_->socket.native_handle()),
        head_(head),
        version_(version),
        keepAlive_(keepAlive) {}

  Headers& header() override { return header_; }

  void WriteHeader(int status) override {
    if (headerWritten_ || upgrade_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    headerWritten_ = true;
    sent_ = header_;  // later changes to header() have no effect
    bodyAllowed_ = !(status < 200 || status == 204 || status == 304);
    if (sent_.Has("Content-Length")) {
      std::string v = sent_.Get("Content-Length");
      int64_t n = 0;
      bool ok = !v.empty() && v.size() <= 18;
      for (char ch : v) {
        if (ch < '0' || ch > '9') {
          ok = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      if (ok && bodyAllowed_) {
        contentLength_ = n;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  base::Error Write(std::string_view data) override {
    if (upgrade_) return kErrWriteAfterUpgrade;
    if (!headerWritten_) WriteHeader(200);
    if (err_) return err_;
    if (!bodyAllowed_) return kErrBodyNotAllowed;
    if (data.empty()) return {};
    if (contentLength_ && bytesWritten_ + static_cast<int64_t>(data.size()) > *contentLength_) {
      return kErrContentLength;
    }
    bytesWritten_ += static_cast<int64_t>(data.size());
    if (head_) return {};
    if (pending_.size() + data.size() <= kWriteBufferBytes) {
      pending_.append(data);
      return {};
    }
    return send(data, false);
  }

  base::Error Flush() override {
    if (upgrade_) return kErrWriteAfterUpgrade;
    if (!headerWritten_) WriteHeader(200);
    if (err_) return err_;
    if (headerSent_ && pending_.empty()) return {};
    return send({}, false);
  }

  bool CanSendFile() const override { return true; }

  base::Error SendFile(int fd, int64_t offset, int64_t length) override {
    if (upgrade_) return kErrWriteAfterUpgrade;
    if (!headerWritten_) WriteHeader(200);
    if (err_) return err_;
    if (!bodyAllowed_) return kErrBodyNotAllowed;
    if (length <= 0) return {};
    if (contentLength_ && bytesWritten_ + length > *contentLength_) return kErrContentLength;
    if (head_) {
      bytesWritten_ += length;
      return {};
    }
    // Chunked or close-delimited bodies frame each write: copy instead.
    if (!contentLength_) return copyFile(fd, offset, length);
    // bytesWritten_ grows by what the kernel took, so a send that ends early
    // (client gone, file shorter than promised) still counts what went out.
    std::string prefix;
    if (!headerSent_) {
      prefix = buildHead(false);
      headerSent_ = true;
    }
    const std::size_t pendingBytes = pending_.size();
    prefix += pending_;
    pending_.clear();
    // The buffered body bytes were counted when written; until they are
    // sent they are taken back out of the count.
    auto unsentPending = [&](std::string_view left) {
      bytesWritten_ -= static_cast<int64_t>(std::min(left.size(), pendingBytes));
    };
    blockSigPipe();
    if (auto err = ensureNonBlocking()) {
      unsentPending(prefix);
      return fail(err);
    }
    std::string_view head = prefix;
    auto off = static_cast<off_t>(offset);
    if (length >= kHandOffSendBytes) server_.waitingOn(*conn_);
    if (ob_->idle()) {
      // A long body goes out corked: the kernel then sends full segments
      // only and the client wakes for fewer, larger reads. (On short bodies
      // the cork costs more than it saves.)
      Cork cork(sock_, length >= kCorkMinBytes);
      // The header goes out with the first file bytes, not in a packet of
      // its own.
      bool full = false;
      while (!head.empty() && !full) {
        ssize_t n = ::send(sock_, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (n > 0) {
          head.remove_prefix(static_cast<std::size_t>(n));
        } else if (auto err = retryOrFail(full)) {
          unsentPending(head);
          return fail(err);
        }
      }
      while (head.empty() && length > 0 && !full) {
        const auto step = static_cast<std::size_t>(std::min<int64_t>(length, kSendFileStep));
        ssize_t n = ::sendfile(sock_, fd, &off, step);
        if (n > 0) {
          length -= n;
          bytesWritten_ += n;
        } else if (n == 0) {
          return fail(base::Error::New("write response: file ended early"));
        } else if (auto err = retryOrFail(full)) {
          return fail(err);
        }
      }
      if (head.empty() && length == 0) return {};
    }
    // The socket is full, or earlier bytes are still queued: the rest is
    // queued, the file by a descriptor of its own.
    std::vector<Outbox::Item> rest;
    const std::size_t headBody = std::min(head.size(), pendingBytes);
    if (!head.empty()) {
      rest.push_back(Outbox::Item{.bytes = std::string(head), .bodyBytes = headBody});
    }
    if (length > 0) {
      int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) {
        unsentPending(head);
        return fail(writeFailed(errno));
      }
      rest.push_back(Outbox::Item{
          .bytes = {}, .fd = own, .offset = static_cast<int64_t>(off), .length = length});
    }
    if (auto err = enqueue(std::move(rest), /*mayWait=*/true)) {
      unsentPending(head);
      return fail(err);
    }
    bytesWritten_ += length;
    return {};
  }

  base::Error UpgradeWebSocket(WebSocketHandler handler) override {
    if (headerWritten_) return kErrUpgradeAfterAnswer;
    upgrade_ = std::move(handler);
    return {};
  }
  // The upgrade the handler asked for, taken once after it returned.
  std::optional<WebSocketHandler> takeUpgrade() { return std::exchange(upgrade_, std::nullopt); }

  int status() const override { return status_; }
  int64_t bytesWritten() const override { return bytesWritten_ - ob_->unsent(); }
  bool headerWritten() const override { return headerWritten_; }

  void WhenSent(std::function<void(int64_t bytes)> done) override {
    std::lock_guard lk(ob_->mu);
    ob_->whenSent = std::move(done);
  }

  // Completes the response after the handler returned; what is still
  // queued is the strand's to send.
  void Finish() {
    // An upgraded connection's answer is the handshake, sent after this.
    if (!upgrade_) complete();
    std::function<void(int64_t)> done;
    int64_t sent = 0;
    {
      std::lock_guard lk(ob_->mu);
      ob_->finished = true;
      ob_->counted = bytesWritten_;
      done = ob_->takeDoneLocked();
      sent = ob_->counted - ob_->unsentBody;
    }
    if (done) done(sent);
  }

  void Abort() override {
    upgrade_.reset();
    if (!err_) (void)cutOff(kErrAnswerAborted);
  }

  // The handler threw: answer 500 when nothing was sent yet.
  void Fail() {
    upgrade_.reset();
    broken_ = true;
    closeAfter_ = true;
    if (!headerSent_) {
      // Nothing reached the client yet: replace the answer.
      headerWritten_ = false;
      pending_.clear();
      bytesWritten_ = 0;
      contentLength_.reset();
      header_ = Headers();
      header_.Set("Content-Type", "application/json");
      WriteHeader(500);
      (void)Write("{\"error\":\"internal server error\"}\n");
    }
  }

  bool closeAfter() const { return closeAfter_; }
  const std::shared_ptr<Outbox>& outbox() const { return ob_; }

 private:
  void complete() {
    if (!headerWritten_) WriteHeader(200);
    if (err_) {
      // A write failed or the answer was cut off: nothing completes it.
      closeAfter_ = true;
      return;
    }
    if (broken_ && headerSent_) {
      // The handler failed mid-body: end the connection without the final
      // chunk so the client sees a truncated answer, not a complete one.
      closeAfter_ = true;
      return;
    }
    (void)send({}, true);
    if (contentLength_ && !head_ && bytesWritten_ < *contentLength_) closeAfter_ = true;
  }

  // Queues the bytes the socket did not take, for the strand to send once
  // the handler has returned. Unless mayWait is false (the last bytes of an
  // answer), first sends what is queued from this thread while the queue
  // is over its bound, so a handler that streams is paced by its client.
  // Fails once a queued send failed.
  base::Error enqueue(std::vector<Outbox::Item> items, bool mayWait) {
    base::Error err = mayWait ? drainOverBound() : base::Error();
    std::lock_guard lk(ob_->mu);
    if (!err) err = ob_->err;
    if (err) {
      for (auto& item : items) {
        if (item.fd >= 0) ::close(item.fd);
      }
      return err;
    }
    for (auto& item : items) {
      ob_->heldBytes += item.bytes.size();
      if (item.fd >= 0) ++ob_->files;
      ob_->items.push_back(std::move(item));
    }
    return {};
  }

  // Sends queued bytes until the queue is within its bound (and holds no
  // file), waiting for the client as long as it takes bytes within the
  // write time-out. The handler is handed off before it waits.
  base::Error drainOverBound() {
    if (auto err = ensureNonBlocking()) return err;
    while (true) {
      Outbox::Item* item = nullptr;
      {
        std::lock_guard lk(ob_->mu);
        if (ob_->err) return ob_->err;
        if (ob_->heldBytes <= Outbox::kMaxHeldBytes && ob_->files == 0) return {};
        item = &ob_->items.front();
      }
      base::Error err;
      const SendStep step = sendItem(sock_, *ob_, *item, err);
      if (step == SendStep::kSent) {
        popSent(*ob_);
        continue;
      }
      if (step == SendStep::kFull) {
        server_.waitingOn(*conn_);
        g_writeStalls.fetch_add(1);
        if (pollFor(sock_, POLLOUT, server_.opts.writeTimeout)) continue;
        err = kErrClientStalled;
        ::shutdown(sock_, SHUT_RDWR);
      }
      std::lock_guard lk(ob_->mu);
      ob_->failLocked(std::move(err));
      return ob_->err;
    }
  }

  // Chooses framing and builds the status line and header block.
  std::string buildHead(bool final) {
    Headers& h = sent_;
    h.Del("Transfer-Encoding");
    if (!bodyAllowed_) {
      h.Del("Content-Length");
    } else if (contentLength_) {
      // Kept as the handler set it.
    } else if (final) {
      // The whole body is in hand: send its length.
      if (!head_ || bytesWritten_ > 0) h.Set("Content-Length", std::to_string(bytesWritten_));
      contentLength_ = bytesWritten_;
    } else if (head_) {
      // No body follows a HEAD answer; nothing to frame.
    } else if (version_ >= 11) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // HTTP/1.0 without a length: the body ends at close
    }
    for (const auto& v : h.Values("Connection")) {
      if (hasToken(v, "close")) closeAfter_ = true;
    }
    if (!keepAlive_ || server_.closing.load() || conn_->inputEnded.load() ||
        conn_->bodyUndrainable.load()) {
      closeAfter_ = true;
    }
    if (closeAfter_) {
      h.Set("Connection", "close");
    } else if (version_ < 11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", cachedHttpDate(std::time(nullptr)));

    std::size_t size = 32;
    for (const auto& [name, value] : h.fields()) size += name.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    appendStatusLine(out, status_);
    for (const auto& [name, value] : h.fields()) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), isHeaderTokenChar)) continue;
      out += name;
      out += ": ";
      for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  base::Error send(std::string_view extra, bool final) {
    std::string head;
    if (!headerSent_) {
      head = buildHead(final);
      headerSent_ = true;
    }
    std::vector<iovec> bufs;
    // Which pieces are body bytes (counted in bytesWritten_ when written).
    std::vector<bool> isBody;
    auto piece = [&bufs, &isBody](std::string_view text, bool body = false) {
      bufs.push_back(iovec{const_cast<char*>(text.data()), text.size()});
      isBody.push_back(body);
    };
    if (!head.empty()) piece(head);
    std::string chunkHead;
    std::size_t payload = (head_ || !bodyAllowed_) ? 0 : pending_.size() + extra.size();
    if (payload > 0) {
      if (chunked_) {
        chunkHead = fmt::format("{:x}\r\n", payload);
        piece(chunkHead);
      }
      if (!pending_.empty()) piece(pending_, true);
      if (!extra.empty()) piece(extra, true);
    }
    static constexpr std::string_view kChunkEnd = "\r\n";
    static constexpr std::string_view kChunkEndLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (chunked_) {
      if (payload > 0 && final) {
        piece(kChunkEndLast);
      } else if (payload > 0) {
        piece(kChunkEnd);
      } else if (final) {
        piece(kLast);
      }
    }
    base::Error err;
    std::size_t sent = 0;
    std::vector<std::string_view> pieces;
    for (const auto& b : bufs) pieces.emplace_back(static_cast<const char*>(b.iov_base), b.iov_len);
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    if (!bufs.empty() && ob_->idle()) err = writeNow(bufs, sent);
    if (!err && sent < total) {
      // The socket is full (or earlier bytes are still queued): the rest is
      // copied to the outbox, to be sent as the client reads.
      std::vector<Outbox::Item> rest;
      std::size_t skip = sent;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t went = std::min(skip, pieces[i].size());
        skip -= went;
        if (went == pieces[i].size()) continue;
        std::string_view left = pieces[i].substr(went);
        rest.push_back(
            Outbox::Item{.bytes = std::string(left), .bodyBytes = isBody[i] ? left.size() : 0});
      }
      if (auto qerr = enqueue(std::move(rest), /*mayWait=*/!final)) {
        err = qerr;
      } else {
        sent = total;
      }
    }
    pending_.clear();
    if (err) {
      // Body bytes that never reached the socket leave the count.
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t went = std::min(sent, pieces[i].size());
        sent -= went;
        if (isBody[i]) bytesWritten_ -= static_cast<int64_t>(pieces[i].size() - went);
      }
      err_ = err;
      closeAfter_ = true;
    }
    return err;
  }

  // SendFile for bodies that are framed per write: read and Write.
  base::Error copyFile(int fd, int64_t offset, int64_t length) {
    std::string buf(static_cast<std::size_t>(std::min<int64_t>(length, 1 << 20)), '\0');
    while (length > 0) {
      const auto want = static_cast<std::size_t>(std::min<int64_t>(length, buf.size()));
      ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // The body is cut short here: it must not end as if it were whole.
      if (got < 0) return cutOff(base::errorf("read file: {}", std::strerror(errno)));
      if (got == 0) return cutOff(base::Error::New("read file: file ended early"));
      if (auto err = Write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return err;
      offset += got;
      length -= got;
    }
    return {};
  }

  // Writes the buffers to the socket from this thread as far as it takes
  // them without waiting; sent says how many bytes went out, also when the
  // write fails.
  base::Error writeNow(std::vector<iovec>& bufs, std::size_t& sent) {
    sent = 0;
    std::size_t first = 0;
    bool full = false;
    while (first < bufs.size() && !full) {
      msghdr m{};
      m.msg_iov = bufs.data() + first;
      m.msg_iovlen = std::min<std::size_t>(bufs.size() - first, IOV_MAX);
      ssize_t n = ::sendmsg(sock_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (auto err = retryOrFail(full)) return err;
        continue;
      }
      sent += static_cast<std::size_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (first < bufs.size() && left >= bufs[first].iov_len) {
        left -= bufs[first].iov_len;
        ++first;
      }
      if (left > 0) {
        bufs[first].iov_base = static_cast<char*>(bufs[first].iov_base) + left;
        bufs[first].iov_len -= left;
      }
    }
    return {};
  }

  // After a failed write: no error when the call was interrupted, or when
  // the socket was full (full then says so: the rest is queued); otherwise
  // the write's error.
  base::Error retryOrFail(bool& full) {
    if (errno == EINTR) return {};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      full = true;
      return {};
    }
    return writeFailed(errno);
  }

  // sendfile has no flag for one non-blocking call: the socket itself must
  // be non-blocking (the I/O threads' reads have made it so already).
  base::Error ensureNonBlocking() {
    if (nonBlocking_) return {};
    if (auto err = setNonBlocking(sock_)) return err;
    nonBlocking_ = true;
    return {};
  }

  base::Error fail(base::Error err) {
    err_ = std::move(err);
    closeAfter_ = true;
    return err_;
  }

  // Ends the answer where it stands: the bytes not sent yet are dropped (and
  // leave the count), later writes fail with err, and complete() closes the
  // connection without the final chunk.
  base::Error cutOff(base::Error err) {
    bytesWritten_ -= static_cast<int64_t>(pending_.size());
    pending_.clear();
    return fail(std::move(err));
  }

  Impl& server_;
  std::shared_ptr<Conn> conn_;
  // The connection's descriptor, which stays open until the handler is done.
  const int sock_;
  bool nonBlocking_ = false;
  const bool head_;
  const unsigned version_;
  const bool keepAlive_;

  Headers header_;
  Headers sent_;  // the header as of WriteHeader
  int status_ = 0;
  bool headerWritten_ = false;
  bool headerSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  std::optional<int64_t> contentLength_;
  int64_t bytesWritten_ = 0;
  std::string pending_;
  base::Error err_;
  std::shared_ptr<Outbox> ob_ = std::make_shared<Outbox>();
  std::optional<WebSocketHandler> upgrade_;
};

struct HTTPServer::Impl::Exchange {
  Request req;
  std::unique_ptr<Writer> writer;
  base::CancelFunc cancel;
};

base::Error HTTPServer::Impl::listen() {
  auto fail = [&](std::string_view what, const error_code& ec) {
    return base::errorf("listen tcp {}: {}: {}", opts.addr, what, ec.message());
  };
  std::string_view a = opts.addr;
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return base::errorf("listen tcp {}: missing port", a);
  std::string host(a.substr(0, colon));
  std::string port(a.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    return base::errorf("listen tcp {}: invalid port", a);
  }
  auto portNum = static_cast<unsigned short>(std::stoi(port));

  tcp::endpoint ep;
  bool dualStack = false;
  error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), portNum);
    dualStack = true;
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, portNum);
  } else {
    tcp::resolver resolver(slots.front()->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    ep = results.begin()->endpoint();
  }

  auto bindTo = [&](const tcp::endpoint& e) -> base::Error {
    error_code ec2;
    if (acceptor.is_open()) acceptor.close(ec2);
    acceptor.open(e.protocol(), ec2);
    if (ec2) return fail("socket", ec2);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec2);
    if (e.protocol() == tcp::v6() && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec2);
    acceptor.bind(e, ec2);
    if (ec2) return fail("bind", ec2);
    acceptor.listen(asio::socket_base::max_listen_connections, ec2);
    if (ec2) return fail("listen", ec2);
    return {};
  };
  base::Error err = bindTo(ep);
  if (err && dualStack) {
    // No usable IPv6 on this host: listen on every IPv4 address instead.
    err = bindTo(tcp::endpoint(tcp::v4(), portNum));
  }
  if (err) return err;
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("local address", ec);
  addr = endpointText(local);
  return {};
}

void HTTPServer::Impl::start() {
  threads.Start(slots, opts.handlerThreads, opts.maxHandlerThreads);
  watchdog.Start();
  asio::co_spawn(acceptor.get_executor(), acceptLoop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::Logf("http: accept loop ended: {}", ex.what());
    }
  });
}

asio::awaitable<void> HTTPServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    // Connections go to the loops in turn.
    Slot* slot = slots[nextSlot].get();
    nextSlot = (nextSlot + 1) % slots.size();
    tcp::socket sock(asio::make_strand(slot->ioc));
    auto [ec] = co_await acceptor.async_accept(sock, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: wait a little and try again.
      base::Logf("http: accept error: {}; retrying in {} ms", ec.message(), backoff.count());
      asio::steady_timer t(acceptor.get_executor(), backoff);
      co_await t.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Keep-alive probes find clients that vanished without closing, which
    // matters for long streams that never read from the client.
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto c = std::make_shared<Conn>(std::move(sock), slot);
    c->remoteAddr = endpointText(remote);
    {
      std::lock_guard lk(mu);
      if (shuttingDown) {
        c->socket.close(ignored);
        continue;
      }
      conns.insert(c);
    }
    asio::co_spawn(c->socket.get_executor(), session(c), [this, c](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          base::Logf("http: connection {}: {}", c->remoteAddr, ex.what());
        }
      }
      error_code ignored2;
      c->socket.close(ignored2);
      forget(c);
    });
  }
}

asio::awaitable<void> HTTPServer::Impl::refuse(std::shared_ptr<Conn> c, int status,
                                               std::string_view contentType,
                                               std::string_view body) {
  std::string msg = fmt::format(
      "{}Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nDate: {}\r\n\r\n{}",
      statusLine(status), contentType, body.size(), cachedHttpDate(std::time(nullptr)), body);
  armDeadline(c, Clock::now() + std::chrono::seconds(5));
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(msg), kTuple);
  disarmDeadline(*c);
  if (ec) co_return;
  co_await lingerClose(c);
}

asio::awaitable<void> HTTPServer::Impl::lingerClose(std::shared_ptr<Conn> c) {
  // Lingering close: stop sending and read (and drop) what the client still
  // sends for a moment, so it reads this answer instead of a reset.
  markIdle(*c);
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  armDeadline(c, Clock::now() + kLingerTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, got] = co_await c->socket.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += got;
  }
  disarmDeadline(*c);
}

// Runs on the handler's thread while the connection's coroutine waits for
// the handler.
std::string HTTPServer::Impl::readBodyFor(Conn& c, RequestParser& p, std::size_t max) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string out;
  if (c.bodyBroken) return out;
  auto wait = [this, &c] { waitingOn(c); };
  if (c.continuePending) {
    c.continuePending = false;
    if (!sendNow(c.socket.native_handle(), kContinue, opts.writeTimeout, wait)) {
      c.bodyBroken = true;
    }
  }
  if (!c.bodyBroken) {
    out.reserve(std::min<std::size_t>(max, kMaxDrainBytes));
    // A client that stops sending the body it announced is given the
    // header time-out for each piece.
    if (readBodyNow(c, p, max, &out, opts.headerTimeout, wait)) c.bodyBroken = true;
  }
  noteBodyLeft(c, p);
  return out;
}

// Runs the handler on this thread and lets the watchdog see the call.
void HTTPServer::Impl::callHandler(Runner& me, Conn& c, Exchange& ex) {
  const uint64_t call = me.began.load() + 1;
  {
    std::lock_guard lk(me.mu);
    me.call = call;
    me.conn = &c;
    me.cancel = &ex.cancel;
  }
  c.caller = &me;
  me.began.store(call);
  watchdog.Began();
  runHandler(ex);
  {
    std::lock_guard lk(me.mu);
    me.call = 0;
    me.conn = nullptr;
    me.cancel = nullptr;
  }
  me.ended.store(call);
  c.caller = nullptr;
}

void HTTPServer::Impl::runHandler(Exchange& ex) {
  try {
    handler(*ex.writer, ex.req);
  } catch (const std::exception& e) {
    base::Logf("http: handler for {} {} from {} threw: {}", ex.req.method, ex.req.path,
               ex.req.remoteAddr, e.what());
    ex.writer->Fail();
  } catch (...) {
    base::Logf("http: handler for {} {} from {} threw", ex.req.method, ex.req.path,
               ex.req.remoteAddr);
    ex.writer->Fail();
  }
  ex.writer->Finish();
}

asio::awaitable<void> HTTPServer::Impl::session(std::shared_ptr<Conn> c) {
  static constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
  static constexpr std::string_view kJSON = "application/json";
  static constexpr std::string_view kBadRequest = "400 Bad Request";
  static constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
  static constexpr std::string_view kBodyTooLarge = "{\"error\":\"request body too large\"}\n";
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // The first request's header must arrive within the header time-out of
  // the connection's start; later requests get the idle time-out to begin
  // and then the header time-out to complete their header.
  Clock::time_point headerDeadline = Clock::now() + opts.headerTimeout;
  bool first = true;
  while (true) {
    if (c->buffer.size() == 0) {
      armDeadline(c, first ? headerDeadline : Clock::now() + opts.idleTimeout);
      auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
      disarmDeadline(*c);
      if (ec || c->timedOut) co_return;
    }
    if (!markActive(*c)) co_return;
    if (!first) headerDeadline = Clock::now() + opts.headerTimeout;
    first = false;

    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(opts.maxBodyBytes);
    armDeadline(c, headerDeadline);
    error_code hec = co_await readRequest(*c, parser, /*headerOnly=*/true);
    disarmDeadline(*c);
    if (c->timedOut) co_return;
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await refuse(c, 431, kTextPlain, kHeaderTooLarge);
      } else if (hec == bhttp::error::body_limit) {
        co_await refuse(c, 413, kJSON, kBodyTooLarge);
      } else if (hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message) {
        co_await refuse(c, 400, kTextPlain, kBadRequest);
      }
      co_return;
    }

    if (tooManyFields(parser, opts.maxHeaderFields)) {
      co_await refuse(c, 431, kTextPlain, kHeaderTooLarge);
      co_return;
    }
    if (framingRefused(parser)) {
      co_await refuse(c, 400, kTextPlain, kBadRequest);
      co_return;
    }
    auto& msg = parser.get();
    c->continuePending = msg.version() >= 11 && !parser.is_done() &&
                         headerEqualFold(msg[bhttp::field::expect], "100-continue");
    c->bodyBroken = false;
    std::string preread;
    const auto declared = parser.content_length_remaining();
    if (!parser.is_done() && (parser.chunked() || (declared && *declared <= c->buffer.size()))) {
      // A chunked body does not say its length: its first bytes are read
      // now, so that one over the server's limit is refused before routing.
      // A body that came whole with the header costs nothing more to take
      // now, and then the socket is watched for a reset while the handler
      // runs.
      if (c->continuePending) {
        c->continuePending = false;
        auto [cec, cn] = co_await asio::async_write(c->socket, asio::buffer(kContinue), kTuple);
        if (cec) co_return;
      }
      error_code bec = co_await readBody(*c, parser, kMaxDrainBytes, &preread);
      if (bec) {
        if (bec == bhttp::error::header_limit) {
          // A trailer field too large to keep.
          co_await refuse(c, 431, kTextPlain, kHeaderTooLarge);
        } else if (bec == bhttp::error::body_limit) {
          co_await refuse(c, 413, kJSON, kBodyTooLarge);
        } else if (bec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   bec != bhttp::error::end_of_stream && bec != bhttp::error::partial_message) {
          co_await refuse(c, 400, kTextPlain, kBadRequest);
        }
        co_return;
      }
      if (tooManyFields(parser, opts.maxHeaderFields)) {
        co_await refuse(c, 431, kTextPlain, kHeaderTooLarge);
        co_return;
      }
    }

    auto ex = std::make_shared<Exchange>();
    Request& r = ex->req;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& f : msg) fields.emplace_back(f.name_string(), f.value());
      r.headers.AddAll(std::move(fields));
    }
    std::string_view target = r.target;
    std::string authority;
    if (target.find("://") != std::string_view::npos && target.front() != '/') {
      // Absolute form ("http://host/path"): the authority stands in for Host.
      auto rest = target.substr(target.find("://") + 3);
      auto end = rest.find_first_of("/?");
      authority = std::string(rest.substr(0, end));
      target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    }
    if (target == "*" && r.method == "OPTIONS") {
      r.rawPath = "*";
      r.path = "*";
    } else if (target.empty() || (target.front() != '/' && target.front() != '?')) {
      co_await refuse(c, 400, kTextPlain, kBadRequest);
      co_return;
    } else {
      auto q = target.find('?');
      r.rawPath = std::string(target.substr(0, q));
      if (r.rawPath.empty()) r.rawPath = "/";
      if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
      auto decoded = base::PercentDecode(r.rawPath);
      if (!decoded) {
        co_await refuse(c, 400, kTextPlain, kBadRequest);
        co_return;
      }
      r.path = std::move(*decoded);
    }
    auto hosts = r.headers.Values("Host");
    if (hosts.size() > 1 || (hosts.empty() && msg.version() >= 11 && authority.empty())) {
      co_await refuse(c, 400, kTextPlain, "400 Bad Request: missing or repeated Host header");
      co_return;
    }
    r.host = !authority.empty() ? authority : (hosts.empty() ? "" : hosts.front());
    r.remoteAddr = c->remoteAddr;
    r.body = std::move(preread);
    noteBodyLeft(*c, parser);
    if (!parser.is_done()) {
      r.bodyReader = [this, c = c.get(), p = &parser](std::size_t max) {
        return readBodyFor(*c, *p, max);
      };
    }
    auto rc = base::WithCancel(root.ctx);
    r.ctx = rc.ctx;
    ex->cancel = rc.cancel;
    ex->writer =
        std::make_unique<Writer>(*this, c, r.method == "HEAD", msg.version(), msg.keep_alive());

    // The handler runs on this thread. A thread that has handed its loop on
    // (it finished a handler that ran long) runs no more: the connection
    // moves to the thread that runs the loop now.
    while (!runsSlot(*c->slot)) co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
    c->peerGone = false;
    callHandler(*c->slot->runner.load(), *c, *ex);
    if (auto upgrade = ex->writer->takeUpgrade()) {
      ex->cancel();
      ex->req.bodyReader = nullptr;
      // Bytes the client sent past the request are dropped: a WebSocket
      // client sends nothing before the handshake's answer. An upgraded
      // connection is idle to the server: Shutdown closes it at once.
      if (!markIdle(*c)) co_return;
      co_await internal::ServeWebSocket(c->socket, parser.get(), std::move(*upgrade));
      co_return;
    }
    // Bytes the handler left queued for a slow client are sent from here.
    const auto& outbox = ex->writer->outbox();
    Outbox& ob = *outbox;
    if (!ob.idle()) co_await pump(c, outbox, opts.writeTimeout);
    ex->cancel();
    ex->req.bodyReader = nullptr;
    if (ex->writer->closeAfter() || ob.failed() || c->peerGone || c->inputEnded || c->bodyBroken) {
      if (!parser.is_done() && !c->peerGone && !c->bodyBroken) {
        // The client may still be sending the body nobody read.
        co_await lingerClose(c);
        co_return;
      }
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!parser.is_done()) {
      // A short rest the handler did not read: dropped, within the header
      // time-out, so the next request starts where it should.
      ex->req.body.clear();
      armDeadline(c, Clock::now() + opts.headerTimeout);
      error_code dec = co_await readBody(*c, parser, kMaxDrainBytes, nullptr);
      disarmDeadline(*c);
      if (dec || c->timedOut || !parser.is_done()) {
        error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
    if (!markIdle(*c)) co_return;
  }
}

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() {
  if (impl_) (void)Shutdown(std::chrono::milliseconds(0));
}

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(HTTPServerOptions options,
                                                             Handler handler) {
  if (!handler) return base::Error::New("http: listen: no handler");
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (auto err = impl->listen()) return err;
  impl->start();
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

std::string HTTPServer::Addr() const { return impl_->addr; }

uint64_t writeStallsForTest() { return g_writeStalls.load(); }

uint64_t halfClosesSeenForTest() { return g_halfClosesSeen.load(); }

base::Error HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::lock_guard sl(s.shutdownMu);
  if (s.stopped) return s.shutdownErr;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    s.closing = true;
  }
  std::promise<void> closed;
  asio::post(s.acceptor.get_executor(), [&] {
    error_code ignored;
    s.acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  s.closeConns(false);

  {
    std::unique_lock lk(s.mu);
    if (!s.cv.wait_for(lk, grace, [&] { return s.active == 0; })) {
      s.shutdownErr = base::errorf("http: shutdown: {} request(s) still running after {} ms",
                                   s.active, grace.count());
    }
  }
  // Whatever is left is ended: contexts cancelled, sockets closed. Handlers
  // see their writes fail and their context done; the connections end once
  // their handlers return.
  s.root.cancel();
  s.closeConns(true);
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.conns.empty(); });
  }
  s.watchdog.Stop();
  s.threads.Stop();
  for (auto& slot : s.slots) {
    slot->work.reset();
    slot->ioc.stop();
  }
  s.threads.Join();
  s.stopped = true;
  return s.shutdownErr;
}

}  // namespace orvane::server::http
