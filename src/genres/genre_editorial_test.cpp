/*
 * Checks the built-in table of editorial texts against a separately written list of node names and
 * a set of rules for the wording of each text. One test compares the table's names and their order
 * with kWantNodes, another applies length, sentence and spelling-level rules to each row, and a
 * third asks the lookup for names that must and must not be found. The sentence rule rests on the
 * helper sentenceCount, which has a test of its own on short strings. The tests share constant
 * data only, so they can run in any order. Adding, removing or renaming a node means changing the
 * table, kWantNodes and the expected count together.
 */
#include "genres/genre_editorial.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace orvane::genres {
namespace genre_editorial_test {

// The taxonomy nodes that carry an editorial text, in byte order, written
// out here independently of the table.
const std::vector<std::string_view> kWantNodes = {"Acid House",
                                                  "Acid Jazz",
                                                  "Acid Techno",
                                                  "African R&B",
                                                  "African Traditions",
                                                  "Afrobeats",
                                                  "Alternative Dance",
                                                  "Alternative Metal",
                                                  "Alternative Pop/Rock",
                                                  "Alternative R&B",
                                                  "Alternative Rap",
                                                  "Alternative/Indie Rock",
                                                  "Ambient",
                                                  "Ambient House",
                                                  "Ambient Pop",
                                                  "Ambient Techno",
                                                  "Art Rock",
                                                  "Asian Pop",
                                                  "Avant-Garde",
                                                  "Bass Music",
                                                  "Bassline",
                                                  "Bedroom Pop",
                                                  "Big Band",
                                                  "Big Beat",
                                                  "Black Metal",
                                                  "Blues",
                                                  "Blues-Rock",
                                                  "Bossa Nova",
                                                  "Brazilian Traditions",
                                                  "Breakcore",
                                                  "British Rap",
                                                  "Britpop",
                                                  "Broken Beat",
                                                  "Chamber Music",
                                                  "Chamber Pop",
                                                  "Children's",
                                                  "Chillwave",
                                                  "Chiptunes",
                                                  "City Pop",
                                                  "Classical",
                                                  "Cloud Rap",
                                                  "Club/Dance",
                                                  "Comedy",
                                                  "Comedy/Spoken",
                                                  "Contemporary Jazz",
                                                  "Contemporary R&B",
                                                  "Country",
                                                  "Dance-Pop",
                                                  "Dance-Rock",
                                                  "Dancehall",
                                                  "Dark Ambient",
                                                  "Darkwave",
                                                  "Death Metal",
                                                  "Deep House",
                                                  "Detroit Techno",
                                                  "Dirty South",
                                                  "Disco",
                                                  "Downtempo",
                                                  "Dream Pop",
                                                  "Dub",
                                                  "Dubstep",
                                                  "EDM",
                                                  "Easy Listening",
                                                  "Electro",
                                                  "Electro-Industrial",
                                                  "Electronic",
                                                  "Electronica",
                                                  "Emo",
                                                  "Euro-Dance",
                                                  "Experimental",
                                                  "Experimental Electronic",
                                                  "Experimental Rock",
                                                  "Folk",
                                                  "French",
                                                  "French House",
                                                  "Funk",
                                                  "Funk Metal",
                                                  "G-Funk",
                                                  "Gabba",
                                                  "Gangsta Rap",
                                                  "Garage",
                                                  "Garage Punk",
                                                  "Glitch",
                                                  "Global Jazz",
                                                  "Goa Trance",
                                                  "Grime",
                                                  "Grindcore",
                                                  "Grunge",
                                                  "Happy Hardcore",
                                                  "Hard Rock",
                                                  "Hardcore Punk",
                                                  "Hardcore Techno",
                                                  "Heavy Metal",
                                                  "Hi-NRG",
                                                  "House",
                                                  "Hyperpop",
                                                  "IDM",
                                                  "Illbient",
                                                  "Indie Electronic",
                                                  "Indie Folk",
                                                  "Indie Pop",
                                                  "Indie Rock",
                                                  "Industrial",
                                                  "Industrial Metal",
                                                  "Instrumental Hip-Hop",
                                                  "International",
                                                  "J-Pop",
                                                  "Jazz",
                                                  "Jazz-Pop",
                                                  "Juke/Footwork",
                                                  "Jungle/Drum'n'Bass",
                                                  "K-Pop",
                                                  "Latin",
                                                  "Latin Jazz",
                                                  "Latin Pop",
                                                  "Left-Field Pop",
                                                  "Lo-Fi",
                                                  "Lounge",
                                                  "Microhouse",
                                                  "Minimal Techno",
                                                  "Neo-Psychedelia",
                                                  "Neo-Soul",
                                                  "New Age",
                                                  "New Wave",
                                                  "Noise",
                                                  "Noise Pop",
                                                  "Novelty",
                                                  "Nu Breaks",
                                                  "Orchestral",
                                                  "Pop",
                                                  "Pop Punk",
                                                  "Pop-Rap",
                                                  "Pop/Rock",
                                                  "Post-Grunge",
                                                  "Post-Hardcore",
                                                  "Post-Punk",
                                                  "Post-Rock",
                                                  "Prog-Rock",
                                                  "Progressive House",
                                                  "Progressive Metal",
                                                  "Progressive Trance",
                                                  "Psychedelic Pop",
                                                  "Psychedelic/Garage",
                                                  "Psytrance",
                                                  "Punk",
                                                  "Punk/New Wave",
                                                  "R&B",
                                                  "Ragga",
                                                  "Rap",
                                                  "Rap-Metal",
                                                  "Rap-Rock",
                                                  "Rave",
                                                  "Reggae",
                                                  "Reggaeton",
                                                  "Religious",
                                                  "Rock & Roll",
                                                  "Samba",
                                                  "Shibuya-Kei",
                                                  "Shoegaze",
                                                  "Singer/Songwriter",
                                                  "Sludge Metal",
                                                  "Soft Rock",
                                                  "Soul",
                                                  "Soundtracks",
                                                  "Southern Rap",
                                                  "Stage & Screen",
                                                  "Standards",
                                                  "Sunshine Pop",
                                                  "Surf",
                                                  "Swing",
                                                  "Symphony",
                                                  "Synth Pop",
                                                  "Synthwave",
                                                  "Tech-House",
                                                  "Techno",
                                                  "Trance",
                                                  "Trap (EDM)",
                                                  "Tribal House",
                                                  "Trip-Hop",
                                                  "Turntablism",
                                                  "UK Garage",
                                                  "Vaporwave",
                                                  "Video Game Music",
                                                  "Vocal",
                                                  "Vocal Jazz",
                                                  "West Coast Rap",
                                                  "Western European Traditions"};

// The number of sentences: a ".", "!" or "?" followed by a blank or the end
// of the text closes one.
std::size_t sentenceCount(std::string_view text) {
  // Stays 0 for an empty text and for one without a closing mark, since nothing but a mark in the
  // right position raises it.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The end-of-text test has to come before the look at the next character: for the last
    // character i + 1 equals the size, and the short circuit keeps text[i + 1] from reading past
    // the view. Of a run such as "..." just the last dot can count, because the earlier ones are
    // followed by a dot. An abbreviation followed by a blank, as in "St. Louis", does count as an
    // end, which matters when a new text sits at the limit of three sentences.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ')) ++n;
  }
  return n;
}

