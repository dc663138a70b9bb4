// The dump pipeline: the batch writer, the reading thread's tokenizer, the
// bounded queues between the threads, and Stream, which runs them.
#include "dumpingest/stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/sync.h"

namespace orvane::dumpingest {

namespace sq = base::sqlite;

const base::Error kErrTokenTooLong = base::Error::Sentinel("dumpingest: token too long");

namespace {

constexpr int64_t kBatchRows = 5000;
constexpr int64_t kLogEveryRows = 1000000;

}  // namespace

base::Error BindRow(sq::Stmt& st, std::span<const Value> values) {
  if (st.ParamCount() != static_cast<int>(values.size())) {
    return base::errorf("sql: expected {} arguments, got {}", st.ParamCount(), values.size());
  }
  int i = 1;
  for (const Value& v : values) {
    if (const auto* n = std::get_if<int64_t>(&v)) {
      st.BindInt(i, *n);
    } else {
      st.BindText(i, std::get<std::string>(v));
    }
    ++i;
  }
  return base::Error();
}

// --- BatchWriter ---

BatchWriter::BatchWriter(const base::Context& ctx, sq::Conn& db, std::string insertSQL,
                         std::string label)
    : ctx_(ctx), db_(db), insertSQL_(std::move(insertSQL)), label_(std::move(label)) {}

BatchWriter::~BatchWriter() {
  // A writer dropped without Close or Abort leaves no transaction open.
  if (inTx_ || stmt_) Abort();
}

base::Result<std::unique_ptr<BatchWriter>> BatchWriter::New(const base::Context& ctx, sq::Conn& db,
                                                            std::string insertSQL,
                                                            std::string label) {
  std::unique_ptr<BatchWriter> w(new BatchWriter(ctx, db, std::move(insertSQL), std::move(label)));
  if (base::Error err = w->begin()) return err;
  return w;
}

base::Error BatchWriter::begin() {
  if (auto begun = db_.Exec(ctx_, "BEGIN"); !begun) return begun.error();
  inTx_ = true;
  auto stmt = sq::Stmt::Prepare(db_, insertSQL_);
  if (!stmt) {
    (void)db_.Exec(base::Context::Background(), "ROLLBACK");
    inTx_ = false;
    return stmt.error();
  }
  stmt_.emplace(std::move(*stmt));
  return base::Error();
}

base::Error BatchWriter::Add(const Row& row) {
  // The statement runs without a context of its own: the writer's is
  // checked before each row instead.
  if (ctx_.Done()) return ctx_.Err();
  // No statement: the batch after the last commit could not be opened.
  if (!stmt_) return base::errorf("{}: no open batch", label_);
  if (base::Error err = BindRow(*stmt_, row)) return err;
  if (auto done = stmt_->Exec(); !done) return done.error();
  ++n_;
  if (n_ % kBatchRows == 0) {
    stmt_.reset();
    auto committed = db_.Exec(ctx_, "COMMIT");
    inTx_ = db_.InTransaction();
    if (!committed) return committed.error();
    if (base::Error err = begin()) return err;
  }
  if (n_ % kLogEveryRows == 0) base::Logf("{}: {}M rows\u2026", label_, n_ / kLogEveryRows);
  return base::Error();
}

base::Error BatchWriter::Close() {
  stmt_.reset();
  auto committed = db_.Exec(ctx_, "COMMIT");
  inTx_ = db_.InTransaction();
  if (!committed) return committed.error();
  base::Logf("{}: ingested {} rows", label_, n_);
  return base::Error();
}

void BatchWriter::Abort() {
  stmt_.reset();
  if (db_.InTransaction()) (void)db_.Exec(base::Context::Background(), "ROLLBACK");
  inTx_ = false;
}

// --- the pipeline ---

namespace {

// A queue bounded by a count of items and a total weight (bytes of the
// chunks, or rows of the row batches). An item heavier than the weight
// bound passes alone, when the queue is empty. Safe from any thread.
template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(size_t maxItems, size_t maxWeight) : maxItems_(maxItems), maxWeight_(maxWeight) {}

  // Waits for room and queues item; false, with the item dropped, when the
  // queue was cancelled first.
  bool Push(T&& item, size_t weight) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      notFull_.wait(lock, [&] {
        return cancelled_ || items_.empty() ||
               (items_.size() < maxItems_ && weight_ + weight <= maxWeight_);
      });
      if (cancelled_) return false;
      items_.push_back({std::move(item), weight});
      weight_ += weight;
    }
    notEmpty_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front().value));
      weight_ -= items_.front().weight;
      items_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }

  // No more items will come; Pop answers nothing once the rest are taken.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
  }

  // Releases every waiting and later Push, which queue nothing.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    notFull_.notify_all();
  }

 private:
  struct Item {
    T value;
    size_t weight;
  };
  const size_t maxItems_;
  const size_t maxWeight_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<Item> items_;  // guarded by mu_
  size_t weight_ = 0;       // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

