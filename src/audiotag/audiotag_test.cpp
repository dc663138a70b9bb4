// Read over real files: clips of each container made by ffmpeg at test
// time, DSF files built here, and broken files, all read through a small
// provider over plain files that counts opened and closed streams.
#include "audiotag/audiotag.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/privateframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>

#include "audiotag/internal/tag_reader.h"
#include "base/context.h"
#include "base/text.h"

namespace orvane::audiotag {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// Binary mode and a range of stream iterators keep every byte, NUL and line-end bytes included. A
// path that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An earlier file of the same name is replaced whole (trunc). The bytes reach the disk when out
// goes out of scope, so the file is complete once this returns.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Open raises opened and an explicit Close raises closed, so equal numbers at the end of a test
// mean that each stream handed out was closed by its user.
struct StreamCounts {
  int opened = 0;
  int closed = 0;
};

// A plain file as a stream. With failAfter set, reads fail once that many
// bytes were handed out.
class FileStream final : public core::ReadSeekCloser {
 public:
  // The counts are held by reference, so the PlainFiles that made the stream must outlive it. A
  // negative failAfter means that reads have no limit.
  FileStream(std::FILE* f, StreamCounts& counts, int64_t failAfter)
      : f_(f), counts_(counts), failAfter_(failAfter) {}
  // Frees the handle without touching the counts: a stream that is merely destroyed leaves closed
  // behind opened, which the tests then report.
  ~FileStream() override {
    if (f_ != nullptr) std::fclose(f_);
  }

  // A second Close gives an error and is not counted, so closing one stream twice cannot make up
  // for another left open.
  base::Error Close() override {
    if (f_ == nullptr) return base::Error::New("already closed");
    std::fclose(f_);
    f_ = nullptr;
    ++counts_.closed;
    return {};
  }
  // The limit is on the bytes handed out in total, not on the position, so seeking back does not
  // renew it. With failAfter_ = 10, a first read of 4096 bytes is cut to 10 and succeeds if the
  // file has them; the next read fails.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (failAfter_ >= 0) {
      if (handedOut_ >= failAfter_) return base::Error::New("read: I/O error");
      n = std::min<std::size_t>(n, static_cast<std::size_t>(failAfter_ - handedOut_));
    }
    // A short count is normal at the end of the file, where got falls to 0. Only ferror turns it
    // into an error.
    const std::size_t got = std::fread(buf, 1, n, f_);
    if (std::ferror(f_)) return base::Error::New("read failed");
    handedOut_ += static_cast<int64_t>(got);
    return got;
  }
  // Gives the new absolute position for each origin, so seeking by 0 from the end yields the file
  // size. An origin other than kStart and kCurrent is taken as the end.
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    const int whence = origin == core::SeekOrigin::kStart     ? SEEK_SET
                       : origin == core::SeekOrigin::kCurrent ? SEEK_CUR
                                                              : SEEK_END;
    if (std::fseek(f_, offset, whence) != 0) return base::Error::New("seek failed");
    return static_cast<int64_t>(std::ftell(f_));
  }

 private:
  std::FILE* f_;
  StreamCounts& counts_;
  int64_t failAfter_;
  int64_t handedOut_ = 0;
};

// Plain files by "file://" URI; only Open does anything.
class PlainFiles final : public core::StorageProvider {
 public:
  StreamCounts counts;
  // Copied into each stream as it is opened: a change here acts on later opens only, and a test
  // that sets it must put it back to -1 before it expects a full read.
  int64_t failReadsAfter = -1;

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return base::Error::New("not listed");
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    if (!uri.starts_with("file://")) return base::Error::New("not a file URI");
    std::FILE* f = std::fopen(std::string(uri.substr(7)).c_str(), "rb");
    if (f == nullptr) return base::Error::New("open: no such file");
    // Counted only once fopen has succeeded, so a missing file leaves opened and closed level.
    ++counts.opened;
    return std::unique_ptr<core::ReadSeekCloser>(
        std::make_unique<FileStream>(f, counts, failReadsAfter));
  }
  std::string Scheme() const override { return "file"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return base::Error::New("not stated");
  }
};

// The path goes in unescaped, and Open takes it out the same way, so the two must change together.
// An absolute path gives three slashes in a row.
std::string uriOf(const fs::path& p) { return "file://" + p.string(); }

