/*
 * Exercises the split functions, the Stream pipeline and BatchWriter with sources held in memory
 * and a real SQLite file. Small builders supply what Stream needs: a source that feeds pieces, a
 * parse factory, and a writer that keeps its rows; cut ties them together with one worker, so that
 * chunk order can be compared. The threading tests use atomics and latches, because sources and
 * parse functions run on other threads, while results are read only after Stream has returned and
 * its threads have ended. The BatchWriter tests watch the database through a second connection,
 * which sees committed rows only.
 */
#include "dumpingest/stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <latch>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::dumpingest {
namespace {

// A source that feeds the given pieces in order, then ends with end.
Source piecesSource(std::vector<std::string> pieces, base::Error end = {}) {
  // The closure owns the pieces, since the source outlives this call. end is answered only after
  // the sink has taken every piece; an error from the sink stops the feeding and is answered
  // instead, as the Source contract demands.
  return [pieces = std::move(pieces), end](const ByteSink& sink) -> base::Error {
    for (const std::string& p : pieces) {
      if (base::Error err = sink(p)) return err;
    }
    return end;
  };
}

// The document fed in pieces of at most n bytes.
Source chopped(const std::string& doc, size_t n) {
  std::vector<std::string> pieces;
  // substr clips the last piece, so 10 bytes with n = 4 give pieces of 4, 4 and 2. n must be above
  // zero, or i would never advance on a document that is not empty. An empty document gives no
  // pieces, and the sink is never called.
  for (size_t i = 0; i < doc.size(); i += n) pieces.push_back(doc.substr(i, n));
  return piecesSource(std::move(pieces));
}

// A source that feeds piece for ever, until the sink refuses it.
Source endlessSource(std::string piece) {
  return [piece = std::move(piece)](const ByteSink& sink) -> base::Error {
    // The sink's error is the only way out. If Stream failed to pass a cancellation on through the
    // sink, the test would hang here and not merely fail.
    for (;;) {
      if (base::Error err = sink(piece)) return err;
    }
  };
}

// One row per chunk: the chunk's text.
ParseFactory chunkRows() {
  return [] {
    return [](std::string_view chunk, std::vector<Row>& out) {
      // The chunk is only a view of bytes owned elsewhere, and the row travels on to another
      // thread, so the text is copied into the row.
      out.push_back(Row{std::string(chunk)});
    };
  };
}

// One row per "<a>N</a>" in the chunk: N, and its place in the chunk.
void parseNumbers(std::string_view chunk, std::vector<Row>& out) {
  int64_t place = 0;
  // Resuming one byte after the last match finds the next "<a>" whether or not the last one gave a
  // row. A match without a number takes no place: "<a>x</a><a>5</a>" gives the single row {5, 0}.
  for (size_t at = chunk.find("<a>"); at != std::string_view::npos;
       at = chunk.find("<a>", at + 1)) {
    int64_t n = 0;
    const char* begin = chunk.data() + at + 3;
    auto [end, ec] = std::from_chars(begin, chunk.data() + chunk.size(), n);
    if (ec != std::errc() || std::string_view(end, 4) != "</a>") continue;
    out.push_back(Row{n, place++});
  }
}

ParseFactory numberRows() {
  // parseNumbers keeps no state between calls, so all workers can run the same function without
  // locks.
  return [] { return ParseFn(parseNumbers); };
}

// Keeps every row; fails the Add numbered failAt (from 1) when set.
class CollectingWriter : public RowWriter {
 public:
  // adds counts the failing call too, but its row is not kept: with failAt = 1, adds ends at 1 and
  // rows stays empty. There is no lock, because Stream calls Add on the caller's thread only.
  base::Error Add(const Row& row) override {
    ++adds;
    if (failAt != 0 && adds == failAt) return failure;
    rows.push_back(row);
    return base::Error();
  }
  // Works only for rows whose first value is text, such as those of chunkRows; std::get throws on
  // an integer row, and at throws on an empty one.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(std::get<std::string>(r.at(0)));
    return out;
  }

