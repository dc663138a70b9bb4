/* A freestanding module that calls the host functions. Its input is a JSON
 * string "COMMAND NUMBER TEXT"; its output is "CODE|BYTES" for one call
 * (BYTES: what the call wrote), or what the command says. */
typedef unsigned int u32;
typedef unsigned long long u64;

__attribute__((import_module("quorvex"), import_name("fetch"))) int q_fetch(const char* url,
                                                                            int len, char* out,
                                                                            int cap);
__attribute__((import_module("quorvex"), import_name("plugin_read"))) int q_read(const char* path,
                                                                                 int len, char* out,
                                                                                 int cap);
__attribute__((import_module("quorvex"), import_name("log"))) void q_log(const char* text, int len);

/* With no C library linked in, the compiler may still emit calls to memcpy and memset, so the
   module defines both. */
void* memcpy(void* d, const void* s, unsigned long n) {
  char* dp = d;
  const char* sp = s;
  while (n--) *dp++ = *sp++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  char* dp = d;
  while (n--) *dp++ = (char)c;
  return d;
}

static char heap[2 << 20];
static u32 heap_used;
static char result[4 << 20];
static char out[64];

/* Bump allocation: the returned block starts where the last one ended, unaligned, and nothing is
   ever given back. */
__attribute__((export_name("alloc"))) char* alloc(int n) {
  char* p = heap + heap_used;
  heap_used += (u32)n;
  return p;
}

static int same(const char* a, int alen, const char* b) {
  int i = 0;
  for (; i < alen && b[i]; ++i)
    if (a[i] != b[i]) return 0;
  /* Both must end together: "fetch" against "fetchbad" stops at i = 5 with b[5] = 'b', so it is no
     match. */
  return i == alen && b[i] == 0;
}

static int put_int(char* p, int v) {
  char tmp[16];
  int n = 0, len = 0;
  unsigned u = v < 0 ? (unsigned)-v : (unsigned)v;
  if (v < 0) p[len++] = '-';
  /* Digits come out lowest first and are reversed below; the do loop makes 0 print as "0". */
  do {
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) p[len++] = tmp[--n];
  return len;
}

/* Address in the high 32 bits, length in the low 32: address 1024 with length 5 gives 1024 * 2^32
   + 5. */
static u64 pack(const char* p, int len) { return ((u64)(u32)p << 32) | (u32)len; }

/* "CODE|" and up to 32 bytes of what was written. */
static u64 code_out(int code, const char* bytes) {
  /* The longest text is 10 digits, '|' and 32 bytes, 43 in all, which fits out. A zero or negative
     code copies no bytes. */
  int n = put_int(out, code);
  out[n++] = '|';
  for (int i = 0; i < code && i < 32; ++i) out[n++] = bytes[i];
  return pack(out, n);
}

__attribute__((export_name("Enrich"))) u64 Enrich(const char* in, int len) {
  if (len < 2) return 0;
  const char* p = in + 1;
  const char* end = in + len - 1; /* the closing quote */
  /* For "fetch 16 abc" in its quotes, len is 14, cmdlen 5, num 16 and arglen 3. JSON escapes are
     not decoded. */
  const char* cmd = p;
  while (p < end && *p != ' ') ++p;
  int cmdlen = (int)(p - cmd);
  if (p < end) ++p;
  int num = 0;
  while (p < end && *p >= '0' && *p <= '9') num = num * 10 + (*p++ - '0');
  if (p < end) ++p;
  const char* arg = p;
  int arglen = (int)(end - p);

  if (same(cmd, cmdlen, "fetch")) return code_out(q_fetch(arg, arglen, result, num), result);
  if (same(cmd, cmdlen, "read")) return code_out(q_read(arg, arglen, result, num), result);
  /* The 16 bytes from 0xfffffff0 end exactly at 2^32, so a 32-bit sum of address and length wraps
     to 0. */
  if (same(cmd, cmdlen, "fetchbad"))
    return code_out(q_fetch((const char*)0xfffffff0u, 16, result, num), result);
  if (same(cmd, cmdlen, "readbad"))
    return code_out(q_read((const char*)0xfffffff0u, 16, result, num), result);
  if (same(cmd, cmdlen, "fetchlong")) return code_out(q_fetch(heap, 4097, result, num), result);
  /* Only 256 addresses remain above 0xffffff00. The bytes reported still come from result, not
     from that address. */
  if (same(cmd, cmdlen, "fetchout"))
    return code_out(q_fetch(arg, arglen, (char*)0xffffff00u, num), result);
  /* Keeps the codes of calls 32 and 33 out of 40 and returns them as "C32,C33", without the '|'
     form. */
  if (same(cmd, cmdlen, "fetchmany")) {
    int c32 = 0, c33 = 0;
    for (int i = 1; i <= 40; ++i) {
      int c = q_fetch(arg, arglen, result, num);
      if (i == 32) c32 = c;
      if (i == 33) c33 = c;
    }
    int n = put_int(out, c32);
    out[n++] = ',';
    n += put_int(out + n, c33);
    return pack(out, n);
  }
  if (same(cmd, cmdlen, "log")) {
    q_log(arg, arglen);
    return code_out(0, result);
  }
  if (same(cmd, cmdlen, "logctl")) {
    /* The literal is split because "\x01b" would read as one hex escape; joined, it is 8 bytes. */
    q_log(
        " a\x01"
        "b\nc\x7f ",
        8);
    return code_out(0, result);
  }
  if (same(cmd, cmdlen, "logmany")) {
    for (int i = 0; i < 100; ++i) q_log("many", 4);
    return code_out(0, result);
  }
  if (same(cmd, cmdlen, "logsize")) {
    for (int i = 0; i < num; ++i) result[i] = 'a';
    q_log(result, num);
    return code_out(0, result);
  }
  return 0;
}