// Asks the shell whether ffmpeg is on the PATH. Tests that need real clips skip themselves when it
// is not, while those on files built here still run.
bool haveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Makes a 0.3 s sine clip with the given output options.
void ffmpegClip(const fs::path& out, const std::string& options) {
  // The container follows from the extension of out unless the options name one. The options are
  // pasted into a shell command, so values with blanks or "&" need their own quotes.
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "sine=frequency=440:duration=0.3 " +
      options + " '" + out.string() + "'";
  // ASSERT_EQ returns from the enclosing function, so this helper must be void. It ends only the
  // helper: the test is marked failed, but its caller goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The two blanks in the title are meant, to show that names are cleaned. The "3/12" and "1/2"
// forms show that a number is taken from before the slash, and narrator is a key with no standard
// ID3v2 frame, so it lands in a TXXX frame.
const std::string kMetadata =
    "-metadata title='Chapter  One' -metadata album='The Long Book' "
    "-metadata artist='Jane Roe' -metadata album_artist='Jane Roe & John Doe' "
    "-metadata composer='Sam Poe' -metadata genre=Audiobook -metadata date=2019 "
    "-metadata track=3/12 -metadata disc=1/2 -metadata narrator='Ann Reader'";

// The ID3v2 tag at the start of an MP3 cut off, leaving only what follows.
std::string withoutLeadingID3v2(const std::string& mp3) {
  // Input without a whole ten-byte "ID3" header comes back unchanged.
  if (mp3.size() < 10 || mp3.compare(0, 3, "ID3") != 0) return mp3;
  std::size_t size = 0;
  // The tag size is four bytes of seven bits each. Bytes 00 00 02 01 give (2 << 7) | 1 = 257, and
  // with the ten header bytes, which the size leaves out, 267 bytes are cut off.
  for (int i = 6; i < 10; ++i) size = (size << 7) | static_cast<unsigned char>(mp3[i]);
  return mp3.substr(10 + size);
}

// Lowest byte first, whatever the byte order of the machine: 28 becomes 1C followed by seven zero
// bytes.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// In little-endian order the low four bytes come first, so the first half of the 64-bit form is
// the 32-bit form.
std::string le32(uint32_t v) { return le64(v).substr(0, 4); }

// A DSF file: "DSD " chunk, "fmt " chunk, one block of silence per channel
// and, unless metadataOffset says otherwise, the ID3v2 chunk at the end.
std::string dsfFile(const std::string& id3, std::optional<uint64_t> metadataOffset = {}) {
  const uint32_t blockSize = 4096;
  const std::string data(2 * blockSize, '\x69');
  // Each chunk size counts its own 12 bytes of id and size. Here that is 12 + 40 bytes of fields =
  // 52, and the data chunk below has 12 + 2 * 4096 = 8204. A field added here must also change the
  // 52.
  std::string fmt = "fmt " + le64(52) + le32(1) + le32(0) + le32(2) + le32(2) + le32(2822400) +
                    le32(1) + le64(blockSize * 8) + le32(blockSize) + le32(0);
  std::string dataChunk = "data" + le64(12 + data.size()) + data;
  // With the 28-byte "DSD " chunk first, the audio ends at 28 + 52 + 8204 = 8284, which is where
  // the ID3v2 bytes begin.
  const uint64_t audioEnd = 28 + fmt.size() + dataChunk.size();
  const uint64_t total = audioEnd + id3.size();
  // The total size stays true to the bytes written even when metadataOffset is given, so a test
  // can point the metadata elsewhere without harming the rest of the header.
  return "DSD " + le64(28) + le64(total) + le64(metadataOffset.value_or(audioEnd)) + fmt +
         dataChunk + id3;
}

std::string renderID3v2(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ByteVector b = tag.render(TagLib::ID3v2::v4);
  // Built from pointer and size, since a rendered tag holds NUL bytes at which a plain C string
  // would end.
  return {b.data(), b.size()};
}

// A text frame for TagLib to own once added to a tag.
TagLib::ID3v2::TextIdentificationFrame* textFrame(const char* id,
                                                  const std::vector<std::string>& values) {
  TagLib::StringList list;
  for (const auto& v : values) list.append(TagLib::String(v, TagLib::String::UTF8));
  auto* f = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  // Setting a list puts all values into one frame, rather than one frame for each value.
  f->setText(list);
  return f;
}

// googletest makes a new fixture object for each test, so every test has its own directory and its
// stream counts start from zero.
class AudiotagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/audiotag_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path put(const std::string& name, const std::string& bytes) {
    writeFile(dir_ / name, bytes);
    return dir_ / name;
  }

  // The extension is passed apart from the path, so a test can give one that does not match the
  // file name.
  std::optional<Tags> read(const fs::path& p, std::string_view ext) {
    return Read(base::Context::Background(), files_, uriOf(p), ext);
  }

  fs::path dir_;
  PlainFiles files_;
};

