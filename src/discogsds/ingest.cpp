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
  if (*first == '+') ++first;
  if (first == last || *first == '+') return false;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

// The node codes every decoder shares: an element the record does not
// read, the parent of the record's own element, and that element.
constexpr int kNodeIgnored = -1;
constexpr int kNodeNoParent = -2;
constexpr int kNodeRoot = 0;

// Decodes one element into a record, reading the events as a stack of
// node codes: each open element gets the code of what it is within the
// record (open() decides from its parent's code and its name), or kIgnored
// for anything the record does not read (and everything inside that). The
// text of the innermost open element goes into its field, if it has one.
class elementDecoder : public base::XmlHandler {
 public:
  bool run(base::XmlParser& xml, std::string_view element) {
    stack_.clear();
    text_ = nullptr;
    bad_ = false;
    sawRoot_ = false;
    base::Error err = xml.Parse(element, *this);
    return !err && sawRoot_ && !bad_;
  }

 protected:
  static constexpr int kIgnored = kNodeIgnored;
  static constexpr int kNoParent = kNodeNoParent;
  static constexpr int kRoot = kNodeRoot;

  // The code of an element named name inside an element of code parent
  // (kNoParent for the record's own element).
  virtual int open(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) = 0;
  // Where the text of an element of this code goes; nullptr for none.
  virtual std::string* field(int code) = 0;
  // An element of this code ended; its text is complete.
  virtual void closed(int code) = 0;

  // The record's own element must be named name.
  int root(std::string_view name, std::string_view want) {
    if (name == want) return kRoot;
    bad_ = true;
    return kIgnored;
  }
  void readInt(std::string_view text, int64_t& out) {
    if (!parseDumpInt(text, out)) bad_ = true;
  }
  void readIDAttr(std::span<const base::XmlAttr> attrs, int64_t& out) {
    for (const base::XmlAttr& a : attrs) {
      if (a.name == "id") readInt(a.value, out);
    }
  }

  std::string scratch_;  // the text of an integer element

 private:
  void OnStart(std::string_view name, std::span<const base::XmlAttr> attrs) final {
    int code = kIgnored;
    if (stack_.empty()) {
      sawRoot_ = true;
      code = open(kNoParent, name, attrs);
    } else if (stack_.back() != kIgnored) {
      code = open(stack_.back(), name, attrs);
    }
    stack_.push_back(code);
    text_ = code == kIgnored ? nullptr : field(code);
    if (text_ != nullptr) text_->clear();
  }
  void OnEnd(std::string_view) final {
    const int code = stack_.back();
    stack_.pop_back();
    if (code != kIgnored) closed(code);
    text_ = stack_.empty() || stack_.back() == kIgnored ? nullptr : field(stack_.back());
  }
  void OnText(std::string_view text) final {
    if (text_ != nullptr) text_->append(text);
  }

  std::vector<int> stack_;
  std::string* text_ = nullptr;
  bool bad_ = false;
  bool sawRoot_ = false;
};

// <artist><id/><name/><realname/><profile/>...</artist>
class artistDecoder final : public elementDecoder {
 public:
  explicit artistDecoder(xmlArtist& out) : out_(out) {}

 private:
  enum { kID = 1, kName, kRealName, kProfile };
  int open(int parent, std::string_view name, std::span<const base::XmlAttr>) override {
    if (parent == kNoParent) return root(name, "artist");
    if (parent != kRoot) return kIgnored;
    if (name == "id") return kID;
    if (name == "name") return kName;
    if (name == "realname") return kRealName;
    if (name == "profile") return kProfile;
    return kIgnored;
  }
  std::string* field(int code) override {
    switch (code) {
      case kID:
        return &scratch_;
      case kName:
        return &out_.Name;
      case kRealName:
        return &out_.RealName;
      case kProfile:
        return &out_.Profile;
      default:
        return nullptr;
    }
  }
  void closed(int code) override {
    if (code == kID) readInt(scratch_, out_.ID);
  }
  xmlArtist& out_;
};

// <label><id/><name/><profile/><sublabels><label id="..">...</label></sublabels></label>:
// the sub-labels are ignored.
class labelDecoder final : public elementDecoder {
 public:
  explicit labelDecoder(xmlLabel& out) : out_(out) {}