  std::vector<Row> rows;
  int adds = 0;
  int failAt = 0;
  base::Error failure = base::Error::New("writer failed");
};

// The chunks a split cuts from doc fed in pieces of n bytes, through
// Stream with one worker (which keeps their order).
std::vector<std::string> cut(const SplitFn& split, const std::string& doc, size_t n,
                             size_t maxToken = size_t{1} << 27) {
  CollectingWriter w;
  base::Error err =
      Stream(base::Context::Background(), chopped(doc, n), split, maxToken, 1, chunkRows(), w);
  // A failure is recorded without leaving the function, which must return a value; the caller then
  // compares whatever chunks arrived before the error.
  EXPECT_FALSE(err) << err.message();
  return w.texts();
}

using Chunks = std::vector<std::string>;

struct CutCase {
  const char* label;
  std::string doc;
  Chunks want;
};

// Each document gives the chunks wanted, fed whole and in small pieces.
void expectCuts(const SplitFn& split, std::span<const CutCase> cases, size_t smallPiece) {
  for (const CutCase& c : cases) {
    // The chunks must not depend on how the source divides its bytes. Single bytes put a piece
    // boundary inside every tag and line end, and a size beyond the document's end feeds it as one
    // piece.
    for (size_t n : {size_t{1}, smallPiece, c.doc.size() + 1}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(n));
      EXPECT_EQ(cut(split, c.doc, n), c.want);
    }
  }
}

TEST(SplitTest, ElementSplitCutsAfterEachEndTag) {
  // White space between two elements belongs to the front of the next chunk, so that the chunks
  // joined together give back the whole document. In the third case "</artists>" differs from
  // "</artist>" only at the byte after the name, so the match has to include the ">".
  const CutCase cases[] = {
      {"prolog, elements, root end",
       "<?xml version=\"1.0\"?>\n<artists><artist><id>1</id></artist>\n"
       "<artist><id>2</id></artist>\n</artists>\n",
       {"<?xml version=\"1.0\"?>\n<artists><artist><id>1</id></artist>",
        "\n<artist><id>2</id></artist>", "\n</artists>\n"}},
      {"the last bytes without an end tag are one chunk",
       "<artists><artist>1</artist><artist>2",
       {"<artists><artist>1</artist>", "<artist>2"}},
      {"a longer name is not the end tag",
       "<artist><artists></artists></artist>",
       {"<artist><artists></artists></artist>"}},
      {"no end tag at all", "<x/>", {"<x/>"}},
      {"empty", "", {}},
  };
  // Five bytes are fewer than the nine of "</artist>", so no piece can hold a whole end tag and
  // each must be recognised across pieces.
  expectCuts(ElementSplit("artist"), cases, 5);
}

TEST(SplitTest, NestedElementSplitCutsAfterTheOutermostEndTag) {
  // In the first document the nesting depth goes 1, 2, 1, 2, 1, 0, and the cut comes at 0;
  // "<labels>" leaves it alone, as an "s" follows the name. In the second, counting the two
  // self-closing labels would keep the depth above zero to the end and give one chunk in place of
  // three.
  const CutCase cases[] = {
      {"sublabels holding two labels with attributes",
       "<labels>\n<label><name>A</name><sublabels><label id=\"2\">B</label>"
       "<label\tid=\"3\">C</label></sublabels></label>\n<label><name>D</name></label>\n</labels>",
       {"<labels>\n<label><name>A</name><sublabels><label id=\"2\">B</label>"
        "<label\tid=\"3\">C</label></sublabels></label>",
        "\n<label><name>D</name></label>", "\n</labels>"}},
      {"a self-closing label inside does not count",
       "<labels><label><x/><label id=\"9\"/><label/></label><label>E</label></labels>",
       {"<labels><label><x/><label id=\"9\"/><label/></label>", "<label>E</label>", "</labels>"}},
      {"start tags broken by a line feed, a carriage return and a space",
       "<label\nid=\"1\"><label\rid=\"2\"></label><label x=\"y\"></label></label><label>F</label>",
       {"<label\nid=\"1\"><label\rid=\"2\"></label><label x=\"y\"></label></label>",
        "<label>F</label>"}},
      {"an unfinished label at the end is the last chunk",
       "<labels><label>G</label><label><sublabels><label>H</label>",
       {"<labels><label>G</label>", "<label><sublabels><label>H</label>"}},
      {"a start tag cut off at the end",
       "<label>I</label><label id=",
       {"<label>I</label>", "<label id="}},
      {"the open marker as the very last bytes",
       "<label>J</label><label",
       {"<label>J</label>", "<label"}},
  };
  // Seven bytes are one fewer than "</label>" has, so here too every end tag spans at least two
  // pieces.
  expectCuts(NestedElementSplit("label"), cases, 7);
}

