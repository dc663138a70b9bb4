#include "imdbds/store.h"

#include <utility>

#include "imdbds/schema.h"

namespace orvane::imdbds {

namespace {

dumpingest::IndexSpec indexSpec() {
  dumpingest::IndexSpec spec;
  spec.logPrefix = "imdbds: ";
  spec.currentSchema = std::string(kSchemaVersion);
  return spec;
}

}  // namespace

Store::Store(std::string path, StoreOptions opts)
    : opts_(std::move(opts)), index_(std::move(path), indexSpec()) {}

Store::~Store() { (void)Close(); }

std::unique_ptr<Store> Store::Open(std::string path, StoreOptions opts) {
  return std::unique_ptr<Store>(new Store(std::move(path), std::move(opts)));
}

base::Error Store::Close() { return index_.Close(); }

bool Store::Ready() { return index_.Ready(); }

dumpingest::Status Store::Status() { return index_.GetStatus(); }

base::Error Store::Refresh(const base::Context& ctx) {
  (void)ctx;
  return base::Error::New("imdbds: refresh not available yet");
}

}  // namespace orvane::imdbds