 private:
  enum { kID = 1, kName, kProfile };
  int open(int parent, std::string_view name, std::span<const base::XmlAttr>) override {
    if (parent == kNoParent) return root(name, "label");
    if (parent != kRoot) return kIgnored;
    if (name == "id") return kID;
    if (name == "name") return kName;
    if (name == "profile") return kProfile;
    return kIgnored;
  }
  std::string* field(int code) override {
    switch (code) {
      case kID:
        return &scratch_;
      case kName:
        return &out_.Name;
      case kProfile:
        return &out_.Profile;
      default:
        return nullptr;
    }
  }
  void closed(int code) override {
    if (code == kID) readInt(scratch_, out_.ID);
  }
  xmlLabel& out_;
};

// The children masters and releases share: artists>artist>name,
// genres>genre, styles>style.
enum sharedCode { kArtists = 1, kArtist, kArtistName, kGenres, kGenre, kStyles, kStyle, kShared };

// The code of a shared child, or kNodeIgnored.
int openShared(int parent, std::string_view name, std::vector<xmlNamed>& artists,
               std::vector<std::string>& genres, std::vector<std::string>& styles) {
  switch (parent) {
    case kNodeRoot:
      if (name == "artists") return kArtists;
      if (name == "genres") return kGenres;
      if (name == "styles") return kStyles;
      return kNodeIgnored;
    case kArtists:
      if (name != "artist") return kNodeIgnored;
      artists.emplace_back();
      return kArtist;
    case kArtist:
      return name == "name" ? kArtistName : kNodeIgnored;
    case kGenres:
      if (name != "genre") return kNodeIgnored;
      genres.emplace_back();
      return kGenre;
    case kStyles:
      if (name != "style") return kNodeIgnored;
      styles.emplace_back();
      return kStyle;
    default:
      return kNodeIgnored;
  }
}

std::string* sharedField(int code, std::vector<xmlNamed>& artists, std::vector<std::string>& genres,
                         std::vector<std::string>& styles) {
  switch (code) {
    case kArtistName:
      return &artists.back().Name;
    case kGenre:
      return &genres.back();
    case kStyle:
      return &styles.back();
    default:
      return nullptr;
  }
}

// <master id="N"><main_release/><year/><title/><artists/><genres/><styles/>...</master>
class masterDecoder final : public elementDecoder {
 public:
  explicit masterDecoder(xmlMaster& out) : out_(out) {}

 private:
  enum { kMainRelease = kShared, kYear, kTitle };
  int open(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) override {
    if (parent == kNoParent) {
      readIDAttr(attrs, out_.ID);
      return root(name, "master");
    }
    if (parent == kRoot) {
      if (name == "main_release") return kMainRelease;
      if (name == "year") return kYear;
      if (name == "title") return kTitle;
    }
    return openShared(parent, name, out_.Artists, out_.Genres, out_.Styles);
  }
  std::string* field(int code) override {
    switch (code) {
      case kMainRelease:
      case kYear:
        return &scratch_;
      case kTitle:
        return &out_.Title;
      default:
        return sharedField(code, out_.Artists, out_.Genres, out_.Styles);
    }
  }
  void closed(int code) override {
    if (code == kMainRelease) readInt(scratch_, out_.MainRelease);
    if (code == kYear) readInt(scratch_, out_.Year);
  }
  xmlMaster& out_;
};

// <release id="N"><title/><country/><released/><master_id/><artists/>
// <labels><label name=".." catno=".."/></labels><genres/><styles/>
// <tracklist><track>...</track></tracklist>...</release>
class releaseDecoder final : public elementDecoder {
 public:
  explicit releaseDecoder(xmlRelease& out) : out_(out) {}

