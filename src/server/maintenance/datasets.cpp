// The reference datasets the Server holds: the IMDb index store behind the
// lookups of the repairs and backfills, answering through the
// "imdbdatasets" provider, and the Discogs and MusicBrainz index stores.
#include "server/maintenance/datasets.h"

#include <utility>

#include "enrich/imdb_datasets.h"

namespace orvane::server::inline maintenance {

namespace {

// The provider's input for one episode: its numbers and title as
// attributes, its identifiers as given.
enrich::Input providerInput(const IMDbEpisodeInput& in) {
  enrich::Input out{.modeId = in.modeId, .entityType = in.entityType};
  if (!in.externalIDs.empty()) out.entityId = in.externalIDs.front().entityId;
  out.attrs["title"] = in.title;
  out.attrs["season"] = in.season;
  out.attrs["episode"] = in.episode;
  out.externalIds = in.externalIDs;
  return out;
}

}  // namespace

IMDbDataset::IMDbDataset(std::shared_ptr<imdbds::Store> store)
    : store_(std::move(store)), provider_(enrich::NewIMDbDatasetsProvider(store_)) {}

bool IMDbDataset::Ready() { return store_->Ready(); }

dumpingest::Status IMDbDataset::Status() { return store_->Status(); }

base::Result<std::optional<IMDbEpisodeResult>> IMDbDataset::Enrich(const base::Context& ctx,
                                                                   const IMDbEpisodeInput& in) {
  auto outcome = provider_->Enrich(ctx, providerInput(in));
  if (!outcome) return outcome.error();
  if (!outcome->found || !outcome->result) return std::optional<IMDbEpisodeResult>();
  enrich::Result& r = *outcome->result;
  return std::optional<IMDbEpisodeResult>(
      IMDbEpisodeResult{.externalIDs = std::move(r.externalIds), .needsReview = r.needsReview});
}

std::vector<enrich::Credit> IMDbDataset::Credits(const base::Context& ctx, std::string_view tconst,
                                                 int64_t limit) {
  return enrich::IMDbCreditsToPeople(store_->Credits(ctx, tconst, limit));
}

std::unique_ptr<IMDbDataset> OpenIMDbDataset(std::string path) {
  return std::make_unique<IMDbDataset>(imdbds::Store::Open(std::move(path)));
}

DiscogsDataset::DiscogsDataset(std::shared_ptr<discogsds::Store> store)
    : store_(std::move(store)) {}

dumpingest::Status DiscogsDataset::Status() { return store_->Status(); }

std::unique_ptr<DiscogsDataset> OpenDiscogsDataset(std::string indexPath, std::string dumpDir) {
  return std::make_unique<DiscogsDataset>(
      discogsds::Store::Open(std::move(indexPath), std::move(dumpDir)));
}

MusicBrainzDataset::MusicBrainzDataset(std::shared_ptr<mbds::Store> store)
    : store_(std::move(store)) {}

dumpingest::Status MusicBrainzDataset::Status() { return store_->Status(); }

std::unique_ptr<MusicBrainzDataset> OpenMusicBrainzDataset(std::string indexPath,
                                                           std::string dumpDir) {
  return std::make_unique<MusicBrainzDataset>(
      mbds::Store::Open(std::move(indexPath), std::move(dumpDir)));
}

}  // namespace orvane::server::inline maintenance