constexpr size_t kMaxQueuedChunkBytes = size_t{256} << 20;
constexpr size_t kStartBufferBytes = size_t{1} << 20;
// After the split asked for more input, it is called again once this many
// more bytes arrived, or as many as were already waiting if that is more:
// a long token is then rescanned a few times, not once per piece the
// source feeds.
constexpr size_t kMinRescanBytes = size_t{64} << 10;
// The chunks cut by one pass of the split go to the workers together, up
// to this many bytes of them: handing them over one by one would cost a
// wake-up of a waiting worker for every chunk, far more than cutting it.
constexpr size_t kMaxBatchBytes = size_t{1} << 20;
// The bytes a split may consume after a token of the maximum size, beyond
// it: a line's "\r\n". The buffer holds them too, so that a line exactly
// as long as the maximum is cut.
constexpr size_t kMaxTokenEnd = 2;

// Chunks cut in one pass of the tokenizer, copied one after another into
// one buffer the worker owns: chunk i is bytes[ends[i-1], ends[i]).
struct ChunkBatch {
  std::string bytes;
  std::vector<size_t> ends;
};

// What the threads of one Stream share: the queues and the cancellation
// of the derived context. Held by shared pointer, since the context's
// callback may still run on a cancelling thread while Stream returns.
struct Pipeline {
  explicit Pipeline(size_t workers)
      : chunks(4 * workers, kMaxQueuedChunkBytes), rows(128 * workers, 128 * workers) {}

  void Cancel() {
    cancelled.store(true, std::memory_order_relaxed);
    chunks.Cancel();
    rows.Cancel();
  }

  BoundedQueue<ChunkBatch> chunks;      // weighed in bytes
  BoundedQueue<std::vector<Row>> rows;  // one item per batch, weighed in rows
  std::atomic<bool> cancelled{false};
};

// The reading thread's buffer: the bytes fed and not yet consumed are
// buf_[start_, end_). Consuming advances start_; the rest moves to the
// front only when room is needed at the end.
class Tokenizer {
 public:
  Tokenizer(const base::Context& ctx, const SplitFn& split, size_t maxToken, Pipeline& p)
      : ctx_(ctx),
        split_(split),
        maxToken_(maxToken),
        maxBuffer_(maxToken > SIZE_MAX - kMaxTokenEnd ? SIZE_MAX : maxToken + kMaxTokenEnd),
        p_(p) {
    cap_ = std::min(kStartBufferBytes, maxBuffer_);
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    nextScan_ = std::min(kMinRescanBytes, maxBuffer_);
  }

  // The sink: buffers bytes and queues the tokens they complete.
  base::Error Feed(std::string_view bytes) {
    if (err_) return err_;
    if (stopped()) return stopErr();
    while (!bytes.empty()) {
      if (end_ == cap_) {
        if (base::Error err = makeRoom()) return err;
      }
      const size_t n = std::min(bytes.size(), cap_ - end_);
      std::memcpy(buf_.get() + end_, bytes.data(), n);
      end_ += n;
      bytes.remove_prefix(n);
      if (end_ - start_ >= nextScan_) {
        if (base::Error err = scan(false)) return err;
      }
    }
    return base::Error();
  }

  // After the source: the tokens left in the buffer. At its end (atEOF)
  // the split also cuts the last bytes; after a failed read only whole
  // tokens are cut, so that a truncated one never reaches a parser.
  base::Error Finish(bool atEOF) {
    if (err_) return err_;
    if (stopped()) return stopErr();
    return scan(atEOF);
  }

  // The tokenizer's own failure (too long a token), or none.
  const base::Error& err() const { return err_; }
  // True once the pipeline was cancelled: nothing more is read or queued.
  bool stopped() const { return p_.cancelled.load(std::memory_order_relaxed); }

 private:
  // What the sink answers the source once the pipeline was cancelled.
  base::Error stopErr() const {
    base::Error err = ctx_.Err();
    return err ? err : base::kErrCanceled;
  }

  base::Error fail(base::Error err) {
    err_ = std::move(err);
    return err_;
  }

  base::Error tooLong() {
    return fail(base::Error::Wrapped(
        kErrTokenTooLong, fmt::format("dumpingest: token longer than {} bytes", maxToken_)));
  }