// One clip per container; every one carries the same tags.
struct ClipCase {
  // Used twice: its extension chooses the container that ffmpeg writes, and it is also the
  // extension handed to the reader.
  std::string name;
  std::string options;
  std::string format;
  std::string fileType;
  std::vector<std::pair<std::string, std::string>> raw;  // a few expected entries
};

TEST_F(AudiotagTest, ReadsEachContainerMadeByFfmpeg) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed; container clips cannot be made";
  // Format names the kind of tag and fileType the kind of audio file, so one does not follow from
  // the other: Opus and Vorbis clips both give "ogg", and an ".m4a" file gives "m4a" or "alac" by
  // its codec. The narrator is "NARRATOR" in Vorbis comments, but a described TXXX value in ID3v2.
  const std::vector<ClipCase> cases = {
      {"v23.mp3",
       "-c:a libmp3lame -id3v2_version 3",
       "id3v2.3",
       "mp3",
       {{"TIT2", "Chapter One"},
        {"TPE2", "Jane Roe & John Doe"},
        {"TPOS", "1/2"},
        {"TXXX", "description=narrator | Ann Reader"}}},
      {"v24.mp3",
       "-c:a libmp3lame -id3v2_version 4",
       "id3v2.4",
       "mp3",
       {{"TIT2", "Chapter One"},
        {"TRCK", "3/12"},
        {"TDRC", "2019"},
        {"TXXX", "description=narrator | Ann Reader"}}},
      {"a.flac",
       "",
       "vorbis",
       "flac",
       {{"TITLE", "Chapter One"}, {"NARRATOR", "Ann Reader"}, {"TRACKNUMBER", "3/12"}}},
      {"aac.m4a",
       "-c:a aac",
       "mp4",
       "m4a",
       {{"\u00a9nam", "Chapter One"},
        {"aART", "Jane Roe & John Doe"},
        {"trkn", "3/12"},
        {"disk", "1/2"}}},
      {"book.m4b", "-c:a aac -brand 'M4B '", "mp4", "m4b", {{"\u00a9alb", "The Long Book"}}},
      {"alac.m4a", "-c:a alac", "mp4", "alac", {{"\u00a9wrt", "Sam Poe"}}},
      {"a.ogg",
       "-c:a libvorbis",
       "vorbis",
       "ogg",
       {{"ARTIST", "Jane Roe"}, {"NARRATOR", "Ann Reader"}}},
      {"a.opus", "-c:a libopus", "vorbis", "ogg", {{"ALBUM", "The Long Book"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    ffmpegClip(p, kMetadata + " " + c.options);
    auto tags = read(p, p.extension().string());
    // Asserted, not expected: the lines below dereference the optional, which must hold a value.
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->format, c.format);
    EXPECT_EQ(tags->fileType, c.fileType);
    EXPECT_EQ(tags->title, "Chapter One");  // cleaned: the double blank is one
    EXPECT_EQ(tags->album, "The Long Book");
    EXPECT_EQ(tags->artist, "Jane Roe");
    EXPECT_EQ(tags->albumArtist, "Jane Roe & John Doe");
    EXPECT_EQ(tags->composer, "Sam Poe");
    EXPECT_EQ(tags->genre, "Audiobook");
    EXPECT_EQ(tags->year, 2019);
    // The number before the slash of "3/12"; the raw entry keeps the whole text, as the cases
    // above expect.
    EXPECT_EQ(tags->track, 3);
    EXPECT_EQ(tags->disc, 1);
    for (const auto& [key, value] : c.raw) EXPECT_THAT(tags->raw, Contains(Pair(key, value)));
  }
  EXPECT_EQ(files_.counts.closed, files_.counts.opened);
}

TEST_F(AudiotagTest, MP3PrefersID3v2AndFallsBackToID3v1) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed; MP3 clips cannot be made";
  const fs::path both = dir_ / "both.mp3";
  // The clip carries both tags with the same values, so only the format and the raw keys can show
  // which one was read. "Blues" has to be a name from the fixed ID3v1 genre list, since that tag
  // stores a number and not a text.
  ffmpegClip(both,
             "-c:a libmp3lame -write_id3v1 1 -metadata title=Sonata -metadata artist='Ann Roe' "
             "-metadata album=Works -metadata date=1999 -metadata track=7 -metadata genre=Blues");

  auto v2 = read(both, "mp3");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->format, "id3v2.4");
  EXPECT_THAT(v2->raw, Contains(Key("TIT2")));

  // Cutting off the leading tag leaves the audio and the ID3v1 block at the end of the file, so
  // the second read can only find the older tag.
  const fs::path v1Only = put("v1.mp3", withoutLeadingID3v2(readFile(both)));
  auto v1 = read(v1Only, "mp3");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->format, "id3v1");
  EXPECT_EQ(v1->fileType, "mp3");
  EXPECT_EQ(v1->title, "Sonata");
  EXPECT_EQ(v1->artist, "Ann Roe");
  EXPECT_EQ(v1->year, 1999);
  EXPECT_EQ(v1->track, 7);
  EXPECT_EQ(v1->genre, "Blues");
  // ID3v1 has no frame ids, so its raw entries go by plain lower-case field names.
  EXPECT_THAT(v1->raw, Contains(Pair("title", "Sonata")));
  EXPECT_THAT(v1->raw, Contains(Pair("year", "1999")));
}

