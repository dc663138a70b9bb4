/*
 * Reads gzip-compressed XML dumps of artists, labels, masters and releases and turns each record
 * element into one database row. ingestXML pushes the decompressed bytes into dumpingest::Stream,
 * where worker functions cut each chunk at the kind's start marker and hand it to a parse
 * function. That function runs a stack-based decoder over the XML events to fill a plain struct,
 * checks it and lays its values out as a row for the batch writer. Elements that fail to parse are
 * counted and skipped, while a read, stream or write error ends the whole ingest. A decoder serves
 * a single element, since its flags are never reset, but the XmlParser is reused from one element
 * to the next.
 */
#include "discogsds/ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "base/gzip.h"
#include "base/log.h"
#include "base/text.h"
#include "discogsds/schema.h"
#include "textnorm/textnorm.h"

namespace orvane::discogsds {

namespace {

// A decimal integer after trimming white space; an empty text reads 0.
bool parseDumpInt(std::string_view text, int64_t& out) {
  text = base::TrimSpace(text);
  if (text.empty()) {
    out = 0;
    return true;
  }
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars takes a leading minus but no plus, so the plus is stripped by hand: "+7" reads
  // 7, while "+" alone and "+-7" fail.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') return false;
  }
  // The whole text must be consumed, so "12a" fails although its digits parse; a value outside
  // int64_t fails through ec.
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

// The node codes of the decoders: an element the record does not read
// (nor anything inside it), the record's own element, its direct children
// read into a field (kFieldCode plus their place in the field table), and
// the nested parts a kind reads (codes from 1 up, below kFieldCode).
constexpr int kNodeIgnored = -1;
constexpr int kNodeRoot = 0;
// Far above the nested codes, so one comparison tells a field from a nested part: the third entry
// of the table has code 1002, and subtracting kFieldCode gives its index 2 back.
constexpr int kFieldCode = 1000;

// A direct child of the record's element that is read into a field: as
// text, or as a decimal integer.
struct childField {
  std::string_view name;
  // Exactly one of the two pointers is set in the tables below; when text is null the decoder
  // collects into a scratch string and converts at the end tag.
  std::string* text = nullptr;
  int64_t* number = nullptr;
};

// Decodes one element into a record, reading the events as a stack of
// node codes: each open element gets the code of what it is within the
// record, decided from its parent's code and its name. The text of the
// innermost open element goes into its field, if it has one.
class elementDecoder : public base::XmlHandler {
 public:
  // root: the name the record's element must have; id: where its id
  // attribute goes (nullptr: none is read); fields: its direct children
  // that are read into fields.
  elementDecoder(std::string_view root, int64_t* id, std::span<const childField> fields)
      : root_(root), id_(id), fields_(fields) {}

  // Succeeds only if the parser reports no error, a root element was seen and neither its name nor
  // an integer was rejected. On false the record may be partly filled.
  bool run(base::XmlParser& xml, std::string_view element) {
    base::Error err = xml.Parse(element, *this);
    return !err && sawRoot_ && !bad_;
  }

 protected:
  // The code of an element named name inside a nested element of code
  // parent, or inside the record's element (kNodeRoot) when it is none of
  // the fields; kNodeIgnored for one the record does not read.
  virtual int openNested(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) {
    (void)parent;
    (void)name;
    (void)attrs;
    return kNodeIgnored;
  }
  // Where the text of a nested element goes; nullptr for none.
  virtual std::string* nestedText(int code) {
    (void)code;
    return nullptr;
  }

