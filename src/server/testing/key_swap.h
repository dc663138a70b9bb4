// Test helper for secrets sealed under a key the catalogue no longer has:
// binds sealers over fixed keys to a store, one after the other, as a
// catalogue restored without its key file would meet them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/store.h"
#include "secrets/sealer.h"

namespace orvane::server::testing {

// Keeps every sealer it bound alive until it goes, and unbinds the store's
// sealer first. store must outlive it.
class KeySwap {
 public:
  explicit KeySwap(graph::Store& store) : store_(store) {}
  ~KeySwap() { store_.BindSecretSealer(nullptr); }
  KeySwap(const KeySwap&) = delete;
  KeySwap& operator=(const KeySwap&) = delete;

  // Binds a sealer whose key is 32 bytes of fill.
  void Bind(char fill) {
    auto sealer = secrets::NewAESGCMSealer(std::string(32, fill));
    ASSERT_TRUE(sealer) << sealer.error().message();
    store_.BindSecretSealer(sealer->get());
    sealers_.push_back(std::move(*sealer));
  }

 private:
  graph::Store& store_;
  std::vector<std::unique_ptr<secrets::Sealer>> sealers_;
};

}  // namespace orvane::server::testing
