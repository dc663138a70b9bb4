// Build step: writes the web client's folder, and the vendored files that
// the vendor folder's files.txt pins, as C++ source for the server program.
// Usage: orvane_webembed_tool <web folder> <output .cpp> [<vendor folder>
// [<built vendor folder>]]; the built folder holds files the build made from
// pinned vendored ones, served under vendor/ too.
// A missing vendored file or a wrong digest fails the build. The output is
// rewritten only when its text changes, so an unchanged client rebuilds
// nothing.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "webembed/web_bundle.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr,
                 "usage: %s <web folder> <output .cpp> [<vendor folder> [<built vendor folder>]]\n",
                 argv[0]);
    return 2;
  }
  auto bundle = orvane::webembed::LoadWebBundle(argv[1], argc >= 4 ? argv[3] : "",
                                                argc == 5 ? argv[4] : "");
  if (!bundle) {
    std::fprintf(stderr, "webembed: %s\n", bundle.error().message().c_str());
    return 1;
  }
  const std::string source = orvane::webembed::RenderBundleSource(*bundle);
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream text;
    if (old) text << old.rdbuf();
    if (old && text.str() == source) return 0;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out) {
    std::fprintf(stderr, "webembed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
