// Tests of the tag helpers, the three LocalMetadata builders, the MusicBrainz
// track identity correction and the bounded tag read (with fake providers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "mode/music/local_metadata.h"
#include "mode/music/tags_reader.h"
#include "mode/music/tags_test_util.h"

namespace orvane::mode::music {
namespace {

using ::testing::HasSubstr;
using Map = std::map<std::string, std::string>;

// The result is compared for equality in musicBrainzKind, so dropping the separators and the case
// is what lets three spellings of the album id meet one table entry. Letters of a prefix stay:
// "TXXX:..." gives "txxx...", which equals no name in that table.
TEST(NormalizeTagKey, RemovesSeparatorsAndCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"MusicBrainz Album Id", "musicbrainzalbumid"},
      {"MUSICBRAINZ_ALBUMID", "musicbrainzalbumid"},
      {"musicbrainz-albumid", "musicbrainzalbumid"},
      {"TXXX:MusicBrainz Release Track Id", "txxxmusicbrainzreleasetrackid"},
      {"  Replay.Gain/(Track)\\Gain  ", "replaygaintrackgain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeTagKey(c.in), c.want);
  }
}

// The identifier lists that extractMusicBrainz collects are cut by this function, so a tag holding
// several ids, with whichever of these separators, contributes each one on its own.
TEST(SplitIDs, SplitsAndTrims) {
  // Runs of separators yield no empty entries, while order and duplicates are kept: "a" appears
  // first and again last.
  EXPECT_EQ(splitIDs("a; b,c|\td\r\n;;a"), (std::vector<std::string>{"a", "b", "c", "d", "a"}));
  // The explicit length 3 keeps the trailing NUL in the input; without it the string would end
  // before the NUL and its trimming would go untested.
  EXPECT_EQ(splitIDs(std::string(" x\0", 3)), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(splitIDs(" ; , ").empty());
}

// Zero doubles as "no number" in both functions, and fromFrames relies on that when it tests for 0
// before trying the next source. Digits are read up to the first other character, so "2001-05-03"
// gives 2001 and "A1" gives 0. A number too large for int64_t stops at INT64_MAX instead of
// wrapping.
TEST(TagNumbers, LeadingIntAndPosition) {
  struct Case {
    std::string in;
    int64_t leading, number, total;
  } cases[] = {
      {"2001-05-03", 2001, 2001, 0},
      {"7b", 7, 7, 0},
      {" 7", 0, 7, 0},  // leadingTagInt does not trim; tagPosition does
      {"3/12", 3, 3, 12},
      {"03", 3, 3, 0},
      {" 03 / 12 ", 0, 3, 12},
      {"A1", 0, 0, 0},
      {"99999999999999999999", INT64_MAX, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Because leading blanks give 0 here, fromFrames trims the DATE value before it passes it on.
    EXPECT_EQ(leadingTagInt(c.in), c.leading);
    EXPECT_EQ(tagPosition(c.in), std::make_pair(c.number, c.total));
  }
}

// Several texts are joined by "; ", which splitIDs cuts again, so the ids of a multi-value tag
// survive the trip through text. Empty parts leave no label or separator behind: a comment with
// neither language nor text is just "description=d". The owner is part of the unique file id's
// text, which is why extractMusicBrainz takes the identifier field directly.
TEST(RawTagValue, RendersEachKind) {
  struct Case {
    std::string name;
    RawValue value;
    std::string want;
  } cases[] = {
      {"texts", std::vector<std::string>{"A", "B"}, "A; B"},
      {"text", std::string("plain"), "plain"},
      {"ufid", RawUniqueFileID{"http://musicbrainz.org", "abc "}, "http://musicbrainz.org abc"},
      {"comment", RawComment{"eng", "MusicBrainz Release Track Id", "X"},
       "lang=eng | description=MusicBrainz Release Track Id | X"},
      {"comment without language", RawComment{"", "d", ""}, "description=d"},
      {"picture", RawPicture{"image/png", "Front Cover", ""}, "image/png Front Cover"},
      {"bytes", RawBytes{std::string("\x01\xab", 2)}, "01ab"},
      {"257 bytes", RawBytes{std::string(257, 'x')}, "<257 bytes>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawTagValue(c.value), c.want);
  }
  // 256 bytes is the largest block still written out, at two hex digits a byte, hence 512
  // characters. One byte more and only the size is given, as the last table row shows.
  EXPECT_EQ(rawTagValue(RawBytes{std::string(256, '\x0f')}).size(), 512u);
}

// Names are trimmed as well as values, so the result is keyed by "TIT2" and not by the padded
// name. In the value the zero-width space vanishes and the run of blanks becomes one.
TEST(StringifyRawTags, CleansDropsAndCuts) {
  const Map got = stringifyRawTags({
      {"  TIT2 ", std::string(" Song\u200b  Title ")},
      {"", std::string("no name")},
      {"EMPTY", std::string("  ")},
      {"LONG", std::string(70000, 'a')},
  });
  EXPECT_EQ(got, (Map{{"TIT2", "Song Title"}, {"LONG", std::string(65536, 'a')}}));
  // A cut never splits a character: 32,768 two-byte letters plus one more.
  std::string umlauts;
  for (int i = 0; i < 32769; ++i) umlauts += "\u00e4";
  // The 32,769 letters take 65,538 bytes. The limit of 65,536 falls exactly between two letters,
  // so the full limit is used.
  EXPECT_EQ(stringifyRawTags({{"U", umlauts}}).at("U").size(), 65536u);
  // The leading "a" shifts every letter by one byte: 1 + 2 * 32,767 = 65,535 fits, and the next
  // letter would end at 65,537, so the cut comes one byte below the limit.
  std::string odd = "a" + umlauts;
  EXPECT_EQ(stringifyRawTags({{"U", odd}}).at("U").size(), 65535u);
}

// The two track names are easily confused: a raw tag named "track id" identifies the recording,
// and just the name with "release track" in it yields the kind musicbrainz_trackid.
TEST(MusicBrainzTrackIdentity, KindsAndDescribedValues) {
  EXPECT_EQ(musicBrainzTrackIdentityKind("TXXX:MusicBrainz Release Track Id"),
            "musicbrainz_trackid");
  EXPECT_EQ(musicBrainzTrackIdentityKind("MUSICBRAINZ_TRACKID"), "musicbrainz_recordingid");
  EXPECT_EQ(musicBrainzTrackIdentityKind("MusicBrainz Recording Id"), "musicbrainz_recordingid");
  EXPECT_FALSE(musicBrainzTrackIdentityKind("MusicBrainz Album Id"));

  const std::string comment = "lang=eng | description=MusicBrainz Release Track Id | X";
  // This takes apart the text that rawTagValue makes of a comment: the language part is skipped,
  // the description becomes the name and the part after it the value. A change to that text form
  // must be made in both functions.
  auto described = describedRawTagValue(comment);
  ASSERT_TRUE(described);
  EXPECT_EQ(*described,
            std::make_pair(std::string("MusicBrainz Release Track Id"), std::string("X")));
  // "TXXX" says nothing about the identity, so the name inside the description decides the kind.
  EXPECT_EQ(rawMusicBrainzTrackIdentity("TXXX", comment),
            std::make_pair(std::string("musicbrainz_trackid"), std::string("X")));
  EXPECT_FALSE(describedRawTagValue("description=only"));  // no part after it
  // The name matches, but a blank value carries no identity.
  EXPECT_FALSE(rawMusicBrainzTrackIdentity("MUSICBRAINZ_TRACKID", "  "));
}

// The raw names overrule the kinds in ids. With ids "r1;t2" under the release track and a raw
// MUSICBRAINZ_TRACKID of "r1", r1 moves to the recording and t2 stays; a kind left with no ids
// loses its key. Recording ids from several raw tags form a set, so "b;a" and "a" give "a;b". A
// raw release track id replaces the one already there, and other kinds are merely cleaned.
TEST(CorrectMusicBrainzTrackIdentity, RawTagsDecide) {
  struct Case {
    std::string name;
    Map ids, raw, want;
  } cases[] = {
      {"recording filed as release track moves",
       {{"musicbrainz_trackid", "r1"}, {"musicbrainz_albumid", " al "}},
       {{"MUSICBRAINZ_TRACKID", "r1"}},
       {{"musicbrainz_recordingid", "r1"}, {"musicbrainz_albumid", "al"}}},
      {"other release tracks stay",
       {{"musicbrainz_trackid", "r1;t2"}},
       {{"MUSICBRAINZ_TRACKID", "r1"}},
       {{"musicbrainz_recordingid", "r1"}, {"musicbrainz_trackid", "t2"}}},
      {"recording sets merge sorted",
       {},
       {{"MUSICBRAINZ_TRACKID", "b;a"}, {"MusicBrainz Recording Id", "a"}},
       {{"musicbrainz_recordingid", "a;b"}}},
      {"release track raw tag replaces",
       {{"musicbrainz_trackid", "old"}, {"musicbrainz_recordingid", "rec"}},
       {{"TXXX", "description=MusicBrainz Release Track Id | t9"}},
       {{"musicbrainz_recordingid", "rec"}, {"musicbrainz_trackid", "t9"}}},
      {"no raw identity keeps cleaned copy",
       {{"acoustid_id", " x\u200b "}, {"musicbrainz_artistid", " "}},
       {{"TIT2", "Song"}},
       {{"acoustid_id", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(correctMusicBrainzTrackIdentity(c.ids, c.raw), c.want);
  }
}

TEST(LocalMetadataFromRawTags, MapsProbeNames) {
  const LocalMetadataResult got = LocalMetadataFromRawTags({
      {"title", " Song "},
      {"artist", "Artist One"},
      {"album_artist", "Album Artist"},
      {"album", "Record"},
      {"composer", "Writer"},
      {"genre", "Rock"},
      {"date", "1999-05-03"},
      {"track", "3/12"},
      {"disc", "1/2"},
      {"lyrics", "la la"},
      {"comment", "nice"},
      {"MusicBrainz Album Id", "al"},
      {"MUSICBRAINZ_TRACKID", "rec"},
      {"MusicBrainz Release Track Id", "rt"},
      {"ACOUSTID_ID", "ac"},
      {"encoder", "Lavf"},
      {"blank", " "},
  });
  ASSERT_TRUE(got.ok);
  const TrackTags& t = got.metadata.tags;
  EXPECT_EQ(t.title, "Song");
  EXPECT_EQ(t.artist, "Artist One");
  EXPECT_EQ(t.albumArtist, "Album Artist");
  EXPECT_EQ(t.album, "Record");
  EXPECT_EQ(t.composer, "Writer");
  EXPECT_EQ(t.genre, "Rock");
  // The year is the leading number of "date"; month and day are dropped.
  EXPECT_EQ(t.year, 1999);
  EXPECT_EQ(std::make_pair(t.trackNo, t.trackTotal), std::make_pair(int64_t{3}, int64_t{12}));
  EXPECT_EQ(std::make_pair(t.disc, t.discTotal), std::make_pair(int64_t{1}, int64_t{2}));
  EXPECT_EQ(t.lyrics, "la la");
  EXPECT_EQ(t.comment, "nice");
  // Both track ids are present, and each must land under its own kind: the raw "track id" under
  // the recording, the release track id under musicbrainz_trackid.
  EXPECT_EQ(t.musicBrainz, (Map{{"musicbrainz_albumid", "al"},
                                {"musicbrainz_recordingid", "rec"},
                                {"musicbrainz_trackid", "rt"},
                                {"acoustid_id", "ac"}}));
  // 17 entries went in. Those that filled a field stay in raw too, as does "encoder", which fills
  // none.
  EXPECT_EQ(t.raw.size(), 16u);  // everything but the blank value
  EXPECT_EQ(t.raw.at("encoder"), "Lavf");
  EXPECT_TRUE(t.format.empty());
  EXPECT_FALSE(t.hasPicture);

  // A map with nothing but blank values counts as empty.
  EXPECT_FALSE(LocalMetadataFromRawTags({{"title", "  "}}).ok);
  EXPECT_FALSE(LocalMetadataFromRawTags({}).ok);
}

// Builds one stored row. num left out means the row has no number, which differs from the 0.0 that
// some cases below pass along with a text.
core::MediaTag mediaTag(std::string container, std::string key, std::string text,
                        std::optional<double> num = std::nullopt) {
  core::MediaTag t;
  t.container = std::move(container);
  t.key = std::move(key);
  t.valueText = std::move(text);
  t.valueNum = num;
  return t;
}

// The container selects the group of fields and the key the field in it; both are trimmed first.
// Rows apply in order, so a later title overwrites an earlier one. The raw container may carry the
// tag format as a suffix, and musicbrainz_releasetrackid is read as musicbrainz_trackid.
TEST(LocalMetadataFromPersistedTags, RebuildsStoredTags) {
  const LocalMetadataResult got = LocalMetadataFromPersistedTags({
      mediaTag("tag", "format", "id3v2.4"),
      mediaTag("tag", "file_type", "mp3"),
      mediaTag("tag.normalized", "title", "Old"),
      mediaTag("tag.normalized", "title", "Song"),  // later wins
      mediaTag("tag.normalized", "album_artist", "AA"),
      mediaTag("tag.normalized", "year", "", 1999.0),
      mediaTag("tag.normalized", "track", "", 4.9),
      mediaTag("tag.normalized", "disc", "2/3", 0.0),
      mediaTag("tag.normalized", "unknown", "ignored"),
      mediaTag(" tag.musicbrainz ", " musicbrainz_releasetrackid ", "rt"),
      mediaTag("tag.musicbrainz", "musicbrainz_albumid", "al"),
      mediaTag("tag.musicbrainz", "acoustid_id", " "),
      mediaTag("tag.raw.id3v2.4", "TBPM", "128"),
      mediaTag("tag.raw", "EMPTY", ""),
      mediaTag("", "title", "no container"),
  });
  ASSERT_TRUE(got.ok);
  const TrackTags& t = got.metadata.tags;
  EXPECT_EQ(t.format, "id3v2.4");
  EXPECT_EQ(t.fileType, "mp3");
  EXPECT_EQ(t.title, "Song");
  EXPECT_EQ(t.albumArtist, "AA");
  EXPECT_EQ(t.year, 1999);
  // The stored number is cut to a whole one, not rounded: 4.9 gives 4.
  EXPECT_EQ(t.trackNo, 4);
  // A stored number of 0 counts as absent, so the position is read from the text "2/3".
  EXPECT_EQ(t.disc, 2);
  EXPECT_EQ(t.trackTotal, 0);  // totals are not stored
  EXPECT_EQ(t.musicBrainz, (Map{{"musicbrainz_trackid", "rt"}, {"musicbrainz_albumid", "al"}}));
  EXPECT_EQ(t.raw, (Map{{"TBPM", "128"}}));

  EXPECT_EQ(LocalMetadataFromPersistedTags({mediaTag("tag.normalized", "track", "7/9", 0.0)})
                .metadata.tags.trackNo,
            7);
  EXPECT_FALSE(LocalMetadataFromPersistedTags({}).ok);
  // Here ok is true although the row fills no field, so a caller can't take ok as proof that the
  // metadata holds something. Raw tags behave differently: blank ones give ok false.
  const auto other = LocalMetadataFromPersistedTags({mediaTag("other", "k", "v")});
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.metadata, LocalMetadata{});
}

// The upper limit is inclusive: 12,582,912 bytes is 12 * 1024 * 1024 and one byte more drops the
// picture. hasPicture and pic must agree, so a dropped picture is also not reported as present.
TEST(TrackTagsFromReader, PictureSizeLimits) {
  struct Case {
    std::size_t size;
    bool want;
  } cases[] = {{0, false}, {1, true}, {12582912, true}, {12582913, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ReaderMetadata in;
    in.picture = EmbeddedPicture{"image/jpeg", "Front Cover", "", std::string(c.size, 'p')};
    const TrackTags t = trackTagsFromReader(std::move(in));
    EXPECT_EQ(t.hasPicture, c.want);
    EXPECT_EQ(t.pic.has_value(), c.want);
  }
}

// Cleaning works line by line, since collapsing all white space at once would destroy timed
// lyrics. CR LF and a lone CR both become one LF. Blank lines go at either end but stay in the
// middle: "\r\n\n a\r\n\r\nb\rc\n\n" keeps just the one between a and b.
TEST(TrackTagsFromReader, LyricsKeepTheirLines) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"[00:01.00]one\n[00:02.00]  two  three ", "[00:01.00]one\n[00:02.00] two three"},
      {"\r\n\n a\r\n\r\nb\rc\n\n", "a\n\nb\nc"},
      {" \n \t ", ""},
      {"single", "single"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ReaderMetadata in;
    in.lyrics = c.in;
    EXPECT_EQ(trackTagsFromReader(std::move(in)).lyrics, c.want);
  }
}

// Lyrics over the bound end with the last whole line that fits, and never
// inside a character.
TEST(BoundedLyrics, CutAtTheLastLineThatFits) {
  const std::size_t max = kMaxLyricsBytes;
  const std::string line(1000, 'l');
  // Whole lines of 1000 bytes and a break each, past the bound.
  std::string lines;
  while (lines.size() <= max) lines += line + "\n";
  // The break after the last kept line is itself dropped, so it may lie one byte past the bound,
  // hence max + 1. With a bound of 2001, two lines fit: 2 * 1001 - 1 = 2001 bytes.
  const std::size_t fits = (max + 1) / (line.size() + 1);  // lines whose break is within the bound
  const std::string ae = "\u00E6";                         // two bytes
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // With a break to cut at, the whole run of breaks before the cut goes too, so "one" ends without
  // blank lines. Without one, or when cutting there would leave nothing, the text is cut at the
  // bound itself, moved back to the start of a character that straddles it: the two-byte letter at
  // max - 1 is left out entirely.
  const std::vector<Case> cases = {
      {"short", "la\nla", "la\nla"},
      {"at the bound", std::string(max, 'a'), std::string(max, 'a')},
      {"lines", lines, lines.substr(0, fits * (line.size() + 1) - 1)},
      {"break right at the bound", std::string(max, 'a') + "\nb", std::string(max, 'a')},
      {"CR LF and blank lines before the cut",
       "one\r\n\r\n\r\n" + std::string(max, 'b'), "one"},
      {"one line, a character across the bound", std::string(max - 1, 'c') + ae + "d",
       std::string(max - 1, 'c')},
      {"only blank lines fit", "\n\n" + std::string(max, 'e'), "\n\n" + std::string(max - 2, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is held as a view, so the text it was cut from has to outlive it; c.in does.
    const std::string_view got = boundedLyrics(c.in);
    EXPECT_LE(got.size(), max);
    EXPECT_EQ(got.size(), c.want.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; the size check
    // before it gives the useful numbers.
    EXPECT_TRUE(got == c.want);
  }
}

// --- the bounded read, through fake providers ---

TEST(ReadTags, UnreadableExtensionsAreNotOpened) {
  testutil::TestProvider provider;
  // The extension is matched as given, so callers must pass it in lower case and without the dot.
  // "MP3" and ".mp3" are turned away just like "wav", with neither tags nor an error.
  for (const char* ext : {"wav", "MP3", ".mp3", "aiff", ""}) {
    SCOPED_TRACE(ext);
    const ReadTagsResult got = readTags(base::Context::Background(), provider, "file:///x", ext);
    EXPECT_FALSE(got.ok);
    EXPECT_FALSE(got.err);
  }
  EXPECT_EQ(provider.opens, 0);
}

TEST(ReadTags, OpenAndReaderErrors) {
  const auto ctx = base::Context::Background();
  testutil::TestProvider provider;
  provider.files["file:///garbage.mp3"] = std::string(4096, 'z');
  // The four bytes form an MPEG Layer III frame header, which mpegFrameIn searches for. The length
  // is spelled out because the last byte is a NUL that a plain literal conversion would drop.
  provider.files["file:///plain.mp3"] = std::string("\xff\xfb\x90\x00", 4) + std::string(800, '\0');

  const ReadTagsResult garbage = readTags(ctx, provider, "file:///garbage.mp3", "mp3");
  EXPECT_FALSE(garbage.ok);
  // The reader's own message is kept behind the general error, so callers can test for the kind
  // with Is and still log the cause.
  EXPECT_TRUE(garbage.err.Is(kErrTagExtractionFailed));
  EXPECT_EQ(garbage.err.message(), "music tag extraction failed: unrecognised audio stream");

  // An MPEG stream without tags, also behind leading junk: no tags, no error.
  provider.files["file:///junk.mp3"] = std::string(100, '\0') + provider.files["file:///plain.mp3"];
  for (const char* uri : {"file:///plain.mp3", "file:///junk.mp3"}) {
    SCOPED_TRACE(uri);
    const ReadTagsResult plain = readTags(ctx, provider, uri, "mp3");
    EXPECT_FALSE(plain.ok);
    EXPECT_FALSE(plain.err) << plain.err.message();
  }

  const base::Error denied = base::Error::New("open: permission denied");
  // Open checks openError before it looks at files, so the garbage entry added above doesn't get
  // in the way. The provider's error comes back as it is, without the extraction error around it.
  provider.openError = denied;
  const ReadTagsResult opened = readTags(ctx, provider, "file:///garbage.mp3", "mp3");
  EXPECT_EQ(opened.err, denied);
}

// Collects log lines for as long as it lives. The sink holds this object's address, so the
// destructor must unset it before the members go. The mutex is needed because a line may be logged
// from a reader thread while the test reads the text.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ += line;
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  std::string lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

TEST(ReadTags, TimesOutWithoutWaitingForTheReader) {
  // The provider is never destroyed: a timed-out read may still be
  // finishing on its own thread when the test, or the process, ends.
  static testutil::TestProvider& provider = *new testutil::TestProvider;
  // Open now waits for its context to end, so the read can't finish before the 50 ms are over.
  provider.blockOpen = true;
  LogCapture log;
  const ReadTagsResult got =
      readTags(base::Context::Background(), provider, "file:///music/slow%20song.flac", "flac",
               std::chrono::milliseconds(50));
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.err.Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(got.err.message(), "read music tags after 50ms: context deadline exceeded");
  // The log names the local path, without the scheme and with %20 decoded to a space.
  EXPECT_THAT(log.lines(), HasSubstr("music tags: timed out reading /music/slow song.flac after "
                                     "50ms; scheduling retry"));
}

TEST(ReadTags, CallerCancellationEndsTheWait) {
  // Never destroyed, as above: the reader thread may still call it.
  static testutil::TestProvider& provider = *new testutil::TestProvider;
  provider.blockOpen = true;
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  // Cancelling before the call makes the outcome independent of timing: the context is already
  // done when readTags starts to wait.
  ctx.cancel();
  const ReadTagsResult got = readTags(ctx.ctx, provider, "file:///a.mp3", "mp3");
  EXPECT_EQ(got.err, base::kErrCanceled);
  EXPECT_FALSE(got.ok);
}

// A timeout of zero means no separate thread, so the provider can be an ordinary local here,
// unlike in the two tests above: nothing can call it after the read returns.
TEST(ReadLocalMetadata, NoTimeoutReadsOnTheCallingThread) {
  testutil::TestProvider provider;
  provider.files["file:///plain.mp3"] = std::string("\xff\xfb\x90\x00", 4) + std::string(800, '\0');
  core::File file;
  file.uri = "file:///plain.mp3";
  file.extension = "mp3";
  const LocalMetadataResult got =
      ReadLocalMetadata(base::Context::Background(), provider, file,
                        LocalMetadataOptions{.tagReadTimeout = std::chrono::nanoseconds::zero()});
  EXPECT_FALSE(got.ok);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(provider.opens, 1);
}

}  // namespace
}  // namespace orvane::mode::music