// Compares the names as a whole sequence first, then breaks the result down into missing, surplus,
// repeated and misplaced names. The checks are EXPECTs, so one run reports the lot instead of
// stopping at the first difference.
TEST(GenreEditorialTest, KeysAreTheEditorialNodesSortedWithoutRepeats) {
  const auto texts = genreEditorialTexts();
  // Holds the names in table order, repeats included; the set built from it below loses both, so
  // the order and repeat checks need this vector.
  std::vector<std::string_view> nodes;
  for (const auto& e : texts) nodes.push_back(e.node);
  // Checks the hand-written list itself. Without it, a name dropped from both the list and the
  // table would pass the comparison that follows.
  EXPECT_EQ(kWantNodes.size(), 187u);
  // Vector equality covers length, content and position at once, so two swapped rows fail here
  // even though both names exist.
  EXPECT_EQ(nodes, kWantNodes);
  // Name the differences, which the comparison above does not show.
  const std::set<std::string_view> have(nodes.begin(), nodes.end());
  const std::set<std::string_view> want(kWantNodes.begin(), kWantNodes.end());
  // Direction one: a name in the list but not in the table. A misspelled row shows up twice, here
  // under the expected spelling and in the next loop under the spelling the table has.
  for (auto n : want) EXPECT_TRUE(have.contains(n)) << "no text for " << n;
  for (auto n : have) EXPECT_TRUE(want.contains(n)) << "a text for " << n << ", which is not a key";
  // A set keeps one copy of equal names, so a repeat makes it smaller than the vector. With 188
  // rows of which two share a name, the set holds 187 and the sizes differ.
  EXPECT_EQ(have.size(), nodes.size()) << "a node repeats";
  // Starts at 1 so that nodes[i - 1] exists; with an empty or one-row table the loop does not run
  // at all.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    // The comparison is by byte value and strict, so equal neighbours fail too. Byte order is not
    // dictionary order: "EDM" comes before "Easy Listening" because 'D' (0x44) is below 'a'
    // (0x61), and "Pop Punk", "Pop-Rap", "Pop/Rock" follow the values of blank (0x20), '-' (0x2D)
    // and '/' (0x2F). A new row has to be placed by this rule.
    EXPECT_LT(nodes[i - 1], nodes[i]) << "at " << i;
  }
}

