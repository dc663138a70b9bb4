// Library search over names: every input line is the name of one entity in
// a catalogue of this target's own, stored as a writer may have stored it
// (decomposed or not, any case, any punctuation; invalid bytes made
// U+FFFD). The search, the server's own with its inline index batch, must
// then answer each name typed as stored and typed composed (NFC) with its
// entity among the results.
//
// A name is checked only when it can be typed as a query at all: a blank
// query answers nothing, and the search route refuses a query holding a
// control character or more than 256 characters or 16 words (before any
// search; searchQueryProblem). Any other name, punctuation alone included,
// is found by itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "fuzz/catalog_store.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/temp_file.h"
#include "graph/store.h"
#include "server/routes/library_search.h"
#include "server/routes/routes_search.h"

namespace {

using namespace orvane;

// At most this many names an input (the inline batch indexes up to 200
// changes, and the previous input's deletions count among them).
constexpr std::size_t kMaxNames = 64;

// The target's catalogue and its search, made once per process; the
// search goes before the catalogue, the catalogue before its folder.
struct SearchCatalogue {
  SearchCatalogue() {
    auto opened = graph::Store::Open(folder.Write("db", ""));
    if (!opened) fuzz::CatalogFailed("open", opened.error());
    store = std::move(*opened);
    search = std::make_unique<server::routes::LibrarySearch>(
        server::routes::LibrarySearchServices{.store = store.get()});
  }
  fuzz::ScratchFolder folder;
  std::unique_ptr<graph::Store> store;
  std::unique_ptr<server::routes::LibrarySearch> search;
};

SearchCatalogue& searchCatalogue() {
  static SearchCatalogue c;
  return c;
}

// Replaces every entity by one album per name ("n0", "n1", ...), in one
// transaction. Albums are the one type whose names need not be unique: an
// input may repeat a name.
void storeNames(graph::Store& store, const std::vector<std::string>& names) {
  const base::Context ctx = base::Context::Background();
  auto tx = store.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) fuzz::CatalogFailed("write", tx.error());
  // The deletions reach the index through its change triggers, as any
  // other write does.
  if (auto done = tx->Exec(ctx, "DELETE FROM entities"); !done) {
    fuzz::CatalogFailed("write", done.error());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto done = tx->Exec(ctx,
                         "INSERT INTO entities(id,type,canonical_name,mode_id,created_at,"
                         "updated_at) VALUES(?,'music.album',?,'music','t','t')",
                         {fmt::format("n{}", i), names[i]});
    if (!done) fuzz::CatalogFailed("write", done.error());
  }
  if (base::Error err = tx->Commit()) fuzz::CatalogFailed("write", err);
}

// Whether a search for q answers the entity id; aborts on a failed search.
bool finds(server::routes::LibrarySearch& search, std::string_view q, const std::string& id) {
  auto groups =
      search.librarySearch(base::Context::Background(), q, server::routes::kLibrarySearchMaxLimit);
  if (!groups) fuzz::CatalogFailed("search", groups.error());
  for (const auto& g : *groups) {
    for (const auto& r : g.results) {
      if (r.id == id) return true;
    }
  }
  return false;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)searchCatalogue();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SearchCatalogue& c = searchCatalogue();
  std::vector<std::string> names;
  for (std::string_view line : fuzz::Lines(fuzz::AsText(data, size))) {
    if (names.size() == kMaxNames) break;
    names.push_back(base::ToValidUtf8(line));
  }
  storeNames(*c.store, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = fmt::format("n{}", i);
    std::vector<std::string> typed = {names[i]};
    if (std::string composed = base::NormalizeNFC(names[i]); composed != names[i]) {
      typed.push_back(std::move(composed));
    }
    for (const std::string& q : typed) {
      if (base::TrimSpace(q).empty() || !server::routes::searchQueryProblem(q).empty()) continue;
      if (!finds(*c.search, q, id)) {
        std::fprintf(stderr, "search names: %s (%s) not found by %s\n", id.c_str(),
                     hex(names[i]).c_str(), hex(q).c_str());
        std::abort();
      }
    }
  }
  return 0;
}