 private:
  void OnStart(std::string_view name, std::span<const base::XmlAttr> attrs) final {
    // An empty stack means this is the outermost element, which is checked against root_ instead
    // of being looked up under a parent.
    const int code = stack_.empty() ? openRoot(name, attrs) : open(stack_.back(), name, attrs);
    stack_.push_back(code);
    text_ = textOf(code);
    // Clearing at the start tag makes the last one win when a direct child is repeated, and drops
    // what an earlier integer field left in number_.
    if (text_ != nullptr) text_->clear();
  }
  void OnEnd(std::string_view) final {
    const int code = stack_.back();
    stack_.pop_back();
    // Integers are converted only here because a parser may deliver one text in several pieces. An
    // empty element reads 0; a malformed one marks the whole record bad.
    if (code >= kFieldCode && fields_[code - kFieldCode].number != nullptr) {
      readInt(number_, *fields_[code - kFieldCode].number);
    }
    // The parent's target comes back without being cleared, so text continues after an ignored
    // child: "a<b>x</b>c" inside a name field yields "ac".
    text_ = stack_.empty() ? nullptr : textOf(stack_.back());
  }
  void OnText(std::string_view text) final {
    if (text_ != nullptr) text_->append(text);
  }

  int openRoot(std::string_view name, std::span<const base::XmlAttr> attrs) {
    sawRoot_ = true;
    // A wrong root name fails the record, and the ignored code keeps everything below it from
    // being stored.
    if (name != root_) {
      bad_ = true;
      return kNodeIgnored;
    }
    for (const base::XmlAttr& a : attrs) {
      if (id_ != nullptr && a.name == "id") readInt(a.value, *id_);
    }
    return kNodeRoot;
  }
  int open(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) {
    // Being ignored is inherited by the whole subtree, so a "name" deep inside an unread element
    // can't be mistaken for a field. Elements inside a field are ignored too.
    if (parent == kNodeIgnored || parent >= kFieldCode) return kNodeIgnored;
    if (parent == kNodeRoot) {
      // The field table is consulted first, and only for direct children of the root; openNested
      // sees a root child only when no field has its name.
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == name) return kFieldCode + static_cast<int>(i);
      }
    }
    return openNested(parent, name, attrs);
  }
  std::string* textOf(int code) {
    if (code >= kFieldCode) {
      const childField& f = fields_[code - kFieldCode];
      // An integer field borrows number_ as its buffer; one is enough, because fields can't nest.
      return f.text != nullptr ? f.text : &number_;
    }
    return code > kNodeRoot ? nestedText(code) : nullptr;
  }
  void readInt(std::string_view text, int64_t& out) {
    if (!parseDumpInt(text, out)) bad_ = true;
  }

  const std::string_view root_;
  int64_t* const id_;
  // A view of the caller's array, which must outlive the decoder.
  const std::span<const childField> fields_;
  // One code per open element, innermost last; pushes and pops match because OnStart and OnEnd
  // each do exactly one.
  std::vector<int> stack_;
  // Points into the record, possibly at the last element of a vector. It is worked out again at
  // each start and end tag, so it doesn't outlive a reallocation of that vector.
  std::string* text_ = nullptr;
  std::string number_;  // the text of an integer field
  bool bad_ = false;
  bool sawRoot_ = false;
};

// Adds what masters and releases both read: artists>artist>name,
// genres>genre, styles>style.
class creditsDecoder : public elementDecoder {
 public:
  creditsDecoder(std::string_view root, int64_t* id, std::span<const childField> fields,
                 std::vector<xmlNamed>& artists, std::vector<std::string>& genres,
                 std::vector<std::string>& styles)
      : elementDecoder(root, id, fields), artists_(artists), genres_(genres), styles_(styles) {}

 protected:
  // kCreditsEnd is the first free code; a derived decoder numbers its own parts from there so that
  // the two sets don't overlap.
  enum { kArtists = 1, kArtist, kArtistName, kGenres, kGenre, kStyles, kStyle, kCreditsEnd };