TEST_F(AudiotagTest, FLACBehindAnID3v2TagIsReadAsFLAC) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed; a FLAC clip cannot be made";
  const fs::path flac = dir_ / "plain.flac";
  ffmpegClip(flac, kMetadata);
  TagLib::ID3v2::Tag tag;
  // The title differs from the one in the FLAC clip, so the title read shows which of the two tags
  // was used.
  tag.addFrame(textFrame("TIT2", {"From ID3"}));
  // The tag goes before the "fLaC" marker, so the file begins with "ID3" just as a tagged MP3
  // does.
  const fs::path p = put("wrapped.flac", renderID3v2(tag) + readFile(flac));

  auto tags = read(p, "flac");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->format, "vorbis");
  EXPECT_EQ(tags->fileType, "flac");
  EXPECT_EQ(tags->title, "Chapter One");
}

TEST_F(AudiotagTest, ReadsTheID3v2ChunkOfDSF) {
  TagLib::ID3v2::Tag tag;
  tag.addFrame(textFrame("TIT2", {"Piano  Sonata"}));
  tag.addFrame(textFrame("TPE1", {"Ann", "Bob"}));  // one frame, two values
  tag.addFrame(textFrame("TPUB", {" \t  "}));       // only white space
  // Longer than the 65,536 bytes a raw value may have, so that the cut is seen through a whole
  // read and not just in FillTags.
  tag.addFrame(textFrame("TIT3", {std::string(70000, 'a')}));
  tag.addFrame(textFrame("TRCK", {"4/9"}));
  tag.addFrame(textFrame("TPOS", {"2/3"}));
  tag.addFrame(textFrame("TDRC", {"2001-05-03"}));
  const fs::path p = put("a.dsf", dsfFile(renderID3v2(tag)));

  auto tags = read(p, ".dsf");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->format, "id3v2.4");
  EXPECT_EQ(tags->fileType, "dsf");
  EXPECT_EQ(tags->title, "Piano Sonata");
  EXPECT_EQ(tags->artist, "Ann; Bob");
  EXPECT_EQ(tags->track, 4);
  EXPECT_EQ(tags->disc, 2);
  // The year alone is taken from the full date "2001-05-03".
  EXPECT_EQ(tags->year, 2001);
  EXPECT_THAT(tags->raw, Contains(Pair("TPE1", "Ann; Bob")));
  // A value that is empty once cleaned leaves no entry at all, not even an empty one.
  EXPECT_THAT(tags->raw, Not(Contains(Key("TPUB"))));
  ASSERT_THAT(tags->raw, Contains(Key("TIT3")));
  EXPECT_EQ(tags->raw.at("TIT3"), std::string(65536, 'a'));
  EXPECT_EQ(files_.counts.closed, 1);
}

