// Conversion between local paths and "file" URIs. The catalogue stores the
// URIs made here, so their exact form is stored data: "file://" followed by
// the percent-escaped path, drive paths with a leading slash
// ("file:///C:/Music"), UNC paths with their two slashes behind the empty
// authority ("file:////server/share").
#pragma once

#include <string>
#include <string_view>

namespace orvane::storage {

// The file URI of a local path. Every byte is escaped as "%XX" except ASCII
// letters and digits and - . _ ~ $ & + , / : ; = @. Pure; never fails.
std::string FileURI(std::string_view path);

// The local path of a file URI (exactly "file://" in lower case); any other
// text is returned unchanged. A host in the authority gives a UNC path
// ("//host/path"); a malformed URI gives the raw text behind "file://".
// Pure; never fails.
std::string LocalPath(std::string_view uri);

}  // namespace orvane::storage