  int openNested(int parent, std::string_view name, std::span<const base::XmlAttr>) override {
    switch (parent) {
      case kNodeRoot:
        if (name == "artists") return kArtists;
        if (name == "genres") return kGenres;
        if (name == "styles") return kStyles;
        return kNodeIgnored;
      case kArtists:
        if (name != "artist") return kNodeIgnored;
        // The entry is added at the start tag, so an artist without a name leaves an empty one,
        // which joinNames later passes over.
        artists_.emplace_back();
        return kArtist;
      case kArtist:
        return name == "name" ? kArtistName : kNodeIgnored;
      case kGenres:
        if (name != "genre") return kNodeIgnored;
        genres_.emplace_back();
        return kGenre;
      case kStyles:
        if (name != "style") return kNodeIgnored;
        styles_.emplace_back();
        return kStyle;
      default:
        return kNodeIgnored;
    }
  }
  std::string* nestedText(int code) override {
    switch (code) {
      case kArtistName:
        // back() is the artist being read, since the name can only be open inside the artist that
        // added it.
        return &artists_.back().Name;
      case kGenre:
        return &genres_.back();
      case kStyle:
        return &styles_.back();
      default:
        return nullptr;
    }
  }

 private:
  std::vector<xmlNamed>& artists_;
  std::vector<std::string>& genres_;
  std::vector<std::string>& styles_;
};

// A release also reads its labels (labels>label, with the attributes name
// and catno) and counts its tracks (tracklist>track; the tracks of a
// track's sub_tracks are not counted).
class releaseDecoder final : public creditsDecoder {
 public:
  releaseDecoder(std::span<const childField> fields, xmlRelease& out)
      : creditsDecoder("release", &out.ID, fields, out.Artists, out.Genres, out.Styles),
        out_(out) {}

 private:
  // Continues from 8, the value of kCreditsEnd, giving 8 to 11. None of these has text of its own,
  // so the inherited nestedText answers nullptr for them.
  enum { kLabels = kCreditsEnd, kLabel, kTracklist, kTrack };

  int openNested(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) override {
    // The release's own parts are matched first; other children of the root fall through to the
    // credits.
    if (parent == kNodeRoot && name == "labels") return kLabels;
    if (parent == kNodeRoot && name == "tracklist") return kTracklist;
    if (parent == kLabels) {
      if (name != "label") return kNodeIgnored;
      // Added before the attributes are looked at, so a label with neither attribute still takes
      // its place in the list, with empty strings.
      xmlReleaseLabel& label = out_.Labels.emplace_back();
      for (const base::XmlAttr& a : attrs) {
        if (a.name == "name") label.Name = a.value;
        if (a.name == "catno") label.CatNo = a.value;
      }
      return kLabel;
    }
    if (parent == kTracklist) {
      if (name != "track") return kNodeIgnored;
      // Counted on opening, and only directly under tracklist. In track>sub_tracks>track the
      // sub_tracks element is ignored, and so is the inner track.
      ++out_.Tracks;
      return kTrack;
    }
    if (parent == kLabel || parent == kTrack) return kNodeIgnored;
    return creditsDecoder::openNested(parent, name, attrs);
  }

  xmlRelease& out_;
};

bool emptyAfterTrim(std::string_view text) { return base::TrimSpace(text).empty(); }

base::Error ingestKind(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                       size_t kind, const IngestOptions& opts) {
  return ingestXML(ctx, db, path, kDumpKinds[kind], opts);
}

}  // namespace

bool decodeArtist(base::XmlParser& xml, std::string_view element, xmlArtist& out) {
  // Resets the record first, so a field whose element is missing keeps its default rather than a
  // value from an earlier call.
  out = {};
  // Artists and labels carry their id as a child element, hence the table entry and the null id
  // pointer; masters and releases take it from the root's id attribute.
  const childField fields[] = {{"id", nullptr, &out.ID},
                               {"name", &out.Name},
                               {"realname", &out.RealName},
                               {"profile", &out.Profile}};
  return elementDecoder("artist", nullptr, fields).run(xml, element);
}