TEST_F(AudiotagTest, StructuredID3v2FramesReadAsText) {
  using namespace TagLib::ID3v2;
  Tag tag;
  auto* comment = new CommentsFrame(TagLib::String::UTF8);
  comment->setLanguage("eng");
  comment->setDescription("note");
  comment->setText("Read in one sitting");
  // From addFrame on the tag owns the frame and deletes it, so the frames made with new here are
  // not freed by the test.
  tag.addFrame(comment);
  // Two frames with one id, to show how equal raw keys are kept apart: the first stays "TXXX" and
  // the second becomes "TXXX_1".
  for (const char* series : {"SERIES", "NARRATOR"}) {
    auto* txxx = new UserTextIdentificationFrame(TagLib::String::UTF8);
    txxx->setDescription(series);
    txxx->setText(std::string(series) == "SERIES" ? "Long Tales" : "Ann Reader");
    tag.addFrame(txxx);
  }
  auto* picture = new AttachedPictureFrame();
  picture->setMimeType("image/png");
  picture->setType(AttachedPictureFrame::FrontCover);
  picture->setDescription("cover");
  // The 5000 image bytes must not show up in the raw text, which gives only the MIME type, the
  // picture type and the description.
  picture->setPicture(TagLib::ByteVector(5000, '\x01'));
  tag.addFrame(picture);
  tag.addFrame(new UniqueFileIdentifierFrame("http://musicbrainz.org", "abc-123"));
  auto* priv = new PrivateFrame();
  priv->setOwner("WM/Provider");
  // The length is given, so the vector holds exactly these two bytes. They are expected as the hex
  // digits "01ab" after the owner.
  priv->setData(TagLib::ByteVector("\x01\xab", 2));
  tag.addFrame(priv);
  const fs::path p = put("frames.dsf", dsfFile(renderID3v2(tag)));

  auto tags = read(p, "dsf");
  ASSERT_TRUE(tags.has_value());
  const std::map<std::string, std::string> want = {
      {"COMM", "lang=eng | description=note | Read in one sitting"},
      {"TXXX", "description=SERIES | Long Tales"},
      {"TXXX_1", "description=NARRATOR | Ann Reader"},
      {"APIC", "image/png Front Cover cover"},
      {"UFID", "http://musicbrainz.org abc-123"},
      {"PRIV", "WM/Provider 01ab"},
  };
  // The whole map is compared, so an entry too many fails the test as surely as a missing one.
  EXPECT_EQ(tags->raw, want);
}

TEST_F(AudiotagTest, MP4ItemsOfEveryKindReadAsText) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed; MP4 clips cannot be made";
  const fs::path p = dir_ / "items.m4b";
  ffmpegClip(p, "-c:a aac -metadata title=Intro");
  {
    // ffmpeg writes no freeform or numeric atoms; TagLib adds them.
    TagLib::MP4::File file(p.c_str());
    ASSERT_TRUE(file.isValid());
    TagLib::MP4::Tag* tag = file.tag();
    // The raw key wanted below is only the last part of this freeform name, "NARRATOR".
    tag->setItem("----:com.apple.iTunes:NARRATOR", TagLib::StringList("Ann Reader"));
    // The C++ type of each argument picks the Item constructor and so the kind of value stored:
    // bool, int, unsigned int, byte and long long. Dropping the cast or a suffix would test
    // another kind.
    tag->setItem("cpil", TagLib::MP4::Item(true));
    tag->setItem("tmpo", TagLib::MP4::Item(120));
    tag->setItem("tves", TagLib::MP4::Item(5u));
    tag->setItem("stik", TagLib::MP4::Item(static_cast<unsigned char>(2)));
    tag->setItem("plID", TagLib::MP4::Item(1234567890123LL));
    TagLib::MP4::CoverArtList covers;
    // Only "image/png" is expected in the raw map; the 300 bytes of data stay out of it.
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, TagLib::ByteVector(300, 'p')));
    tag->setItem("covr", covers);
    ASSERT_TRUE(file.save());
  }
  auto tags = read(p, "m4b");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->title, "Intro");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"NARRATOR", "Ann Reader"},
                                                        {"cpil", "true"},
                                                        {"tmpo", "120"},
                                                        {"tves", "5"},
                                                        {"stik", "2"},
                                                        {"plID", "1234567890123"},
                                                        {"covr", "image/png"},
                                                        {"\u00a9nam", "Intro"}}) {
    EXPECT_THAT(tags->raw, Contains(Pair(key, value)));
  }
}

