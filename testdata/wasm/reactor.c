/* A wasi-libc reactor: allocates with malloc and tries what WASI offers
 * (standard output, the environment, a file); its output reports each
 * after the input: "IN|stdout:N|env:none|open:failed". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((export_name("alloc"))) void* wasm_alloc(int n) { return malloc((size_t)n); }

__attribute__((export_name("Enrich"))) unsigned long long Enrich(const char* in, int len) {
  int printed = printf("hello from the module\n");
  int flushed = fflush(stdout);
  const char* home = getenv("HOME");
  FILE* f = fopen("/etc/passwd", "r");
  char* out = malloc((size_t)len + 128);
  memcpy(out, in, (size_t)len);
  int n = len + snprintf(out + len, 128, "|stdout:%s|env:%s|open:%s",
                         flushed == 0 && printed > 0 ? "ok" : "failed", home ? "set" : "none",
                         f ? "ok" : "failed");
  return ((unsigned long long)(unsigned)out << 32) | (unsigned)n;
}
