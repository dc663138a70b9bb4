// The identity of one version of a media source: the name under which the
// transcoders' loopback proxy serves it. Two versions of a file that differ
// in size, content digest or modification time get different identities.
#pragma once

#include <string>
#include <string_view>

#include "core/catalog.h"

namespace orvane::playback {

// 64 lower-case hexadecimal characters: the SHA-256 digest of the URI, the
// file's id, its size in decimal, its content hash and, only when present,
// its modification time in UTC (RFC 3339 with nanoseconds, trailing zeros
// dropped), each followed by one zero byte.
std::string playbackSourceIdentity(std::string_view uri, const core::File& file);

}  // namespace orvane::playback