// Applies the same rules to each row and remembers the texts already met, so that a text pasted
// under a second node is noticed as well.
TEST(GenreEditorialTest, EveryTextIsTwoOrThreeSentencesWithinTheByteBounds) {
  // Lives outside the loop because it compares rows with one another. It stores views, not copies,
  // which is sound because the table is static constant data.
  std::set<std::string_view> seen;
  for (const auto& e : genreEditorialTexts()) {
    // Adds the node name to any failure in this pass of the loop; the checks below would otherwise
    // report a size or a character without saying which row it belongs to.
    SCOPED_TRACE(std::string(e.node));
    // Both bounds are inclusive and count bytes, not characters: an accented letter such as "é"
    // takes two bytes in UTF-8. They repeat the range stated in the header, so a text outside it
    // means changing both places.
    EXPECT_GE(e.text.size(), 144u);
    EXPECT_LE(e.text.size(), 263u);
    const auto sentences = sentenceCount(e.text);
    // The count is streamed into the message because the condition is a plain true or false and
    // would not show the number found.
    EXPECT_TRUE(sentences == 2 || sentences == 3) << sentences << " sentences";
    // Must stand before back() and front(), which are undefined on an empty view. The size check
    // above also fails for an empty text, but an EXPECT lets the test run on, while ASSERT leaves
    // it, with the remaining rows unchecked.
    ASSERT_FALSE(e.text.empty());
    // Stricter than sentenceCount, which also accepts "!" and "?" as endings. It rules out a
    // trailing blank or line break too, as the last byte has to be the full stop itself.
    EXPECT_EQ(e.text.back(), '.');
    EXPECT_NE(e.text.front(), ' ');
    // Finds two blanks in a row anywhere in the text, the kind of slip that arises when a long
    // text is joined from several string literals.
    EXPECT_EQ(e.text.find("  "), std::string_view::npos);
    // The byte limits say nothing about encoding: a text cut in the middle of a multi-byte
    // character could still have a permitted length.
    EXPECT_TRUE(base::IsValidUtf8(e.text));
    // insert reports false in second when an equal text is already present. Views compare by
    // content, so the same wording in two rows is caught wherever it is stored, and the trace
    // names the later row.
    EXPECT_TRUE(seen.insert(e.text).second) << "text repeated";
  }
}

// Tests the helper rather than the table, so that a wrong sentence count in the test above can be
// put down to the text and not to the counting.
TEST(GenreEditorialTest, SentenceCountOfTheCheck) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  // The cases cover a mark before a blank, a mark at the end, no mark, and dots inside a word. In
  // "1.5 and 2.0." the first two dots are followed by digits and only the last one closes a
  // sentence, giving 1; in "A.B.C is one." the inner dots are followed by letters, again giving 1.
  const Case cases[] = {
      {"One. Two.", 2},    {"One. Two! Three?", 3}, {"No end", 0},
      {"1.5 and 2.0.", 1}, {"A.B.C is one.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(sentenceCount(c.text), c.want);
  }
}

// Works in three steps: each name in the table must lead back to its own row, a few names written
// out here must be found, and a set of near misses must not be.
TEST(GenreEditorialTest, LookupIsAnExactMatchOnTheNodeName) {
  const auto texts = genreEditorialTexts();
  for (const auto& e : texts) {
    SCOPED_TRACE(std::string(e.node));
    const auto got = genreEditorialText(e.node);
    // Has to be an ASSERT, since got-> on an empty optional in the next check is undefined.
    ASSERT_TRUE(got.has_value());
    // Compares addresses, not wording: the lookup must return a view into the table's own constant
    // data. An equal text held in some other buffer would fail, and its lifetime would be a
    // different matter for callers.
    EXPECT_EQ(got->data(), e.text.data());
  }
  // The first and the last rows, and names with punctuation.
  for (std::string_view node : {"Acid House", "Western European Traditions", "Jungle/Drum'n'Bass",
                                "Trap (EDM)", "R&B", "Children's", "Vaporwave"}) {
    SCOPED_TRACE(std::string(node));
    // These names are literals, not read from the table, so a row that was renamed or lost fails
    // here, whereas the loop above would simply no longer visit it.
    EXPECT_TRUE(genreEditorialText(node).has_value());
  }
  // Other letter case, blanks, a prefix, a node without a text, a vocabulary
  // name that is no node, and names outside both ends of the table.
  for (std::string_view node : {"", "rap", "RAP", " Rap", "Rap ", "Ra", "Rap-", "Nü Metal",
                                "Drum & Bass", "Aaa", "Zzz", "vaporwave", "Electronic/Dance"}) {
    SCOPED_TRACE(std::string(node));
    // Several of these sort right beside a real name, so a search that stops at the nearest row
    // without comparing for equality would wrongly succeed: "Rap-" falls between "Rap" and
    // "Rap-Metal", and "Ra" just before "Ragga". "Aaa" sorts before "Acid House", and "Zzz" after
    // the last row, where a search finds no row to compare with. The empty name must give nullopt
    // as well, not the first row.
    EXPECT_FALSE(genreEditorialText(node).has_value());
  }
}

}  // namespace genre_editorial_test
}  // namespace orvane::genres
