// A reader of tar streams as they arrive: ustar and old-style headers,
// the pax extended header's "path" record and GNU long names, sizes in
// octal or base-256. It is fed the archive's bytes in pieces of any size
// and hands over the content of the one member it looks for, never more
// than one piece at a time; nothing is held but the header being read.
//
// Thread safety: one object, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::dumpingest {

// The archive ended (two zero blocks, or the end of the bytes at a header)
// without the member (test with Is).
extern const base::Error kErrTarNoMember;

class TarMemberReader {
 public:
  // Looks for the entry named member, or "./" followed by member; its
  // content goes to sink, piece by piece, in order.
  TarMemberReader(std::string member, std::function<base::Error(std::string_view)> sink);
  ~TarMemberReader();
  TarMemberReader(TarMemberReader&&) noexcept;
  TarMemberReader& operator=(TarMemberReader&&) noexcept;

  // Takes the next bytes of the archive. Errors: the sink's (returned as
  // it is), "tar: corrupt header at byte N" (a checksum that does not
  // add up, a size that is not a number), "tar: bad pax header at byte N".
  // After the member's last byte, further bytes are read and dropped.
  base::Error Write(std::string_view bytes);
  // The end of the archive's bytes: kErrTarNoMember when the member was
  // not found, "tar: archive cut inside <member> (N of M bytes)" when the
  // bytes ended inside it, "tar: archive cut at byte N" when they ended
  // inside a header or another entry before it, else no error. After an
  // error of Write, that error.
  base::Error Finish();

  // True once the member's whole content went to the sink.
  bool done() const;
  // The member's size as its header gives it; -1 before it was found.
  int64_t memberSize() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace orvane::dumpingest