bool decodeLabel(base::XmlParser& xml, std::string_view element, xmlLabel& out) {
  out = {};
  const childField fields[] = {
      {"id", nullptr, &out.ID}, {"name", &out.Name}, {"profile", &out.Profile}};
  return elementDecoder("label", nullptr, fields).run(xml, element);
}

bool decodeMaster(base::XmlParser& xml, std::string_view element, xmlMaster& out) {
  out = {};
  const childField fields[] = {{"main_release", nullptr, &out.MainRelease},
                               {"year", nullptr, &out.Year},
                               {"title", &out.Title}};
  return creditsDecoder("master", &out.ID, fields, out.Artists, out.Genres, out.Styles)
      .run(xml, element);
}

bool decodeRelease(base::XmlParser& xml, std::string_view element, xmlRelease& out) {
  out = {};
  // The table holds pointers into out, so out must stay in place until run returns. An empty
  // master_id reads 0.
  const childField fields[] = {{"title", &out.Title},
                               {"country", &out.Country},
                               {"released", &out.Released},
                               {"master_id", nullptr, &out.MasterID}};
  return releaseDecoder(fields, out).run(xml, element);
}

bool parseArtist(base::XmlParser& xml, std::string_view element, dumpingest::Row& row) {
  xmlArtist a;
  // An ID of 0 is refused, which also covers an empty id element, as that parses to 0. On false
  // the row is left untouched.
  if (!decodeArtist(xml, element, a) || a.ID == 0 || emptyAfterTrim(a.Name)) return false;
  // Must be computed before a.Name is moved into the row below.
  std::string norm = textnorm::Norm(a.Name);
  row.clear();
  row.reserve(5);
  // The values are matched by position, not by name: their order has to agree with the insert
  // statement of this kind.
  row.emplace_back(a.ID);
  row.emplace_back(std::move(a.Name));
  row.emplace_back(std::move(norm));
  row.emplace_back(std::move(a.RealName));
  row.emplace_back(truncate(a.Profile, kProfileLimit));
  return true;
}

bool parseLabel(base::XmlParser& xml, std::string_view element, dumpingest::Row& row) {
  xmlLabel l;
  if (!decodeLabel(xml, element, l) || l.ID == 0 || emptyAfterTrim(l.Name)) return false;
  std::string norm = textnorm::Norm(l.Name);
  row.clear();
  row.reserve(4);
  row.emplace_back(l.ID);
  row.emplace_back(std::move(l.Name));
  row.emplace_back(std::move(norm));
  row.emplace_back(truncate(l.Profile, kProfileLimit));
  return true;
}

bool parseMaster(base::XmlParser& xml, std::string_view element, dumpingest::Row& row) {
  xmlMaster m;
  if (!decodeMaster(xml, element, m) || m.ID == 0 || emptyAfterTrim(m.Title)) return false;
  std::string norm = textnorm::Norm(m.Title);
  // The joined credits are normalised as one string, so the row has a single artist text and its
  // normalised form, however many artists are credited.
  std::string artist = joinNames(m.Artists);
  std::string artistNorm = textnorm::Norm(artist);
  row.clear();
  row.reserve(9);
  row.emplace_back(m.ID);
  row.emplace_back(std::move(m.Title));
  row.emplace_back(std::move(norm));
  row.emplace_back(std::move(artist));
  row.emplace_back(std::move(artistNorm));
  row.emplace_back(m.Year);
  row.emplace_back(m.MainRelease);
  row.emplace_back(joinCSV(m.Genres));
  row.emplace_back(joinCSV(m.Styles));
  return true;
}