  // Calls the split function until it asks for more input (or, at the end,
  // until it consumes nothing), queueing each token.
  base::Error scan(bool atEOF) {
    for (;;) {
      const std::string_view data(buf_.get() + start_, end_ - start_);
      const Split s = split_(data, atEOF);
      if (s.advance > data.size()) {
        return fail(base::Error::New("dumpingest: split consumed more than its input"));
      }
      if (s.token) {
        if (s.token->size() > maxToken_) return tooLong();
        add(*s.token);
        if (batch_.bytes.size() >= kMaxBatchBytes && !flush()) return stopErr();
      }
      start_ += s.advance;
      if (start_ == end_) start_ = end_ = 0;
      // A split that consumes nothing waits for more input (or, at the
      // end, is done), also when it gave a token: asking again with the
      // same bytes would give the same answer for ever.
      if (s.advance == 0) break;
    }
    if (!flush()) return stopErr();
    const size_t pending = end_ - start_;
    shrinkAfterLargeToken(pending);
    // A full buffer is split again as soon as it is full; a token that
    // still does not end there is too long (makeRoom).
    nextScan_ = std::min(maxBuffer_, std::max(pending + kMinRescanBytes, 2 * pending));
    return base::Error();
  }

  void add(std::string_view token) {
    if (batch_.ends.empty()) batch_.bytes.reserve(std::min(end_ - start_, kMaxBatchBytes));
    batch_.bytes.append(token);
    batch_.ends.push_back(batch_.bytes.size());
  }

  // Queues the batch; false when the pipeline was cancelled first.
  bool flush() {
    if (batch_.ends.empty()) return true;
    const size_t bytes = batch_.bytes.size();
    const bool queued = p_.chunks.Push(std::exchange(batch_, ChunkBatch{}), bytes);
    return queued;
  }

  // A buffer grown for one large token goes back to its starting size
  // once that token is queued, so that it is not held beside the token's
  // copy while a worker parses it.
  void shrinkAfterLargeToken(size_t pending) {
    if (cap_ <= 4 * kStartBufferBytes || pending > kStartBufferBytes / 2) return;
    const size_t cap = std::min(kStartBufferBytes, maxBuffer_);
    auto buf = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(buf.get(), buf_.get() + start_, pending);
    buf_ = std::move(buf);
    cap_ = cap;
    start_ = 0;
    end_ = pending;
  }

  // Room at the end of a full buffer: the pending bytes move to the front
  // when they fill at most half of it, else the buffer grows (up to the
  // maximum token size and the bytes that may end a token).
  base::Error makeRoom() {
    const size_t pending = end_ - start_;
    if (start_ > 0 && (pending <= cap_ / 2 || cap_ >= maxBuffer_)) {
      std::memmove(buf_.get(), buf_.get() + start_, pending);
      start_ = 0;
      end_ = pending;
      return base::Error();
    }
    if (cap_ >= maxBuffer_) return tooLong();
    const size_t cap = cap_ > maxBuffer_ / 2 ? maxBuffer_ : std::max<size_t>(2 * cap_, 1);
    auto buf = std::make_unique_for_overwrite<char[]>(cap);
    std::memcpy(buf.get(), buf_.get() + start_, pending);
    buf_ = std::move(buf);
    cap_ = cap;
    start_ = 0;
    end_ = pending;
    return base::Error();
  }

  const base::Context& ctx_;  // the derived context
  const SplitFn& split_;
  const size_t maxToken_;
  const size_t maxBuffer_;  // the token and what may end it
  Pipeline& p_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t nextScan_ = 0;  // call the split once this many bytes are pending
  ChunkBatch batch_;     // the chunks cut and not queued yet
  base::Error err_;
};

// The reading thread: the source through the tokenizer. Answers the
// reading error: the tokenizer's, else the source's unless the pipeline
// was cancelled.
base::Error readChunks(const base::Context& ctx, Pipeline& p, const Source& source,
                       const SplitFn& split, size_t maxToken) {
  Tokenizer tok(ctx, split, maxToken, p);
  base::Error err = source([&](std::string_view bytes) { return tok.Feed(bytes); });
  if (!tok.err() && !tok.stopped()) {
    base::Error last = tok.Finish(!err);
    if (!err) err = last;
  }
  if (tok.err()) return tok.err();
  if (tok.stopped()) return base::Error();
  return err;
}

void parseChunks(Pipeline& p, const ParseFn& parse) {
  while (std::optional<ChunkBatch> batch = p.chunks.Pop()) {
    std::vector<Row> rows;
    const std::string_view bytes = batch->bytes;
    size_t from = 0;
    for (const size_t end : batch->ends) {
      if (p.cancelled.load(std::memory_order_relaxed)) return;
      parse(bytes.substr(from, end - from), rows);
      from = end;
    }
    if (rows.empty()) continue;
    const size_t n = rows.size();
    if (!p.rows.Push(std::move(rows), n)) return;
  }
}