 private:
  enum { kTitle = kShared, kCountry, kReleased, kMasterID, kLabels, kLabel, kTracklist, kTrack };
  int open(int parent, std::string_view name, std::span<const base::XmlAttr> attrs) override {
    if (parent == kNoParent) {
      readIDAttr(attrs, out_.ID);
      return root(name, "release");
    }
    if (parent == kRoot) {
      if (name == "title") return kTitle;
      if (name == "country") return kCountry;
      if (name == "released") return kReleased;
      if (name == "master_id") return kMasterID;
      if (name == "labels") return kLabels;
      if (name == "tracklist") return kTracklist;
    } else if (parent == kLabels && name == "label") {
      xmlReleaseLabel& label = out_.Labels.emplace_back();
      for (const base::XmlAttr& a : attrs) {
        if (a.name == "name") label.Name = a.value;
        if (a.name == "catno") label.CatNo = a.value;
      }
      return kLabel;
    } else if (parent == kTracklist && name == "track") {
      ++out_.Tracks;
      return kTrack;
    }
    return openShared(parent, name, out_.Artists, out_.Genres, out_.Styles);
  }
  std::string* field(int code) override {
    switch (code) {
      case kTitle:
        return &out_.Title;
      case kCountry:
        return &out_.Country;
      case kReleased:
        return &out_.Released;
      case kMasterID:
        return &scratch_;
      default:
        return sharedField(code, out_.Artists, out_.Genres, out_.Styles);
    }
  }
  void closed(int code) override {
    if (code == kMasterID) readInt(scratch_, out_.MasterID);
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
  out = {};
  artistDecoder d(out);
  return d.run(xml, element);
}

bool decodeLabel(base::XmlParser& xml, std::string_view element, xmlLabel& out) {
  out = {};
  labelDecoder d(out);
  return d.run(xml, element);
}

bool decodeMaster(base::XmlParser& xml, std::string_view element, xmlMaster& out) {
  out = {};
  masterDecoder d(out);
  return d.run(xml, element);
}

bool decodeRelease(base::XmlParser& xml, std::string_view element, xmlRelease& out) {
  out = {};
  releaseDecoder d(out);
  return d.run(xml, element);
}

bool parseArtist(base::XmlParser& xml, std::string_view element, dumpingest::Row& row) {
  xmlArtist a;
  if (!decodeArtist(xml, element, a) || a.ID == 0 || emptyAfterTrim(a.Name)) return false;
  std::string norm = textnorm::Norm(a.Name);
  row.clear();
  row.reserve(5);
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
  xmlReleaseLabel first;
  if (!r.Labels.empty()) first = std::move(r.Labels.front());
  row.clear();
  row.reserve(13);
  row.emplace_back(r.ID);
  row.emplace_back(r.MasterID);
  row.emplace_back(std::move(r.Title));
  row.emplace_back(std::move(norm));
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
    if (text.empty()) continue;
    if (!out.empty()) out += ';';
    out += text;
  }
  return out;
}

int64_t yearOf(std::string_view released) {
  std::string_view t = base::TrimSpace(released);
  if (t.size() < 4) return 0;
  int64_t year = 0;
  for (char c : t.substr(0, 4)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year >= 1000 && year <= 3000 ? year : 0;
}

std::string truncate(std::string_view text, size_t limit) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  std::string_view cut;
  size_t space = t.substr(0, limit).rfind(' ');
  if (space != std::string_view::npos && space > limit / 2) {
    cut = t.substr(0, space);
  } else {
    // Never inside a character: one cut apart is left out whole.
    cut = base::TruncateUtf8(t, limit);
  }
  return std::string(base::TrimSpace(cut)) + "\u2026";
}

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
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  struct closeAtEnd {
    int fd;
    ~closeAtEnd() { ::close(fd); }
  } closer{fd};

  auto writer =
      dumpingest::BatchWriter::New(ctx, db, std::string(kind.insertSQL), std::string(kind.label));
  if (!writer) return named(writer.error());

  // The file, read a buffer at a time, decompressed into the pipeline.
  const dumpingest::Source source = [&](const dumpingest::ByteSink& sink) {
    base::GunzipReader gz([&](std::string_view bytes) { return sink(bytes); });
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::errorf("read: {}", std::strerror(errno));
      if (n == 0) break;
      if (base::Error err = gz.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return err;
      }
    }
    return gz.Close();
  };

  // Each worker keeps its own parser; only the count of skipped elements
  // is shared.
  std::atomic<int64_t> skipped{0};
  const dumpingest::ParseFactory factory = [&]() -> dumpingest::ParseFn {
    auto xml = std::make_shared<base::XmlParser>();
    return [xml, &kind, &skipped](std::string_view chunk, std::vector<dumpingest::Row>& out) {
      const size_t at = chunk.find(kind.startMarker);
      if (at == std::string_view::npos) return;  // the document's tail
      dumpingest::Row row;
      if (kind.parse(*xml, chunk.substr(at), row)) {
        out.push_back(std::move(row));
      } else {
        skipped.fetch_add(1, std::memory_order_relaxed);
      }
    };
  };

  const dumpingest::SplitFn split = kind.nested
                                        ? dumpingest::NestedElementSplit(std::string(kind.element))
                                        : dumpingest::ElementSplit(std::string(kind.element));
  const int workers = opts.workers > 0 ? opts.workers : dumpingest::DefaultWorkers();
  if (base::Error err =
          dumpingest::Stream(ctx, source, split, opts.maxToken, workers, factory, **writer)) {
    (*writer)->Abort();
    return named(err);
  }
  if (const int64_t n = skipped.load(); n > 0) {
    base::Logf("{}: skipped {} unparseable elements", kind.label, n);
  }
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
