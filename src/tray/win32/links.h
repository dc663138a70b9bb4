// How the tray tells a link from a file on Windows, where libstdc++'s
// std::filesystem follows every link: a staged copy that is a symbolic link,
// a junction or any other reparse point is never started.
#pragma once

#include "tray/staged.h"
#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// True for a path whose attributes carry FILE_ATTRIBUTE_REPARSE_POINT; a
// path that cannot be examined counts as no link (the staged-copy rules then
// refuse it as missing). Borrows api, which must outlive the check.
LinkCheck ReparsePointCheck(const Api& api);

}  // namespace orvane::tray::win32