// The first place of needle in data, or npos.
size_t findMarker(std::string_view data, std::string_view needle) {
  if (data.size() < needle.size()) return std::string_view::npos;
  const void* at = ::memmem(data.data(), data.size(), needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - data.data();
}

// What a split answers when its marker is not (yet) found.
Split rest(std::string_view data, bool atEOF) {
  if (atEOF && !data.empty()) return {data.size(), data};
  return {};
}

}  // namespace

base::Error Stream(const base::Context& ctx, const Source& source, const SplitFn& split,
                   size_t maxToken, int workers, const ParseFactory& parse, RowWriter& writer) {
  if (workers <= 0) workers = 1;
  base::CancelableContext derived = base::WithCancel(ctx);
  auto p = std::make_shared<Pipeline>(static_cast<size_t>(workers));
  (void)derived.ctx.AfterFunc([p] { p->Cancel(); });

  base::Error readErr;
  base::Error startErr;
  std::atomic<int> running{workers};
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers) + 1);
  auto workerDone = [&] {
    if (running.fetch_sub(1) == 1) p->rows.Close();
  };
  int started = 0;
  try {
    for (; started < workers; ++started) {
      threads.emplace_back([&, fn = parse()]() mutable {
        parseChunks(*p, fn);
        fn = nullptr;  // what the parse function holds goes with its thread
        workerDone();
      });
    }
    threads.emplace_back([&] {
      readErr = readChunks(derived.ctx, *p, source, split, maxToken);
      p->chunks.Close();
    });
  } catch (const std::system_error& e) {
    startErr = base::errorf("dumpingest: start a thread: {}", e.what());
    derived.cancel();
    p->chunks.Close();
    for (int i = started; i < workers; ++i) workerDone();
  }

  base::Error writeErr;
  while (std::optional<std::vector<Row>> batch = p->rows.Pop()) {
    if (writeErr) continue;
    for (const Row& row : *batch) {
      if (base::Error err = writer.Add(row)) {
        writeErr = std::move(err);
        derived.cancel();
        break;
      }
    }
  }
  for (std::jthread& t : threads) t.join();
  derived.cancel();
  if (writeErr) return writeErr;
  if (startErr) return startErr;
  if (readErr) return readErr;
  return ctx.Err();
}

SplitFn ElementSplit(std::string name) {
  return [marker = "</" + name + ">"](std::string_view data, bool atEOF) -> Split {
    const size_t at = findMarker(data, marker);
    if (at == std::string_view::npos) return rest(data, atEOF);
    const size_t end = at + marker.size();
    return {end, data.substr(0, end)};
  };
}

SplitFn NestedElementSplit(std::string name) {
  return
      [open = "<" + name, close = "</" + name + ">"](std::string_view data, bool atEOF) -> Split {
        // Both markers begin with "<": one pass from "<" to "<" finds whichever
        // comes first.
        size_t pos = 0;
        int depth = 0;
        for (;;) {
          const void* lt =
              pos < data.size() ? std::memchr(data.data() + pos, '<', data.size() - pos) : nullptr;
          if (lt == nullptr) return rest(data, atEOF);
          const size_t at = static_cast<const char*>(lt) - data.data();
          const std::string_view here = data.substr(at);
          if (here.starts_with(close)) {
            pos = at + close.size();
            if (depth <= 1) return {pos, data.substr(0, pos)};
            --depth;
            continue;
          }
          if (!here.starts_with(open)) {
            pos = at + 1;
            continue;
          }
          const size_t p = at + open.size();
          if (p >= data.size()) return rest(data, atEOF);
          const char next = data[p];
          if (next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '>') {
            const size_t gt = data.find('>', p);
            if (gt == std::string_view::npos) return rest(data, atEOF);
            if (data[gt - 1] != '/') ++depth;
            pos = gt + 1;
          } else {
            pos = p;
          }
        }
      };
}

SplitFn LineSplit() {
  return [](std::string_view data, bool atEOF) -> Split {
    if (data.empty()) return {};
    const void* nl = std::memchr(data.data(), '\n', data.size());
    size_t advance = data.size();
    std::string_view line = data;
    if (nl != nullptr) {
      const size_t at = static_cast<const char*>(nl) - data.data();
      advance = at + 1;
      line = data.substr(0, at);
    } else if (!atEOF) {
      return {};
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line is consumed without a token; the split is asked again.
    if (line.empty()) return {advance, std::nullopt};
    return {advance, line};
  };
}

int DefaultWorkers() { return std::max(base::AvailableCPUs() - 2, 1); }

}  // namespace orvane::dumpingest