TEST(SplitTest, LineSplitCutsAtLineFeeds) {
  // Only a carriage return directly before the line feed belongs to the line end, which is why
  // "\rc" keeps its own. A last line made of nothing but a carriage return counts as empty and
  // gives no token.
  const CutCase cases[] = {
      {"lines, the last without a line feed",
       "{\"a\":1}\n{\"b\":2}\nlast",
       {"{\"a\":1}", "{\"b\":2}", "last"}},
      {"a carriage return before the line feed is dropped", "one\r\ntwo\r\n", {"one", "two"}},
      {"a carriage return elsewhere stays", "a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"empty lines give nothing", "\n\r\n\nx\n\n\ny\n\n", {"x", "y"}},
      {"a lone carriage return at the end", "x\n\r", {"x"}},
      {"only line feeds", "\n\n\n", {}},
      {"empty", "", {}},
  };
  // With pieces of 3 bytes, "one\r\ntwo\r\n" arrives as "one", "\r\nt", "wo\r" and "\n", so the
  // second carriage return is fed before the line feed that makes it part of a line end.
  expectCuts(LineSplit(), cases, 3);
}

TEST(SplitTest, SplitsAskForMoreBeforeTheEnd) {
  struct Case {
    const char* label;
    SplitFn split;
    std::string data;
  } cases[] = {
      {"element, no end tag yet", ElementSplit("a"), "<a>1</"},
      {"nested, inner label closed, outer not", NestedElementSplit("label"),
       "<label><label>1</label>"},
      {"nested, open marker at the end", NestedElementSplit("label"), "<label>1</label"},
      {"nested, start tag not closed", NestedElementSplit("label"), "<label id=\"1\""},
      {"nested, no data", NestedElementSplit("label"), ""},
      {"line, no line feed yet", LineSplit(), "{\"a\":"},
      {"line, no data", LineSplit(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The split is called directly with atEOF false, as the reader would in mid-stream. With true,
    // the same unfinished bytes would be the last token. Consuming any of them now would cut the
    // front off the chunk that is still to come.
    const Split s = c.split(c.data, false);
    EXPECT_EQ(s.advance, 0u);
    EXPECT_FALSE(s.token.has_value());
  }
}

// Elements around the sizes where the tokenizer's buffer grows and moves
// its rest to the front: every chunk comes out whole and in order.
TEST(StreamTest, LargeElementsAcrossBufferBoundaries) {
  std::string doc = "<root>";
  Chunks want;
  std::string prefix = "<root>";
  // The tags add 7 bytes, so size 2^20 - 11 makes an element 4 bytes short of 1 MiB and size 2^20
  // one 7 bytes over it. Tiny elements between large ones check that the bytes left after a big
  // token are still found.
  for (size_t size : {size_t{10}, size_t{700} << 10, size_t{3} << 20, size_t{5}, size_t{1} << 20,
                      size_t{(1 << 20) - 11}, size_t{300} << 10}) {
    std::string element = "<a>" + std::string(size, 'x') + "</a>";
    doc += element;
    // Only the first chunk carries the root's start tag; the prefix is cleared after it, so later
    // chunks are the bare elements.
    want.push_back(prefix + element);
    prefix.clear();
  }
  doc += "</root>";
  want.push_back("</root>");
  for (size_t n : {size_t{4093}, size_t{1} << 20, size_t{5} << 20}) {
    SCOPED_TRACE(n);
    // The 4 MiB limit lies above the longest element, 3 MiB and 7 bytes. Pieces of 5 MiB exceed it
    // on purpose: the limit is on one token, not on what the source hands over at once.
    EXPECT_EQ(cut(ElementSplit("a"), doc, n, size_t{4} << 20), want);
  }
}

TEST(StreamTest, TokenLongerThanTheMaximumFails) {
  // Ten letters and 7 bytes of tags make a token of 17 bytes, which fails at a maximum of 16 and
  // passes at 17. The last case never sees an end tag: its 23 bytes must fail by length alone and
  // not be handed over as the rest.
  struct Case {
    const char* label;
    size_t maxToken;
    std::string doc;
    bool tooLong;
  } cases[] = {
      {"one byte too long", 16, "<a>" + std::string(10, 'x') + "</a>", true},
      {"exactly the maximum", 17, "<a>" + std::string(10, 'x') + "</a>", false},
      {"far past the start buffer", size_t{3} << 20,
       "<a>" + std::string(size_t{3} << 20, 'x') + "</a>", true},
      {"an unfinished last element too long", 16, "<a>" + std::string(20, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CollectingWriter w;
    base::Error err = Stream(base::Context::Background(), chopped(c.doc, 4096), ElementSplit("a"),
                             c.maxToken, 2, chunkRows(), w);
    EXPECT_EQ(Is(err, kErrTokenTooLong), c.tooLong) << err.message();
    // Each document holds a single element, so when that one is too long no row can have reached
    // the writer.
    EXPECT_EQ(w.rows.empty(), c.tooLong);
  }
}

// A line is as long as its text, its line end left out: one of the
// maximum size is cut, whatever ends it and however it is fed, and one a
// byte longer fails.
TEST(StreamTest, LineOfTheMaximumSizeIsCut) {
  constexpr size_t kMax = 64;
  for (size_t size : {kMax - 1, kMax, kMax + 1}) {
    for (std::string_view end : {"\n", "\r\n", ""}) {
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE("line of " + std::to_string(size) + " bytes, end of " +
                     std::to_string(end.size()) + ", pieces of " + std::to_string(piece));
        // For a line of 64 bytes ended by "\r\n", 66 bytes must be read before the line feed shows
        // up, so the limit has to be held against the text and not against the bytes waiting. The
        // short line "a" in front makes the long one start away from the beginning of the source.
        const std::string line(size, 'x');
        CollectingWriter w;
        base::Error err =
            Stream(base::Context::Background(), chopped("a\n" + line + std::string(end), piece),
                   LineSplit(), kMax, 1, chunkRows(), w);
        if (size > kMax) {
          EXPECT_TRUE(Is(err, kErrTokenTooLong)) << err.message();
        } else {
          EXPECT_FALSE(err) << err.message();
          EXPECT_EQ(w.texts(), (Chunks{"a", line}));
        }
      }
    }
  }
}

TEST(StreamTest, EmptySourceGivesNothing) {
  std::atomic<int> parses{0};
  // Three workers may count at the same time, hence the atomic. An empty source must not produce
  // an empty chunk, which would show up here as a parse.
  ParseFactory counting = [&] { return [&](std::string_view, std::vector<Row>&) { ++parses; }; };
  CollectingWriter w;
  EXPECT_FALSE(Stream(base::Context::Background(), piecesSource({}), ElementSplit("a"), 1 << 20, 3,
                      counting, w));
  EXPECT_EQ(parses.load(), 0);
  EXPECT_EQ(w.adds, 0);
}

TEST(StreamTest, WorkerCountBelowOneRunsOneWorker) {
  struct Case {
    int workers;
    int want;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    std::atomic<int> made{0};
    ParseFactory counting = [&] {
      // The factory runs once per worker, not once per chunk: four workers make four functions
      // although only two chunks exist. The counter is atomic so that it holds whichever thread
      // calls the factory.
      ++made;
      return ParseFn(parseNumbers);
    };
    CollectingWriter w;
    EXPECT_FALSE(Stream(base::Context::Background(), piecesSource({"<a>1</a><a>2</a>"}),
                        ElementSplit("a"), 1 << 20, c.workers, counting, w));
    EXPECT_EQ(made.load(), c.want);
    EXPECT_EQ(w.rows.size(), 2u);
  }
}

TEST(StreamTest, ManyWorkersDeliverEveryRowWithChunkOrderKept) {
  // Each chunk holds three numbers; rows of one chunk keep their order.
  std::string doc = "<root>";
  std::map<int64_t, int> want;
  for (int64_t i = 0; i < 20000; ++i) {
    doc += "<e><a>" + std::to_string(i) + "</a><a>" + std::to_string(i) + "</a><a>" +
           std::to_string(i) + "</a></e>\n";
    want[i] = 3;
  }
  doc += "</root>";
  CollectingWriter w;
  base::Error err = Stream(base::Context::Background(), chopped(doc, 8191), ElementSplit("e"),
                           1 << 20, 4, numberRows(), w);
  ASSERT_FALSE(err) << err.message();
  std::map<int64_t, int> got;
  std::map<int64_t, int64_t> nextPlace;
  for (const Row& r : w.rows) {
    const int64_t n = std::get<int64_t>(r.at(0));
    ++got[n];
    // Rows of different chunks may interleave, so order is checked per number. For 7 the places
    // must come as 0, 1, 2; nextPlace[7] starts at 0 when first looked up and goes up with each
    // row.
    EXPECT_EQ(std::get<int64_t>(r.at(1)), nextPlace[n]++) << n;
  }
  // Comparing whole maps catches a lost row, a row delivered twice and a number that was never in
  // the document.
  EXPECT_EQ(got, want);
}

TEST(StreamTest, SourceErrorAfterEarlierRowsWereWritten) {
  const base::Error broken = base::Error::New("gunzip: unexpected end of file");
  CollectingWriter w;
  // The second piece completes "<a>2</a>" and leaves "<a>3" unfinished. At a normal end of the
  // source that rest would be the last chunk; after a reading error it is dropped, so a truncated
  // element is never parsed.
  base::Error err =
      Stream(base::Context::Background(), piecesSource({"<a>1</a><a>2", "</a><a>3"}, broken),
             ElementSplit("a"), 1 << 20, 2, numberRows(), w);
  EXPECT_TRUE(Is(err, broken)) << err.message();
  // The whole elements were written; the cut-off one reached no parser.
  std::vector<int64_t> got;
  for (const Row& r : w.rows) got.push_back(std::get<int64_t>(r.at(0)));
  // Two workers may deliver the two rows in either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
}

TEST(StreamTest, WriterErrorWinsOverTheSourceError) {
  CollectingWriter w;
  // The one element gives one row, so the writer is sure to fail while the source reports its own
  // error as well; the test settles which of the two is answered.
  w.failAt = 1;
  base::Error err = Stream(base::Context::Background(),
                           piecesSource({"<a>1</a>"}, base::Error::New("read failed")),
                           ElementSplit("a"), 1 << 20, 1, numberRows(), w);
  EXPECT_EQ(err, w.failure);
}

// The writer fails while the reader waits on a full chunk queue: the chunk
// queue (4 chunks for one worker) is full and the worker busy, so the
// reader cannot queue its next chunk until the failure releases it.
TEST(StreamTest, WriterFailureReleasesAReaderWaitingOnAFullQueue) {
  // Each piece fills the tokenizer's first buffer and ends in one element,
  // so that each piece is cut into one chunk as soon as it is fed.
  const std::string piece = std::string((1 << 20) - 8, ' ') + "<a>7</a>";
  std::latch aboutToBlock(1);  // the source feeds the piece that cannot be queued
  std::latch failed(1);        // the writer has failed
  std::atomic<int> fed{0};
  Source source = [&](const ByteSink& sink) -> base::Error {
    // fed counts the pieces the sink has accepted. The latch is counted down before the seventh
    // call, because that call does not return until the failure. It happens once only, as a latch
    // must not be counted below zero.
    for (;;) {
      // Chunk 1 was parsed, chunk 2 is held by the worker, 3 to 6 fill the
      // queue: the seventh piece waits.
      if (fed.load() == 6) aboutToBlock.count_down();
      if (base::Error err = sink(piece)) return err;
      ++fed;
    }
  };
  std::atomic<int> parses{0};
  ParseFactory parse = [&] {
    return [&](std::string_view chunk, std::vector<Row>& out) {
      // The first chunk passes, so that a row can reach the writer. The second holds the only
      // worker until the writer has failed, which keeps the queue from draining.
      if (++parses == 2) failed.wait();
      parseNumbers(chunk, out);
    };
  };
  class FailingWriter : public RowWriter {
   public:
    FailingWriter(std::latch& aboutToBlock, std::latch& failed)
        : aboutToBlock_(aboutToBlock), failed_(failed) {}
    // Waits until the source is about to feed the seventh piece, then frees the worker before
    // answering the failure. Without that count_down the worker would wait for ever in parse, and
    // Stream could not end its threads.
    base::Error Add(const Row&) override {
      ++adds;
      aboutToBlock_.wait();
      failed_.count_down();
      return failure;
    }
    base::Error failure = base::Error::New("disk full");
    int adds = 0;

   private:
    std::latch& aboutToBlock_;
    std::latch& failed_;
  } w(aboutToBlock, failed);
  base::Error err =
      Stream(base::Context::Background(), source, ElementSplit("a"), 1 << 20, 1, parse, w);
  EXPECT_EQ(err, w.failure);
  EXPECT_EQ(w.adds, 1);
  EXPECT_GE(fed.load(), 6);
}

TEST(StreamTest, CancelledContextEndsEveryThread) {
  // What the parse functions hold is released when their threads end.
  auto held = std::make_shared<int>(0);
  ParseFactory parse = [&] {
    // The factory refers to held, but each parse function copies it. A use count of 1 after Stream
    // therefore shows that every worker's function has been destroyed.
    return [held](std::string_view chunk, std::vector<Row>& out) { parseNumbers(chunk, out); };
  };
  {
    SCOPED_TRACE("cancelled while running");
    base::CancelableContext cc = base::WithCancel(base::Context::Background());
    class CancellingWriter : public RowWriter {
     public:
      explicit CancellingWriter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
      // Cancels but reports success, so Stream has to notice the ended context by itself. Rows
      // already parsed may still be added afterwards, so the test asks for at least one Add and
      // not exactly one.
      base::Error Add(const Row&) override {
        ++adds;
        cancel_();
        return base::Error();
      }
      int adds = 0;

     private:
      base::CancelFunc cancel_;
    } w(cc.cancel);
    base::Error err = Stream(cc.ctx, endlessSource("<a>1</a>" + std::string(70000, ' ')),
                             ElementSplit("a"), 1 << 20, 4, parse, w);
    EXPECT_TRUE(Is(err, base::kErrCanceled)) << err.message();
    EXPECT_GE(w.adds, 1);
    EXPECT_EQ(held.use_count(), 1);
  }
  {
    SCOPED_TRACE("cancelled before");
    base::CancelableContext cc = base::WithCancel(base::Context::Background());
    cc.cancel();
    CollectingWriter w;
    // The source would feed for ever, so returning at all shows that a context cancelled
    // beforehand stops the reader; no row may reach the writer.
    base::Error err = Stream(cc.ctx, endlessSource("<a>1</a>" + std::string(70000, ' ')),
                             ElementSplit("a"), 1 << 20, 2, parse, w);
    EXPECT_TRUE(Is(err, base::kErrCanceled)) << err.message();
    EXPECT_EQ(w.adds, 0);
    EXPECT_EQ(held.use_count(), 1);
  }
}

// The CPUs counted are those the process may run on (a test run pinned to
// two cores gets one worker), not the machine's.
TEST(StreamTest, DefaultWorkersIsAtLeastOne) {
  EXPECT_EQ(DefaultWorkers(), std::max(base::AvailableCPUs() - 2, 1));
}

// --- BatchWriter ---

class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("build.db");
    db_ = open();
    ASSERT_TRUE(db_);
    // WAL lets the second connection read while the writer's transaction is open. The mode is
    // stored in the database file, so reader_, opened afterwards, uses it as well. The UNIQUE
    // column gives the tests an insert that fails on demand.
    ASSERT_FALSE(db_->ExecScript(ctx_,
                                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                                 "CREATE TABLE t(x INTEGER NOT NULL UNIQUE, s TEXT)"));
    reader_ = open();
    ASSERT_TRUE(reader_);
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  // The sink captures this, so it is removed before the log vector and its mutex are destroyed.
  void TearDown() override { base::SetLogSinkForTest(nullptr); }

  std::unique_ptr<base::sqlite::Conn> open() {
    base::sqlite::ConnOptions opts;
    opts.filename = path_;
    auto conn = base::sqlite::Conn::Open(opts);
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  // The rows another connection sees: the committed ones.
  int64_t committed() {
    // Starting at -1 keeps a query that gave no row apart from a count of zero.
    int64_t n = -1;
    EXPECT_FALSE(
        reader_->QueryRow(ctx_, "SELECT count(*) FROM t", {}, [&](const base::sqlite::Row& r) {
          n = r.Int(0);
          return base::Error();
        }));
    return n;
  }

  // The test body holds the returned writer, so it is destroyed before db_, to which it keeps a
  // reference. After a failure the result is null, and callers must check it.
  std::unique_ptr<BatchWriter> writer() {
    auto w = BatchWriter::New(ctx_, *db_, "INSERT INTO t(x, s) VALUES(?, ?)", "testds: t");
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }

  // The log lines that contain text.
  std::vector<std::string> logsWith(std::string_view text) {
    std::lock_guard<std::mutex> lock(logMu_);
    std::vector<std::string> out;
    for (const std::string& l : logs_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so both connections close before the directory holding
  // their file goes.
  testing::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<base::sqlite::Conn> db_;
  std::unique_ptr<base::sqlite::Conn> reader_;
  std::mutex logMu_;
  std::vector<std::string> logs_;  // guarded by logMu_
};

TEST_F(BatchWriterTest, CommitsEveryFiveThousandRows) {
  auto w = writer();
  ASSERT_TRUE(w);
  // One row short of a batch, nothing is visible from outside. The 5,000th Add commits within the
  // call itself, and the next three rows stay in a new transaction until Close.
  for (int64_t i = 1; i <= 4999; ++i) ASSERT_FALSE(w->Add(Row{i, std::string("s")}));
  EXPECT_EQ(committed(), 0);
  ASSERT_FALSE(w->Add(Row{int64_t{5000}, std::string("s")}));
  EXPECT_EQ(committed(), 5000);
  for (int64_t i = 5001; i <= 5003; ++i) ASSERT_FALSE(w->Add(Row{i, std::string("s")}));
  EXPECT_EQ(committed(), 5000);
  EXPECT_EQ(w->count(), 5003);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(committed(), 5003);
  EXPECT_EQ(logsWith("testds: t: ingested 5003 rows").size(), 1u);
}

TEST_F(BatchWriterTest, FailedAddIsNotCounted) {
  auto w = writer();
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Add(Row{int64_t{1}, std::string("a")}));
  // In SQLite a failed constraint undoes only its own statement by default, so the first row and
  // the open transaction survive and the next Add succeeds.
  base::Error err = w->Add(Row{int64_t{1}, std::string("again")});
  EXPECT_TRUE(base::sqlite::IsUniqueConstraint(err)) << err.message();
  EXPECT_EQ(w->count(), 1);
  ASSERT_FALSE(w->Add(Row{int64_t{2}, std::string("b")}));
  EXPECT_EQ(w->count(), 2);
  // A row of another length than the insert is refused, not run with the
  // last row's values in its missing places.
  for (const Row& wrong : {Row{int64_t{3}}, Row{int64_t{3}, std::string("c"), int64_t{0}}}) {
    err = w->Add(wrong);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("sql: expected 2 arguments")) << err.message();
  }
  EXPECT_EQ(w->count(), 2);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(committed(), 2);
}

TEST_F(BatchWriterTest, AbortKeepsOnlyCommittedBatches) {
  auto w = writer();
  ASSERT_TRUE(w);
  // 5,002 rows are one full batch and two rows of the next; the rollback takes away only those
  // two.
  for (int64_t i = 1; i <= 5002; ++i) ASSERT_FALSE(w->Add(Row{i, std::string("s")}));
  w->Abort();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(committed(), 5000);
  EXPECT_TRUE(logsWith("ingested").empty());
}

TEST_F(BatchWriterTest, EmptyStreamLogsZeroRows) {
  auto w = writer();
  ASSERT_TRUE(w);
  // Joins the pipeline and the real writer without a single row: Close must still commit the empty
  // transaction and log its line.
  ASSERT_FALSE(Stream(ctx_, piecesSource({}), ElementSplit("a"), 1 << 20, 2, numberRows(), *w));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(w->count(), 0);
  EXPECT_EQ(logsWith("testds: t: ingested 0 rows").size(), 1u);
}

TEST_F(BatchWriterTest, LogsEveryMillionRows) {
  ASSERT_FALSE(db_->ExecScript(ctx_, "CREATE TABLE m(x INTEGER)"));
  auto w = BatchWriter::New(ctx_, *db_, "INSERT INTO m(x) VALUES(?)", "testds: m");
  ASSERT_TRUE(w) << w.error().message();
  // The millionth row is also the 200th multiple of 5,000, so this one Add both commits and logs.
  // The check at 999,999 shows that the line does not come early.
  for (int64_t i = 1; i <= 1000000; ++i) {
    ASSERT_FALSE((*w)->Add(Row{i}));
    if (i == 999999) {
      EXPECT_TRUE(logsWith("rows\u2026").empty());
    }
  }
  EXPECT_EQ(logsWith("testds: m: 1M rows\u2026").size(), 1u);
  ASSERT_FALSE((*w)->Close());
}

TEST_F(BatchWriterTest, OpeningFailuresAreReturned) {
  {
    SCOPED_TRACE("the insert does not prepare");
    auto w = BatchWriter::New(ctx_, *db_, "INSERT INTO missing(x) VALUES(?)", "testds: t");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("missing"), std::string::npos) << w.error().message();
    // SQLite refuses a BEGIN inside a transaction, so one left open by the failed New would stop
    // every later writer on this connection.
    EXPECT_FALSE(db_->InTransaction());
  }
  {
    SCOPED_TRACE("the context is done");
    base::CancelableContext cc = base::WithCancel(ctx_);
    cc.cancel();
    auto w = BatchWriter::New(cc.ctx, *db_, "INSERT INTO t(x, s) VALUES(?, ?)", "testds: t");
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), base::kErrCanceled)) << w.error().message();
  }
}

}  // namespace
}  // namespace orvane::dumpingest