bool parseRelease(base::XmlParser& xml, std::string_view element, dumpingest::Row& row) {
  xmlRelease r;
  if (!decodeRelease(xml, element, r) || r.ID == 0 || emptyAfterTrim(r.Title)) return false;
  std::string norm = textnorm::Norm(r.Title);
  std::string artist = joinNames(r.Artists);
  std::string artistNorm = textnorm::Norm(artist);
  // Only the first label goes into the row; with no labels, its name and catalogue number are
  // stored as empty strings.
  xmlReleaseLabel first;
  if (!r.Labels.empty()) first = std::move(r.Labels.front());
  row.clear();
  row.reserve(13);
  row.emplace_back(r.ID);
  row.emplace_back(r.MasterID);
  row.emplace_back(std::move(r.Title));
  row.emplace_back(std::move(norm));
  // The year is derived from the free-form release date, 0 when there is none to be read; the full
  // date text is not stored.
  row.emplace_back(yearOf(r.Released));
  row.emplace_back(std::move(r.Country));
  row.emplace_back(std::move(artist));
  row.emplace_back(std::move(artistNorm));
  row.emplace_back(std::move(first.Name));
  row.emplace_back(std::move(first.CatNo));
  row.emplace_back(joinCSV(r.Genres));
  row.emplace_back(joinCSV(r.Styles));
  row.emplace_back(r.Tracks);
  return true;
}

