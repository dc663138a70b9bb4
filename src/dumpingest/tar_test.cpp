/*
 * Tests the tar member reader by feeding it whole archives in pieces of chosen sizes and comparing
 * what reached the sink, what Write and Finish returned, and the reported size. Archives come
 * either from the system's tar, run as a child process in a scratch directory, or from small
 * builders that lay out header blocks, padding and pax records byte by byte. Most tests go through
 * feed, which drives one reader from first Write to Finish and gathers the outcome in a Fed. In
 * the builders a header must be sealed after its last field change, since the reader checks the
 * checksum before it parses the size.
 */
#include "dumpingest/tar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "dumpingest/testing/index_testing.h"
#include "proc/process.h"

namespace orvane::dumpingest {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The system's tar found on PATH, or "".
std::string systemTar() {
  // getenv gives null when PATH is unset. That case becomes an empty list, so the loop is skipped
  // and the result is "".
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // Without a further colon the whole rest is removed, which ends the loop; otherwise the colon
    // goes too. "/bin:/usr/bin" leaves "/usr/bin", then "".
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/tar";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Reads in binary mode so that no byte of an archive is translated. A file that cannot be opened
// gives an empty string, which callers catch with their check for an empty archive or by comparing
// content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct File {
  std::string name;  // relative path in the archive
  std::string content;
};

// The bytes of an archive packed by the system's tar in the given format
// from files, in their order. Entries are named as files name them (so
// "./x" is stored with its "./").
std::string packWithTar(const std::string& format, const std::vector<File>& files) {
  const std::string tar = systemTar();
  if (tar.empty()) {
    // The function returns a string, so the ASSERT macros, which return void, cannot be used here.
    // The failure is recorded and the empty result tells the caller to stop.
    ADD_FAILURE() << "no tar on PATH";
    return "";
  }
  ScratchDir dir;
  const std::string root = dir.file("root");
  proc::SpawnSpec spec;
  spec.path = tar;
  // "-C" comes before the file names because tar applies it to the names after it: they are looked
  // up under root but stored as written.
  spec.args = {"-C", root, "--format=" + format, "-cf", dir.file("out.tar")};
  for (const File& f : files) {
    const fs::path p = fs::path(root) / f.name;
    // For a name without a directory the parent is root itself, so this call is also what creates
    // root before tar is pointed at it.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and closed before tar runs.
    std::ofstream(p, std::ios::binary) << f.content;
    spec.args.push_back(f.name);
  }
  // Failure has two levels: no result at all, which ends the function, and a result whose exit
  // holds an error, which is recorded together with tar's error output.
  auto ran = proc::Run(base::Context::Background(), spec);
  if (!ran) {
    ADD_FAILURE() << ran.error().message();
    return "";
  }
  if (ran->exit) ADD_FAILURE() << "tar: " << ran->exit.message() << ": " << ran->err;
  return readFile(dir.file("out.tar"));
}

// What feeding an archive to a reader gave.
struct Fed {
  base::Error write;   // the first error of Write
  base::Error finish;  // Finish's, when every Write succeeded
  std::string content;
  size_t largestPiece = 0;
  size_t bytesAtDone = 0;  // archive bytes written when done() first held; 0: never
  int64_t size = -1;
};

// Feeds archive to a reader of member in pieces of piece bytes.
Fed feed(std::string_view archive, const std::string& member, size_t piece) {
  // The sink below writes into fed by reference, so fed is declared before the reader and outlives
  // it.
  Fed fed;
  TarMemberReader reader(member, [&](std::string_view bytes) {
    fed.content.append(bytes);
    fed.largestPiece = std::max(fed.largestPiece, bytes.size());
    return base::Error();
  });
  size_t at = 0;
  while (at < archive.size()) {
    const size_t n = std::min(piece, archive.size() - at);
    fed.write = reader.Write(archive.substr(at, n));
    at += n;
    // After a failed Write, finish stays without error and size stays -1, so tests must look at
    // write first.
    if (fed.write) return fed;
    // Feeding goes on after done() so that the dropping of later bytes is exercised too. The value
    // is a piece boundary, not the exact end of the member: up to piece - 1 bytes more than were
    // needed.
    if (reader.done() && fed.bytesAtDone == 0) fed.bytesAtDone = at;
  }
  fed.finish = reader.Finish();
  fed.size = reader.memberSize();
  return fed;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Each run of 26 bytes holds every letter once, as 7 and 26 share no factor, and i / 26 shifts
  // the next run by one letter. The text therefore repeats only after 676 bytes, and a byte
  // differs from the one 512 later, so a lost or doubled block shows up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// --- Hand-made archives -------------------------------------------------

constexpr size_t kBlock = 512;

void putField(std::string& h, size_t at, std::string_view bytes) {
  // Overwrites in place and adds no terminator; the NUL after a short field is the block's own
  // zero fill. The bytes must fit between at and the end of h, as nothing checks it.
  std::copy(bytes.begin(), bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string octal(int64_t v, size_t width) {
  std::string digits;
  // Runs at least once so that 0 gives the digit "0". v must not be negative, and its digits must
  // fit in width - 1, or the subtraction below wraps around. octal(3000, 12) gives "00000005670".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v > 0);
  return std::string(width - 1 - digits.size(), '0') + digits;  // and a NUL after
}

// Stores the checksum of h's bytes (its field summed as spaces).
void seal(std::string& h) {
  // Blanking the field first makes the plain sum below the right one, and lets a header be sealed
  // again after a change.
  putField(h, 148, "        ");
  int64_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six digits land on bytes 148 to 153, and the two bytes after them stay spaces. Six are enough:
  // the largest possible sum, 504 * 255 + 8 * 32 = 128776, is below 8^6.
  putField(h, 148, octal(sum, 7));
  h[155] = ' ';
}

// A POSIX ustar header block.
std::string header(std::string_view name, int64_t size, char type = '0',
                   std::string_view prefix = "") {
  std::string h(kBlock, '\0');
  // A name of 100 bytes or more fills the field and leaves no NUL after it, which the format
  // allows.
  putField(h, 0, name.substr(0, 100));
  putField(h, 100, "0000644");
  putField(h, 108, "0000000");
  putField(h, 116, "0000000");
  putField(h, 124, octal(size, 12));
  putField(h, 136, "00000000000");
  h[156] = type;
  // The literal is split because "\000" would be read as a single octal escape. The length is
  // given because a view made from the pointer alone would end at the first NUL and lose the
  // version "00".
  putField(h, 257,
           std::string_view("ustar\0"
                            "00",
                            8));
  putField(h, 345, prefix);
  seal(h);
  return h;
}

std::string padded(std::string content) {
  // Rounds up to whole blocks: 3 bytes become 512, 512 stay 512, and 0 stays 0, so an empty entry
  // is a header alone.
  content.resize((content.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return content;
}

std::string entry(std::string_view name, std::string_view content, char type = '0') {
  return header(name, static_cast<int64_t>(content.size()), type) + padded(std::string(content));
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // space, "=", "\n"
  // Starts from a one-digit length and climbs until the number's own digits are accounted for. For
  // "path" and "mbdump/artist" body is 20: 21 fails, since 2 + 20 is 22, and 22 holds.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

const std::string kEnd(2 * kBlock, '\0');

// --- Archives of the system's tar -------------------------------------

TEST(TarMemberReader, ReadsTheMemberOfEachFormatInAnyPieces) {
  // 3000 is five blocks and 440 bytes, so 72 bytes of padding must be kept out of the content.
  const std::string content = pattern(3000);  // not a whole number of blocks
  const std::vector<File> files = {
      {"TIMESTAMP", "2024-05-01\n"},
      {"mbdump/artist", content},
      {"README", pattern(700)},
  };
  for (std::string format : {"ustar", "pax", "gnu", "v7"}) {
    const std::string archive = packWithTar(format, files);
    ASSERT_FALSE(archive.empty());
    // These sizes split headers at every byte, cut across blocks, match blocks exactly, drift by
    // one byte per block, and put all in a single Write.
    for (size_t piece : {size_t{1}, size_t{100}, kBlock, kBlock + 1, archive.size()}) {
      SCOPED_TRACE(format + ", pieces of " + std::to_string(piece));
      Fed fed = feed(archive, "mbdump/artist", piece);
      ASSERT_FALSE(fed.write) << fed.write.message();
      EXPECT_FALSE(fed.finish) << fed.finish.message();
      EXPECT_EQ(fed.content, content);
      EXPECT_EQ(fed.size, static_cast<int64_t>(content.size()));
      // Handed over as it arrives, never gathered: no piece is larger than
      // the bytes written at once, and the member is done before the
      // archive's end.
      EXPECT_LE(fed.largestPiece, piece);
      EXPECT_GT(fed.bytesAtDone, 0u);
      // Holds only for small pieces: done() is seen at the next piece boundary, and README's
      // header and content must still lie beyond it. With the archive in one piece, that boundary
      // is the archive's end.
      if (piece < kBlock * 2) EXPECT_LT(fed.bytesAtDone, archive.size() - kEnd.size());
    }
  }
}

TEST(TarMemberReader, LongNamesOfEachFormat) {
  // member has exactly 100 bytes, the most a header's name field holds;
  // decoy's first 100 bytes are member, so a reader that looks at the
  // name field alone takes decoy.
  const std::string member = "mbdump/" + std::string(93, 'n');
  const std::string decoy = member + "x";
  const std::string deep = "mbdump/" + std::string(110, 'd') + "/artist";
  // decoy is packed ahead of member, so a match on a truncated name would deliver "decoy" first.
  const std::vector<File> files = {{decoy, "decoy"}, {member, "real"}, {deep, "deep"}};
  // v7 is left out because its headers have no way to store a name longer than 100 bytes.
  for (std::string format : {"ustar", "pax", "gnu"}) {
    SCOPED_TRACE(format);
    const std::string archive = packWithTar(format, files);
    ASSERT_FALSE(archive.empty());
    for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
             {member, "real"}, {decoy, "decoy"}, {deep, "deep"}}) {
      SCOPED_TRACE(name.size());
      Fed fed = feed(archive, name, 4096);
      ASSERT_FALSE(fed.write) << fed.write.message();
      EXPECT_FALSE(fed.finish) << fed.finish.message();
      EXPECT_EQ(fed.content, want);
    }
  }
}

TEST(TarMemberReader, MemberStoredWithDotSlash) {
  const std::string archive = packWithTar("gnu", {{"./mbdump/artist", "dotted"}});
  Fed fed = feed(archive, "mbdump/artist", 1000);
  EXPECT_FALSE(fed.finish) << fed.finish.message();
  EXPECT_EQ(fed.content, "dotted");
}

// --- Hand-made archives -------------------------------------------------

TEST(TarMemberReader, WhichEntriesAreTheMember) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want;  // the content read; "-" for no member
  };
  const std::string m = "mbdump/artist";
  // "-" stands for no member because "" is a real result, that of an empty member. In ".// twice"
  // only the first two bytes are stripped, leaving "/mbdump/artist", which does not match. The
  // lone zero block is forgotten once a real header follows, while two in a row end the archive
  // for good.
  const std::vector<Case> cases = {
      {"exact name", entry(m, "a") + kEnd, "a"},
      {"with ./", entry("./" + m, "b") + kEnd, "b"},
      {"the first of two", entry(m, "first") + entry(m, "second") + kEnd, "first"},
      {"old regular type", entry(m, "nul", '\0') + kEnd, "nul"},
      {"contiguous type", entry(m, "seven", '7') + kEnd, "seven"},
      {"ustar prefix", header("artist", 2, '0', "mbdump") + padded("pf") + kEnd, "pf"},
      {"a directory of the name", header(m, 0, '5') + entry("other", "x") + kEnd, "-"},
      {"a longer path", entry("x/" + m, "c") + kEnd, "-"},
      {"a suffix only", entry("artist", "d") + kEnd, "-"},
      {".// twice", entry(".//" + m, "e") + kEnd, "-"},
      {"empty member", entry(m, "") + entry("after", "x") + kEnd, ""},
      {"a lone zero block is passed", entry("a", "x") + std::string(kBlock, '\0') + entry(m, "f"),
       "f"},
      {"nothing after two zero blocks", entry("a", "x") + kEnd + entry(m, "g"), "-"},
      {"end at a header boundary", entry("a", "x"), "-"},
      {"empty archive", "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 300 does not divide 512, so headers have to be put together from several Writes.
    Fed fed = feed(c.archive, m, 300);
    ASSERT_FALSE(fed.write) << fed.write.message();
    if (c.want == "-") {
      EXPECT_TRUE(base::Is(fed.finish, kErrTarNoMember)) << fed.finish.message();
      EXPECT_EQ(fed.size, -1);
      EXPECT_EQ(fed.content, "");
    } else {
      EXPECT_FALSE(fed.finish) << fed.finish.message();
      EXPECT_EQ(fed.content, c.want);
      EXPECT_EQ(fed.size, static_cast<int64_t>(c.want.size()));
    }
  }
}

TEST(TarMemberReader, ExtendedHeaders) {
  const std::string m = "mbdump/artist";
  auto pax = [](char type, std::string records) {
    // The size is taken before records is moved from in the same expression as the header call.
    const auto size = static_cast<int64_t>(records.size());
    return header("PaxHeaders/x", size, type) + padded(std::move(records));
  };
  auto gnuLong = [](std::string name) {
    // The terminating NUL is part of the stored content and counted in its size; the reader cuts
    // the name there.
    name.push_back('\0');
    const auto size = static_cast<int64_t>(name.size());
    return header("././@LongLink", size, 'L') + padded(std::move(name));
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string want;  // "-" for no member
  };
  // A name or size from an extended header serves one entry and is then cleared, which is why
  // "second" matches by its own header. The empty pax header has no content phase, so it is parsed
  // straight from its header block. Type 'g' content is skipped unparsed, and type 'K' is passed
  // over as an entry that is not a regular file.
  const std::vector<Case> cases = {
      {"pax path names the next entry",
       pax('x', paxRecord("mtime", "1.5") + paxRecord("path", m)) + entry("short", "p") + kEnd,
       "p"},
      {"pax path for one entry only",
       pax('x', paxRecord("path", "other")) + entry(m, "first") + entry(m, "second") + kEnd,
       "second"},
      {"pax size overrides the header's",
       pax('x', paxRecord("size", "5")) + header(m, 0) + padded("sized") + kEnd, "sized"},
      {"an empty pax path keeps the header's name",
       pax('x', paxRecord("path", "other") + paxRecord("path", "")) + entry(m, "q") + kEnd, "q"},
      {"an empty pax header", pax('x', "") + entry(m, "r") + kEnd, "r"},
      {"a global header is skipped",
       pax('g', paxRecord("path", m)) + entry("other", "x") + entry(m, "s") + kEnd, "s"},
      {"a global header renames nothing",
       pax('g', paxRecord("path", m)) + entry("other", "x") + kEnd, "-"},
      {"GNU long name", gnuLong(m) + entry("trunc", "l") + kEnd, "l"},
      {"GNU long link name is skipped",
       header("././@LongLink", 6, 'K') + padded("target") + entry(m, "k") + kEnd, "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = feed(c.archive, m, 77);
    ASSERT_FALSE(fed.write) << fed.write.message();
    if (c.want == "-") {
      EXPECT_TRUE(base::Is(fed.finish, kErrTarNoMember)) << fed.finish.message();
    } else {
      EXPECT_FALSE(fed.finish) << fed.finish.message();
      EXPECT_EQ(fed.content, c.want);
    }
  }
}

TEST(TarMemberReader, Base256Size) {
  const std::string content = pattern(1500);
  std::string h = header("mbdump/artist", 0);
  std::string size(12, '\0');
  // The high bit marks base-256 and adds nothing to the value. 1500 is 0x5DC, so the last two
  // bytes are 5 and 220: 5 * 256 + 220.
  size[0] = static_cast<char>(0x80);
  size[10] = static_cast<char>(content.size() >> 8);
  size[11] = static_cast<char>(content.size() & 0xff);
  putField(h, 124, size);
  seal(h);
  Fed fed = feed(h + padded(content) + kEnd, "mbdump/artist", 600);
  ASSERT_FALSE(fed.write) << fed.write.message();
  EXPECT_FALSE(fed.finish) << fed.finish.message();
  EXPECT_EQ(fed.content, content);
}

TEST(TarMemberReader, SignedChecksumOfOldWriters) {
  const std::string name = "caf\xc3\xa9";
  std::string h = header(name, 2);
  putField(h, 148, "        ");
  int64_t sum = 0;
  // The bytes 0xC3 and 0xA9 count as -61 and -87 instead of 195 and 169, so this sum is 512 below
  // the unsigned one and only the signed comparison can accept it.
  for (char c : h) sum += static_cast<signed char>(c);
  putField(h, 148, octal(sum, 7));
  Fed fed = feed(h + padded("ok") + kEnd, name, 512);
  ASSERT_FALSE(fed.write) << fed.write.message();
  EXPECT_EQ(fed.content, "ok");
}

TEST(TarMemberReader, CorruptHeaders) {
  const std::string m = "mbdump/artist";
  const std::string first = entry("README", "hello");  // 1024 bytes
  // Sealing again keeps the checksum right, so the reader gets as far as the altered field and
  // fails on that.
  auto resealed = [](std::string h, size_t at, std::string_view bytes) {
    putField(h, at, bytes);
    seal(h);
    return h;
  };
  auto pax = [](std::string records) {
    const auto size = static_cast<int64_t>(records.size());
    return header("PaxHeaders/x", size, 'x') + padded(std::move(records));
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  std::string flipped = header(m, 3);
  flipped[5] ^= 0x01;  // the checksum no longer adds up
  std::string negative(12, '\xff');
  std::string badSum = header(m, 3);
  putField(badSum, 148, std::string_view("zzzzzz\0 ", 8));
  // The position in each message is where the failing entry's header began, also when the fault
  // lies in its content: first takes 1024 bytes, so what follows it is at 1024. "8 pathx\n" has a
  // correct length and fails only for its missing "=". The oversized pax header, 2 MiB against a
  // limit of 1 MiB, is refused at its header, before any content is collected.
  const std::vector<Case> cases = {
      {"checksum mismatch", first + flipped + padded("abc") + kEnd,
       "tar: corrupt header at byte 1024"},
      {"checksum not a number", badSum + padded("abc") + kEnd, "tar: corrupt header at byte 0"},
      {"size not octal", first + resealed(header(m, 3), 124, "0000000009x") + padded("abc") + kEnd,
       "tar: corrupt header at byte 1024"},
      {"negative base-256 size", resealed(header(m, 3), 124, negative) + padded("abc") + kEnd,
       "tar: corrupt header at byte 0"},
      {"pax record length past its end", first + pax("99 path=x\n") + entry(m, "a") + kEnd,
       "tar: bad pax header at byte 1024"},
      {"pax record without =", pax("8 pathx\n") + entry(m, "a") + kEnd,
       "tar: bad pax header at byte 0"},
      {"pax record length not a number", pax("1x path=a\n") + entry(m, "a") + kEnd,
       "tar: bad pax header at byte 0"},
      {"pax size not a number", pax(paxRecord("size", "12a")) + entry(m, "a") + kEnd,
       "tar: bad pax header at byte 0"},
      {"pax header too big",
       header("PaxHeaders/x", int64_t{2} << 20, 'x') + std::string(kBlock, 'x'),
       "tar: bad pax header at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte by byte and, as none of these archives exceeds 4096 bytes, in a single Write: the
    // message must not depend on how the bytes arrive.
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      Fed fed = feed(c.archive, m, piece);
      ASSERT_TRUE(fed.write);
      EXPECT_EQ(fed.write.message(), c.want);
      EXPECT_EQ(fed.content, "");
    }
  }
}

TEST(TarMemberReader, CutArchives) {
  const std::string m = "mbdump/artist";
  const std::string content = pattern(2000);
  const std::string whole = entry("README", "hello") + entry(m, content) + kEnd;
  struct Case {
    std::string name;
    size_t keep;  // bytes of whole kept
    std::string want;
  };
  // README takes bytes 0 to 1023, the member's header 1024 to 1535 and its content 1536 to 3535.
  // Byte 600 is in README's padding, as its content ends at 517.
  const std::vector<Case> cases = {
      {"inside the member", 1024 + 512 + 1500,
       "tar: archive cut inside mbdump/artist (1500 of 2000 bytes)"},
      {"right after the member's header", 1024 + 512,
       "tar: archive cut inside mbdump/artist (0 of 2000 bytes)"},
      {"inside a header", 1024 + 100, "tar: archive cut at byte 1124"},
      {"inside an earlier entry", 600, "tar: archive cut at byte 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = feed(std::string_view(whole).substr(0, c.keep), m, 256);
    ASSERT_FALSE(fed.write) << fed.write.message();
    ASSERT_TRUE(fed.finish);
    EXPECT_EQ(fed.finish.message(), c.want);
    EXPECT_FALSE(base::Is(fed.finish, kErrTarNoMember));
  }
  // Cut inside the padding after the member: the member is whole.
  Fed fed = feed(std::string_view(whole).substr(0, 1024 + 512 + 2000 + 10), m, 256);
  // The reader is done at the last content byte and does not wait for the 48 bytes of padding, of
  // which 10 are present here.
  EXPECT_FALSE(fed.finish) << fed.finish.message();
  EXPECT_EQ(fed.content, content);
}

TEST(TarMemberReader, SinkErrorStopsTheReading) {
  const base::Error stop = base::Error::New("sink full");
  const std::string archive = entry("mbdump/artist", pattern(5000)) + kEnd;
  int calls = 0;
  TarMemberReader reader("mbdump/artist", [&](std::string_view) {
    ++calls;
    return stop;
  });
  // 1000 bytes are the header and the first 488 bytes of content, which makes exactly one call of
  // the sink.
  base::Error err = reader.Write(std::string_view(archive).substr(0, 1000));
  EXPECT_EQ(err, stop);
  // The failure is kept: later calls return the same error without reaching the sink, so calls
  // stays at 1.
  EXPECT_EQ(reader.Write(std::string_view(archive).substr(1000)), stop);
  EXPECT_EQ(reader.Finish(), stop);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reader.done());
}

TEST(TarMemberReader, BytesAfterTheMemberAreDropped) {
  // Whatever follows the member, even bytes that are no tar at all, is
  // never looked at.
  const std::string archive = entry("mbdump/artist", "done") + std::string(3000, '\x7f');
  Fed fed = feed(archive, "mbdump/artist", 512);
  ASSERT_FALSE(fed.write) << fed.write.message();
  EXPECT_FALSE(fed.finish) << fed.finish.message();
  EXPECT_EQ(fed.content, "done");
}

}  // namespace
}  // namespace orvane::dumpingest
