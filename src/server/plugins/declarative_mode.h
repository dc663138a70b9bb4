// The declarative media mode: a media mode made entirely from one mode
// declaration of a "mode" plug-in. It recognises files by extension, walks
// a library's folders depth first (at most 80 folders deep, at most a cap
// of recognised files per scan) and imports every recognised file as one
// entity of the mode, named by the declaration's scanner rules: variables
// from the file name, an optional RE2 title pattern with named groups, and
// templates for the title and each attribute.
//
// A mode is not changed after it is made and may be used by several tasks
// at once; all the state of a scan lives in that scan's call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/mode.h"
#include "server/plugins/manifest.h"

namespace orvane::server::plugins {

// The most folders below a library folder a scan walks.
inline constexpr int kMaxModeScanDepth = 80;
// The most recognised files one scan imports.
inline constexpr int64_t kMaxModeScanFiles = 2000000;

// The declaration with every empty member given its default (the mode's
// id, name, library type, entity type "<id>.item", scanner types and the
// navigation section of the entity type's plural).
ModeDeclaration normalizeModeDeclaration(const Plugin& plugin, ModeDeclaration decl);
// The route slug of a label: lower-case ASCII letters and digits, every
// run of other characters one "-", none at either end.
std::string slug(std::string_view text);

// The naming of one file: "filename", "basename", "title", "ext" and the
// named groups of the title pattern when it matches.
using NamingVars = std::map<std::string, std::string, std::less<>>;
// The title of a text: "_" and "." as blanks, white space runs as one
// blank, trimmed.
std::string cleanTitle(std::string_view text);
// The template with each "{{name}}" and "{{ name }}" of a variable replaced
// by its value in one left-to-right pass (values are never rescanned),
// trimmed; a blank template renders "".
std::string renderTemplate(std::string_view tmpl, const NamingVars& vars);
// The sort form of a title: a leading "The ", "A " or "An " (any case)
// moved behind the rest after ", ".
std::string sortTitle(std::string_view title);

struct DeclarativeModeOptions {
  int64_t maxFiles = kMaxModeScanFiles;  // tests lower it
};

// A new mode for one declaration of plugin. Never fails: blank extensions
// are dropped and a title pattern that does not compile is no pattern.
std::shared_ptr<core::ServerMode> NewDeclarativeMode(const Plugin& plugin, ModeDeclaration decl,
                                                     DeclarativeModeOptions options = {});

}  // namespace orvane::server::plugins
