// The owner's choice of an entity's primary picture among its artwork rows
// (artwork_selections, slot "primary"). The artwork readers list the chosen
// row first and mark it selected; the choice is deleted with its row, and
// writes that fold duplicate rows together move it to the row they keep.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

const Error kErrArtworkCandidateNotFound = Error::Sentinel("artwork candidate not found");

namespace {

constexpr std::string_view kPrimarySlot = "primary";
constexpr std::string_view kDefaultSelectionSource = "user";
constexpr std::size_t kSelectionSourceMaxBytes = 64;

}  // namespace

base::Result<std::optional<ArtworkSelection>> artworkSelectionTx(const base::Context& ctx,
                                                                 sql::Tx& tx,
                                                                 std::string_view entityId) {
  std::optional<ArtworkSelection> sel;
  Error err = tx.QueryRow(
      ctx, "SELECT artwork_id,source FROM artwork_selections WHERE entity_id=? AND slot=?",
      {entityId, kPrimarySlot}, [&](const sql::Row& row) {
        sel = ArtworkSelection{row.Text(0), row.Text(1)};
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return sel;
}

Error Artworks::SetArtworkSelection(const base::Context& ctx, std::string_view entityId,
                                    std::string_view artworkId, std::string_view source) {
  const std::string_view entity = base::TrimSpace(entityId);
  const std::string_view artwork = base::TrimSpace(artworkId);
  if (entity.empty() || artwork.empty()) return kErrArtworkCandidateNotFound;
  const std::string_view trimmed = base::TrimSpace(source);
  const std::string_view chosenBy = trimmed.empty()
                                        ? kDefaultSelectionSource
                                        : base::TruncateUtf8(trimmed, kSelectionSourceMaxBytes);

  WriterHold hold = store_.HoldWriter();
  // Immediate: the transaction reads the row before it writes. An early
  // return rolls back as the transaction goes out of scope.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  bool owned = false;
  Error err = tx->QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM artwork WHERE id=? AND entity_id=?)",
                           {artwork, entity}, [&](const sql::Row& row) {
                             owned = row.Bool(0);
                             return Error();
                           });
  if (err) return err;
  if (!owned) return kErrArtworkCandidateNotFound;
  auto res = tx->Exec(ctx,
                      "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
                      "VALUES(?,?,?,?,?) ON CONFLICT(entity_id,slot) DO UPDATE SET "
                      "artwork_id=excluded.artwork_id,source=excluded.source,"
                      "updated_at=excluded.updated_at",
                      {entity, kPrimarySlot, artwork, chosenBy, base::FormatNineTime(now())});
  if (!res) return res.error();
  return tx->Commit();
}

}  // namespace orvane::graph
