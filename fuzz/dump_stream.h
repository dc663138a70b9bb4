// The dump readers' tokenizer under a fuzz entry point: the chunks a split
// cuts from a whole text, and the check that the streaming pipeline, fed
// the same text in small pieces with a small maximum token size, cuts the
// same chunks, or fails as too long exactly when one of them is longer
// than the maximum.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "dumpingest/stream.h"

namespace orvane::fuzz {

// The chunks of text as one whole, at its end: what the pipeline must cut.
inline std::vector<std::string> CutWhole(const dumpingest::SplitFn& split, std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const dumpingest::Split s = split(text, true);
    if (s.token) out.emplace_back(*s.token);
    if (s.advance == 0 || s.advance > text.size()) break;
    text.remove_prefix(s.advance);
  }
  return out;
}

inline void CheckStreamCuts(const char* target, const dumpingest::SplitFn& split,
                            std::string_view text, size_t piece, size_t maxToken,
                            const std::vector<std::string>& whole) {
  struct Collect final : dumpingest::RowWriter {
    base::Error Add(const dumpingest::Row& row) override {
      chunks.push_back(std::get<std::string>(row.at(0)));
      return base::Error();
    }
    std::vector<std::string> chunks;
  } collect;
  const dumpingest::Source source = [&](const dumpingest::ByteSink& sink) {
    for (size_t at = 0; at < text.size(); at += piece) {
      if (base::Error err = sink(text.substr(at, piece))) return err;
    }
    return base::Error();
  };
  const dumpingest::ParseFactory factory = [] {
    return [](std::string_view chunk, std::vector<dumpingest::Row>& out) {
      out.push_back(dumpingest::Row{std::string(chunk)});
    };
  };
  const base::Error err =
      dumpingest::Stream(base::Context::Background(), source, split, maxToken, 1, factory, collect);
  bool tooLong = false;
  for (const std::string& chunk : whole) tooLong = tooLong || chunk.size() > maxToken;
  if (tooLong != base::Is(err, dumpingest::kErrTokenTooLong)) {
    std::fprintf(stderr, "%s: %s\n", target,
                 tooLong ? "a chunk longer than the maximum was cut"
                         : "a chunk within the maximum was refused");
    std::abort();
  }
  if (!err && collect.chunks != whole) {
    std::fprintf(stderr, "%s: the pipeline cut other chunks than the whole text gives\n", target);
    std::abort();
  }
}

}  // namespace orvane::fuzz
