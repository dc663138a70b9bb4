// The machinery that turns one large, compressed data dump into rows of a
// freshly built SQLite index: BatchWriter, an insert writer committing
// every 5,000 rows; Stream, a pipeline that cuts a byte stream into chunks
// with a split function, parses the chunks on several worker threads and
// hands the rows to a RowWriter on the caller's thread; and the split
// functions that cut an XML dump into one chunk per element.
//
// Memory stays bounded whatever the dump: the tokenizer holds at most the
// largest token; the chunk queue at most 4 x workers batches of chunks
// (the chunks cut from one pass over the buffered bytes, up to 1 MiB of
// them, handed over together) and 256 MiB; the row queue at most 128 x
// workers rows, or the rows of one batch when they are more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::dumpingest {

// The values of one row, one per placeholder of the insert statement, in
// the statement's column order.
using Value = std::variant<int64_t, std::string>;
using Row = std::vector<Value>;

// Where rows go. Stream calls Add on its caller's thread only.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual base::Error Add(const Row& row) = 0;
};

// Runs one prepared insert inside transactions of 5,000 rows on a build
// database that nothing else writes to. Owned by one thread; after Close
// or Abort it is not used again.
class BatchWriter : public RowWriter {
 public:
  // A writer whose first transaction is open, or the error of opening it.
  // label opens the log lines ("discogsds: artists"); db must outlive the
  // writer.
  static base::Result<std::unique_ptr<BatchWriter>> New(const base::Context& ctx,
                                                        base::sqlite::Conn& db,
                                                        std::string insertSQL, std::string label);
  ~BatchWriter() override;

  // Executes the insert with the row (a failure is returned, the row not
  // counted, the transaction left open); every 5,000th row commits and
  // opens the next batch; every 1,000,000th logs "<label>: NM rows…".
  base::Error Add(const Row& row) override;
  // Commits the open batch and logs "<label>: ingested N rows".
  base::Error Close();
  // Rolls the open batch back, ignoring errors; committed batches stay.
  void Abort();
  // Rows added successfully so far.
  int64_t count() const { return n_; }

 private:
  BatchWriter(const base::Context& ctx, base::sqlite::Conn& db, std::string insertSQL,
              std::string label);
  base::Error begin();

  const base::Context ctx_;
  base::sqlite::Conn& db_;
  const std::string insertSQL_;
  const std::string label_;
  std::optional<base::sqlite::Stmt> stmt_;
  bool inTx_ = false;
  int64_t n_ = 0;
};

// Binds values to the parameters of st from 1, integers as integers and
// texts as texts (not copied: the values must outlive st's next Exec).
// A row of another length than the statement's parameters binds nothing
// and fails ("sql: expected N arguments, got M"): a short row would run
// with the previous row's values in its last places.
base::Error BindRow(base::sqlite::Stmt& st, std::span<const Value> values);

// What a split function answers: how many bytes to consume and at most
// one token, a prefix of the bytes it was given. Consuming nothing and
// giving no token asks for more input first.
struct Split {
  size_t advance = 0;
  std::optional<std::string_view> token;
};
// Called by the reading thread with the bytes read and not yet consumed,
// and whether the source has ended.
using SplitFn = std::function<Split(std::string_view data, bool atEOF)>;

// The source of the bytes: feeds them, in order, to sink and answers the
// reading error (none at the end of the source). It stops feeding when
// sink answers an error, and answers that error.
using ByteSink = std::function<base::Error(std::string_view bytes)>;
using Source = std::function<base::Error(const ByteSink& sink)>;

// Turns one chunk (a token) into rows, appended to out (it may append
// none). Each worker thread gets its own parse function from the factory,
// so it may keep state (a reused parser) without locks; whatever the
// functions share must be atomic.
using ParseFn = std::function<void(std::string_view chunk, std::vector<Row>& out)>;
using ParseFactory = std::function<ParseFn()>;

// A token longer than the maximum token size (test with Is).
extern const base::Error kErrTokenTooLong;

// Runs the pipeline: one reading thread (the source and the split), the
// given number of parse workers (0 or less: 1) and the caller's thread,
// which passes each row to writer.Add until one fails. Rows of one chunk
// reach the writer in their order; rows of different chunks in no fixed
// order when there is more than one worker. Answers, in this order of
// precedence, the writer's error, the reading error (kErrTokenTooLong for
// a token longer than maxToken), the context's error. Every thread has
// ended when it returns, also when the writer fails while the reader
// waits on a full queue.
base::Error Stream(const base::Context& ctx, const Source& source, const SplitFn& split,
                   size_t maxToken, int workers, const ParseFactory& parse, RowWriter& writer);

// One token per element whose end tag is "</name>": everything up to and
// including the first end tag (so the first token also holds the prolog
// and the root's start tag); at the end of the source, the rest.
SplitFn ElementSplit(std::string name);
// The same for elements that contain elements of their own name (a label
// and its sub-labels): cut only after the outermost end tag. A start tag
// is "<name" followed by white space or ">"; a self-closing one does not
// count; "<names" is not one.
SplitFn NestedElementSplit(std::string name);
// One token per line: the text before each "\n", without a "\r" just
// before it; the last line is handed over without a "\n" too. Empty lines
// give no token.
SplitFn LineSplit();

// The worker count the dataset ingests use: logical CPUs - 2, at least 1.
int DefaultWorkers();

}  // namespace orvane::dumpingest