TEST_F(AudiotagTest, ExtensionIsTakenWithoutItsDotInAnyCase) {
  TagLib::ID3v2::Tag tag;
  tag.addFrame(textFrame("TIT2", {"Any"}));
  // The name says nothing of the content, so whatever the reader knows of the extension comes from
  // the argument.
  const fs::path p = put("file.bin", dsfFile(renderID3v2(tag)));

  // The content decides the parser; the extension only gates the read.
  for (std::string_view ext : {".M4B", "m4b", "DSF", ".mp3", "Opus", ".oga", "alac", "aac"}) {
    SCOPED_TRACE(ext);
    auto tags = read(p, ext);
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->title, "Any");
  }
  // Noted after the accepted reads, so the check below counts only the opens caused by refused
  // extensions.
  const int opened = files_.counts.opened;
  // Just one leading dot is dropped and nothing is trimmed, so "..mp3", ".m4b." and " mp3" are
  // refused. So is "mp4", although MP4 files are read under "m4b".
  for (std::string_view ext : {"wav", "", ".", "..mp3", "mp4", ".m4b.", " mp3", "flac2"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(read(p, ext).has_value());
  }
  EXPECT_EQ(files_.counts.opened, opened) << "a refused extension must not open the file";
}

TEST_F(AudiotagTest, UnreadableFilesGiveNothingAndAreClosed) {
  TagLib::ID3v2::Tag tag;
  tag.addFrame(textFrame("TIT2", {"Lost"}));
  const std::string id3 = renderID3v2(tag);
  std::string badVersion = id3;
  // Byte 3, right after "ID3", is the major version, and 7 is not one that ID3v2 has.
  badVersion[3] = '\x07';
  std::string badSize = id3;
  // Byte 6 is the first of the four size bytes, whose top bit must be clear; 0x80 sets it.
  badSize[6] = '\x80';

  struct Case {
    std::string name;
    std::string bytes;
  };
  // The MP4 bytes give their length, 12, because they start with NULs. Their literal is split
  // after \x18 since the "f" of "ftyp" would otherwise be read as one more hex digit. The DSF
  // cases vary one thing each: no offset, an offset far past the end, an offset to bytes that are
  // no tag, and a first chunk size of 27 instead of 28.
  std::vector<Case> cases = {
      {"empty.mp3", ""},
      {"id3-version.mp3", badVersion + std::string(500, '\0')},
      {"id3-size.mp3", badSize + std::string(500, '\0')},
      {"noise.mp3", std::string(4000, '\x5a')},
      {"flac-header-only.flac", "fLaC" + std::string(40, '\xff')},
      {"ogg-unknown.ogg", "OggS" + std::string(60, '\0')},
      {"mp4-garbage.m4a", std::string("\0\0\0\x18"
                                      "ftypM4A ",
                                      12) +
                              std::string(300, '\xee')},
      {"dsf-no-metadata.dsf", dsfFile("", uint64_t{0})},
      {"dsf-metadata-outside.dsf", dsfFile(id3, uint64_t{1} << 40)},
      {"dsf-metadata-not-id3.dsf", dsfFile(std::string(200, 'x'))},
      {"dsf-bad-chunk.dsf", "DSD " + le64(27) + std::string(100, '\0')},
  };
  if (haveFfmpeg()) {
    const fs::path none = dir_ / "none.mp3";
    // Version 0 tells ffmpeg to write no ID3v2 tag, so this is a playable MP3 with nothing to
    // read.
    ffmpegClip(none, "-c:a libmp3lame -id3v2_version 0");
    cases.push_back({"no-tags.mp3", readFile(none)});
    const fs::path flac = dir_ / "cut.flac";
    ffmpegClip(flac, kMetadata);
    // The marker, a block header and STREAMINFO take 4 + 4 + 34 = 42 bytes, so 30 bytes end inside
    // that first block.
    cases.push_back({"cut.flac", readFile(flac).substr(0, 30)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int closed = files_.counts.closed;
    EXPECT_FALSE(read(put(c.name, c.bytes), fs::path(c.name).extension().string()).has_value());
    // Up by exactly one for each case: the file was opened, found unreadable and still closed.
    EXPECT_EQ(files_.counts.closed, closed + 1);
  }
  EXPECT_EQ(files_.counts.closed, files_.counts.opened);
}

TEST_F(AudiotagTest, StreamFailuresGiveNothing) {
  TagLib::ID3v2::Tag tag;
  tag.addFrame(textFrame("TIT2", {std::string(200000, 't')}));
  const fs::path p = put("big.dsf", dsfFile(renderID3v2(tag)));
  // Shows first that the file reads well, so the failures below come from the stream or the
  // context and not from the content.
  ASSERT_TRUE(read(p, "dsf").has_value());

  // The file cannot be opened.
  EXPECT_FALSE(read(dir_ / "missing.dsf", "dsf").has_value());

  // A read fails partway through the tag.
  files_.failReadsAfter = 100000;
  // The limit of 100,000 bytes falls inside the 200,000-byte title, so the tag has been found but
  // cannot be read whole.
  EXPECT_FALSE(read(p, "dsf").has_value());
  // Lifted again, so that the ended context is the only cause of failure left for the next read.
  files_.failReadsAfter = -1;

  // The caller's context has ended.
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  EXPECT_FALSE(Read(cancelled.ctx, files_, uriOf(p), "dsf").has_value());

  EXPECT_EQ(files_.counts.closed, files_.counts.opened);
}

// The length of a file as ReadLengthMs gives it; an error as -1.
int64_t lengthOf(PlainFiles& files, const fs::path& p) {
  // Opened here and not by path, because ReadLengthMs takes a stream; the helper also closes it,
  // so the counts stay level on success and on error.
  auto opened = files.Open(base::Context::Background(), uriOf(p));
  if (!opened) return -1;
  auto got = ReadLengthMs(base::Context::Background(), **opened);
  (void)(*opened)->Close();
  // Keeps two outcomes apart: 0 is a good result that says the length is not known, and -1 is a
  // failure.
  return got ? *got : -1;
}

TEST_F(AudiotagTest, LengthOfEachContainerWithOrWithoutTags) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed; container clips cannot be made";
  struct Case {
    std::string name;
    std::string options;
    int64_t slackMs;  // MP3 frames pad the end; the others state the length
  };
  // An MP3 frame has 1152 samples, about 26 ms at 44.1 kHz, so 80 ms allows for some three frames.
  // An AAC frame has 1024, about 23 ms, and gets 40 ms. FLAC has no slack and must give exactly
  // 1500.
  const std::vector<Case> cases = {
      {"xing.mp3", "-c:a libmp3lame -metadata title=T", 80},
      // No Xing or VBRI header: TagLib estimates from the bitrate.
      {"cbr-no-xing.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0 -metadata title=T", 80},
      {"untagged.mp3", "-c:a libmp3lame -id3v2_version 0 -map_metadata -1", 80},
      {"a.flac", "-metadata title=T", 0},
      {"untagged.flac", "-map_metadata -1", 0},
      {"aac.m4a", "-c:a aac -metadata title=T", 40},
      {"a.ogg", "-c:a libvorbis -metadata title=T", 5},
      {"a.opus", "-c:a libopus", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    // Written out instead of calling ffmpegClip, whose clips last 0.3 s; these last 1.5 s.
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "sine=frequency=440:duration=1.5 " +
        c.options + " '" + p.string() + "'";
    // Asserted in the test body itself, so a clip that could not be made ends the test before it
    // is measured.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const int64_t ms = lengthOf(files_, p);
    EXPECT_GE(ms, 1500 - c.slackMs);
    EXPECT_LE(ms, 1500 + c.slackMs);
  }
}

TEST_F(AudiotagTest, LengthUnknownOrFailed) {
  TagLib::ID3v2::Tag tag;
  tag.addFrame(textFrame("TIT2", {"Lost"}));
  // No audio frame, and DSF streams, which TagLib cannot measure: no length.
  EXPECT_EQ(lengthOf(files_, put("noise.mp3", std::string(4000, '\x5a'))), 0);
  // An offset of 0 means that the DSF file has no metadata; the one below has a good tag. Both
  // give 0, so the tag plays no part in it.
  EXPECT_EQ(lengthOf(files_, put("bare.dsf", dsfFile("", uint64_t{0}))), 0);
  EXPECT_EQ(lengthOf(files_, put("tagged.dsf", dsfFile(renderID3v2(tag)))), 0);
  // A malformed ID3v2 header is an error, as for the tags.
  std::string bad = renderID3v2(tag);
  bad[3] = '\x07';
  EXPECT_EQ(lengthOf(files_, put("bad.mp3", bad + std::string(500, '\0'))), -1);
  // A stream that fails partway.
  if (haveFfmpeg()) {
    const fs::path flac = dir_ / "long.flac";
    ffmpegClip(flac, "");
    // Ten bytes are enough for the "fLaC" marker but not for the stream data behind it, so the
    // failure comes after the container can be told.
    files_.failReadsAfter = 10;
    EXPECT_EQ(lengthOf(files_, flac), -1);
    files_.failReadsAfter = -1;
  }
  EXPECT_EQ(files_.counts.closed, files_.counts.opened);
}

// The record as built from what the reader found.
TEST(FillTagsTest, CleansNamesAndRawValues) {
  // FillTags works on plain values, so these tests need neither a file nor a provider.
  internal::StreamTags in;
  in.format = "ID3v2.4";
  in.fileType = "MP3";
  // Outer blanks go, and the zero-width space next to a normal blank leaves one blank between the
  // words.
  in.title = "  Chapter\u200b One \t";
  // A line break inside a name becomes a blank.
  in.artist = "Ann\nRoe";
  in.year = 2019;
  in.track = 3;
  in.disc = 2;
  Tags got = internal::FillTags(in);
  EXPECT_EQ(got.format, "id3v2.4");
  EXPECT_EQ(got.fileType, "mp3");
  EXPECT_EQ(got.title, "Chapter One");
  EXPECT_EQ(got.artist, "Ann Roe");
  EXPECT_EQ(got.year, 2019);
  EXPECT_EQ(got.track, 3);
  EXPECT_EQ(got.disc, 2);
}

TEST(FillTagsTest, RawMapRules) {
  // "é" is two bytes: at 65,535 ASCII bytes it straddles the cut.
  const std::string straddling = std::string(65535, 'x') + "\u00e9";
  struct Case {
    std::string name;
    std::vector<internal::RawTag> raw;
    std::map<std::string, std::string> want;
  };
  // Keys are cleaned before they are compared, so " TIT2" meets "TIT2" and the first value stays,
  // whereas "Title" and "TITLE" remain two keys. A value of exactly 65,536 bytes is still kept
  // whole.
  const std::vector<Case> cases = {
      {"one text", {{"TIT2", {"Title"}}}, {{"TIT2", "Title"}}},
      {"list joined", {{"TPE1", {"Ann", "Bob"}}}, {{"TPE1", "Ann; Bob"}}},
      {"key and value cleaned", {{" TIT2\t", {"  a \n b  "}}}, {{"TIT2", "a b"}}},
      {"key case kept", {{"Title", {"x"}}, {"TITLE", {"y"}}}, {{"Title", "x"}, {"TITLE", "y"}}},
      {"blank value dropped", {{"TPUB", {" \t "}}, {"TALB", {}}}, {}},
      {"key cleaning to nothing dropped", {{" \u200b ", {"value"}}, {"", {"v"}}}, {}},
      {"first of equal cleaned keys kept",
       {{"TIT2", {"first"}}, {" TIT2", {"second"}}},
       {{"TIT2", "first"}}},
      {"70,000 bytes cut",
       {{"TIT3", {std::string(70000, 'a')}}},
       {{"TIT3", std::string(65536, 'a')}}},
      {"65,536 bytes kept",
       {{"TIT3", {std::string(65536, 'b')}}},
       {{"TIT3", std::string(65536, 'b')}}},
      {"cut keeps whole characters", {{"USLT", {straddling}}}, {{"USLT", std::string(65535, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::StreamTags in;
    // The other fields keep their defaults, so only the raw map is under test here.
    in.raw = c.raw;
    EXPECT_EQ(internal::FillTags(in).raw, c.want);
  }
}

}  // namespace
}  // namespace orvane::audiotag