std::string joinNames(const std::vector<xmlNamed>& credits) {
  std::string out;
  // Names are trimmed and blank ones skipped before the separator is added, so " A ", "" and "B"
  // give "A, B" with no stray comma.
  for (const xmlNamed& c : credits) {
    std::string_view name = base::TrimSpace(c.Name);
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string joinCSV(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    std::string_view text = base::TrimSpace(t);
    // Skipping blanks here keeps empty entries out of the list. A semicolon inside an entry is not
    // escaped.
    if (text.empty()) continue;
    if (!out.empty()) out += ';';
    out += text;
  }
  return out;
}

int64_t yearOf(std::string_view released) {
  std::string_view t = base::TrimSpace(released);
  // Only the first four characters count: "1999-03-00" gives 1999, while "99" and "199?" give 0.
  if (t.size() < 4) return 0;
  int64_t year = 0;
  for (char c : t.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  // Four digits alone aren't enough: "0000" and "0199" fall below 1000 and become 0, the value for
  // an unknown year.
  return year >= 1000 && year <= 3000 ? year : 0;
}

std::string truncate(std::string_view text, size_t limit) {
  std::string_view t = base::TrimSpace(text);
  // The limit is in bytes, not characters, and is measured after trimming; text that fits gets no
  // ellipsis.
  if (t.size() <= limit) return std::string(t);
  std::string_view cut;
  size_t space = t.substr(0, limit).rfind(' ');
  // Prefers to cut at the last space, but only past the middle, so one long word doesn't cost most
  // of the text. With limit 10, "abcdefg hij klm" has its space at 7 and becomes "abcdefg…";
  // "hello brave world" has it at 5, not above 5, and becomes "hello brav…".
  if (space != std::string_view::npos && space > limit / 2) {
    cut = t.substr(0, space);
  } else {
    // Never inside a character: one cut apart is left out whole.
    cut = base::TruncateUtf8(t, limit);
  }
  // The ellipsis comes on top of the cut text, so the result can be longer than limit.
  return std::string(base::TrimSpace(cut)) + "\u2026";
}

// The order is a contract: ingestArtists and its siblings pass the indexes 0 to 3. The markers end
// in ">" or a space so that "<artist>" doesn't match "<artists>", and "<release " matches neither
// "<releases>" nor "<released>".
const DumpKind kDumpKinds[4] = {
    {"artists", "artist", false, "<artist>", kInsertArtistSQL, "discogsds: artists", parseArtist},
    {"labels", "label", true, "<label>", kInsertLabelSQL, "discogsds: labels", parseLabel},
    {"masters", "master", false, "<master ", kInsertMasterSQL, "discogsds: masters", parseMaster},
    {"releases", "release", false, "<release ", kInsertReleaseSQL, "discogsds: releases",
     parseRelease},
};

base::Error ingestXML(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                      const DumpKind& kind, const IngestOptions& opts) {
  const std::string file = std::filesystem::path(path).filename().string();
  auto named = [&](const base::Error& err) {
    return base::wrapf(err, "{}: {}", file, err.message());
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // This error already carries the full path, so it isn't passed through named.
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct closeAtEnd {
    int fd;
    ~closeAtEnd() { ::close(fd); }
  } closer{fd};

  auto writer =
      dumpingest::BatchWriter::New(ctx, db, std::string(kind.insertSQL), std::string(kind.label));
  if (!writer) return named(writer.error());

  // The file, read a buffer at a time, decompressed into the pipeline.
  const dumpingest::Source source = [&](const dumpingest::ByteSink& sink) {
    // Decompressed bytes go straight to the sink, and the sink's result goes back through the
    // reader, so a stop in the pipeline can reach the read loop.
    base::GunzipReader gz([&](std::string_view bytes) { return sink(bytes); });
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::errorf("read: {}", std::strerror(errno));
      if (n == 0) break;
      if (base::Error err = gz.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return err;
      }
    }
    // The result of Close is passed on, so an error that shows only at the end of the compressed
    // data still fails the ingest.
    return gz.Close();
  };

  // Each worker keeps its own parser; only the count of skipped elements
  // is shared.
  std::atomic<int64_t> skipped{0};
  const dumpingest::ParseFactory factory = [&]() -> dumpingest::ParseFn {
    // Held by a shared_ptr, so copies of the returned function share one parser; each call of the
    // factory creates a new one.
    auto xml = std::make_shared<base::XmlParser>();
    return [xml, &kind, &skipped](std::string_view chunk, std::vector<dumpingest::Row>& out) {
      // Anything before the marker, such as the dump's opening tag ahead of the first record, is
      // cut off. A chunk without a marker is dropped without being counted as skipped.
      const size_t at = chunk.find(kind.startMarker);
      if (at == std::string_view::npos) return;  // the document's tail
      dumpingest::Row row;
      if (kind.parse(*xml, chunk.substr(at), row)) {
        out.push_back(std::move(row));
      } else {
        // Relaxed order is enough, as this is a plain tally that guards no other data.
        skipped.fetch_add(1, std::memory_order_relaxed);
      }
    };
  };

  // The nested flag is set for labels only; the splitter is given the element name, not the start
  // marker.
  const dumpingest::SplitFn split = kind.nested
                                        ? dumpingest::NestedElementSplit(std::string(kind.element))
                                        : dumpingest::ElementSplit(std::string(kind.element));
  // Zero or a negative count means the default number of workers.
  const int workers = opts.workers > 0 ? opts.workers : dumpingest::DefaultWorkers();
  if (base::Error err =
          dumpingest::Stream(ctx, source, split, opts.maxToken, workers, factory, **writer)) {
    (*writer)->Abort();
    return named(err);
  }
  if (const int64_t n = skipped.load(); n > 0) {
    base::Logf("{}: skipped {} unparseable elements", kind.label, n);
  }
  // Rows may still be pending in the writer, so success is reported only once Close has returned
  // without an error.
  if (base::Error err = (*writer)->Close()) return named(err);
  return base::Error();
}

base::Error ingestArtists(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                          const IngestOptions& opts) {
  return ingestKind(ctx, db, path, 0, opts);
}

base::Error ingestLabels(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                         const IngestOptions& opts) {
  return ingestKind(ctx, db, path, 1, opts);
}

base::Error ingestMasters(const base::Context& ctx, base::sqlite::Conn& db, const std::string& path,
                          const IngestOptions& opts) {
  return ingestKind(ctx, db, path, 2, opts);
}

base::Error ingestReleases(const base::Context& ctx, base::sqlite::Conn& db,
                           const std::string& path, const IngestOptions& opts) {
  return ingestKind(ctx, db, path, 3, opts);
}

}  // namespace orvane::discogsds
