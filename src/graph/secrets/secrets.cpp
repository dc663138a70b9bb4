// The secret store of the catalogue: references to sealed secrets.
#include "graph/secrets/secrets.h"

#include "base/text.h"
#include "base/time.h"
#include "graph/store.h"
#include "secrets/sealer.h"

namespace orvane::graph {

namespace sql = base::sqlite;

// The header's extern declaration gives this const external linkage, so callers can test for it
// with Is.
const base::Error kErrSecretStorageUnavailable =
    base::Error::Sentinel("secure SMB credential storage is unavailable on this platform");

namespace {

const base::Error kErrEmptyRef = base::Error::Sentinel("secrets: empty reference");

}  // namespace

// The sealer is checked before the reference, so a blank ref without a sealer answers the storage
// error. Trimming serves the blank check alone: ref is stored as given, so " a" and "a" are two
// different rows.
base::Error Secrets::Put(const base::Context& ctx, std::string_view ref, std::string_view secret) {
  const secrets::Sealer* sealer = store_.secretSealer();
  if (sealer == nullptr) return kErrSecretStorageUnavailable;
  if (base::TrimSpace(ref).empty()) return kErrEmptyRef;
  // Sealing comes before the write begins, so a failed seal leaves whatever row ref already had
  // untouched.
  auto sealed = sealer->Seal(secret);
  if (!sealed) return sealed.error();
  const std::string stamp = base::FormatNineTime(now());
  return store_.RunSecureDeleteWrite(ctx, [&](sql::Executor& db) {
    auto res = db.Exec(ctx,
                       "INSERT INTO secrets(ref,value,updated_at) VALUES(?,?,?) "
                       "ON CONFLICT(ref) DO UPDATE SET value=excluded.value, "
                       "updated_at=excluded.updated_at",
                       {ref, *sealed, stamp});
    return res ? base::Error() : res.error();
  });
}

base::Result<std::string> Secrets::Get(const base::Context& ctx, std::string_view ref) {
  const secrets::Sealer* sealer = store_.secretSealer();
  if (sealer == nullptr) return kErrSecretStorageUnavailable;
  std::string sealed;
  base::Error err = store_.readDB().QueryRow(ctx, "SELECT value FROM secrets WHERE ref=?", {ref},
                                             [&](const sql::Row& row) {
                                               sealed = row.Text(0);
                                               return base::Error();
                                             });
  // A missing row leaves here as kErrNoRows, so Open never runs on the empty initial text.
  if (err) return err;
  return sealer->Open(sealed);
}

base::Error Secrets::Delete(const base::Context& ctx, std::string_view ref) {
  // Nothing is sealed or opened in this method; the check makes Delete refuse in the same case as
  // Put and Get.
  if (store_.secretSealer() == nullptr) return kErrSecretStorageUnavailable;
  return store_.RunSecureDeleteWrite(ctx, [&](sql::Executor& db) {
    auto res = db.Exec(ctx, "DELETE FROM secrets WHERE ref=?", {ref});
    return res ? base::Error() : res.error();
  });
}

}  // namespace orvane::graph
