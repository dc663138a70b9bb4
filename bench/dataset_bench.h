// Helpers of the reference-dataset benchmarks (imdb_dataset_bench,
// discogs_dataset_bench, mb_dataset_bench): settings from the environment,
// whole files read, medians and quantiles, child processes timed with
// their peak RSS (wait4's ru_maxrss), lookups timed key by key and printed
// as a table, row counts and query plans read from a database file.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"

namespace orvane::bench::dataset {

using Clock = std::chrono::steady_clock;

// The value of an environment variable; fallback when it is unset or empty.
inline std::string envOr(const char* name, std::string fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? std::string(env) : fallback;
}

// The whole of a file; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which a share q of the sorted samples lie.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long maxRSSKiB = 0;
};

// Waits for the child pid and fills in its outcome and peak RSS.
inline ChildRun waitChild(pid_t pid, Clock::time_point start) {
  ChildRun run;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = seconds(Clock::now() - start);
  run.maxRSSKiB = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Runs argv (argv[0] looked up in PATH) with extra environment entries
// (ahead of this process's own),
// its standard output and error sent to the files named (or /dev/null),
// and waits for it.
inline ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& outPath, const std::string& errPath) {
  // Everything the child needs is made before the fork: this process may
  // have threads, so the child only calls what is safe after fork.
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* outFile = outPath.empty() ? "/dev/null" : outPath.c_str();
  const char* errFile = errPath.empty() ? "/dev/null" : errPath.c_str();
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int out = ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return waitChild(pid, start);
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Removes an index file and the files its build leaves beside it.
inline void removeIndex(const std::string& path) {
  for (const char* suffix : {"", ".tmp", ".lock", "-journal", ".tmp-journal"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
  }
}

// Runs sqlite3 with script on a fresh database work/import.db (the script
// is kept in work/import.sql, sqlite3's standard error in work/import.err)
// and waits for it.
inline ChildRun sqliteImport(const std::string& work, const std::string& script) {
  const std::string db = work + "/import.db";
  removeIndex(db);
  const std::string scriptPath = work + "/import.sql";
  if (FILE* f = std::fopen(scriptPath.c_str(), "wb")) {
    const bool written = std::fwrite(script.data(), 1, script.size(), f) == script.size();
    if (std::fclose(f) != 0 || !written) return {};
  } else {
    return {};
  }
  return runChild({"sh", "-c", "sqlite3 " + shellQuote(db) + " < " + shellQuote(scriptPath)}, {},
                  "", work + "/import.err");
}

struct LookupTimes {
  std::string name;
  std::vector<double> micros;  // sorted
  int found = 0;
  std::vector<std::pair<double, std::string>> slowest;  // the three slowest keys
};

// Times fn(i) for i in 0..n-1 (fn answers whether it found something);
// describe(i) names key i among the slowest.
template <typename Fn>
LookupTimes timeEach(std::string name, int n, Fn&& fn,
                     const std::function<std::string(int)>& describe) {
  LookupTimes t;
  t.name = std::move(name);
  std::vector<std::pair<double, int>> byKey;
  byKey.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const bool found = fn(i);
    byKey.emplace_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count(), i);
    if (found) ++t.found;
  }
  std::sort(byKey.begin(), byKey.end());
  for (const auto& [us, i] : byKey) t.micros.push_back(us);
  for (int k = 0; k < 3 && k < n; ++k) {
    const auto& [us, i] = byKey[byKey.size() - 1 - k];
    t.slowest.emplace_back(us, describe(i));
  }
  return t;
}

// Prints p50, p99, max, total and the share found of each lookup, then the
// slowest keys; answers whether every p99 is 1 ms or less.
inline bool printLookups(const std::vector<LookupTimes>& all, int keys) {
  std::printf("  %-16s %8s %8s %10s %8s %8s\n", "lookup", "p50", "p99", "max", "total", "found");
  bool within = true;
  for (const LookupTimes& t : all) {
    const double p99 = quantile(t.micros, 0.99);
    double total = 0;
    for (double us : t.micros) total += us;
    std::printf("  %-16s %8.1f %8.1f %10.1f %8.2f %7.1f%%\n", t.name.c_str(),
                quantile(t.micros, 0.5), p99, t.micros.back(), total / 1e6, 100.0 * t.found / keys);
    within = within && p99 <= 1000;
  }
  std::printf("  p99 <= 1 ms for every lookup: %s\n", within ? "yes" : "NO");
  std::printf("slowest keys (microseconds):\n");
  for (const LookupTimes& t : all) {
    for (const auto& [us, key] : t.slowest) {
      std::printf("  %-16s %10.1f  %s\n", t.name.c_str(), us, key.c_str());
    }
  }
  return within;
}

// The rows of a table of the database at path; -1 when it cannot be read.
inline int64_t countRows(const std::string& path, const std::string& table) {
  base::sqlite::ConnOptions o;
  o.filename = path;
  o.readOnly = true;
  auto conn = base::sqlite::Conn::Open(o);
  if (!conn) return -1;
  int64_t n = -1;
  (void)(*conn)->QueryRow(base::Context::Background(), "SELECT count(*) FROM " + table, {},
                          [&](const base::sqlite::Row& row) {
                            n = row.Int(0);
                            return base::Error();
                          });
  return n;
}

// Prints EXPLAIN QUERY PLAN of each query text (with name, sql and args,
// the number of placeholders) on the database at path. SQLite plans a
// statement when it is prepared, before any argument is bound, so the
// texts are explained without arguments. False when the database cannot
// be opened (the error goes to standard error after program).
template <typename QueryTexts>
bool printQueryPlans(const char* program, const std::string& path, const QueryTexts& texts) {
  namespace sql = base::sqlite;
  sql::ConnOptions o;
  o.filename = path;
  o.readOnly = true;
  auto conn = sql::Conn::Open(o);
  if (!conn) {
    std::fprintf(stderr, "%s: %s\n", program, conn.error().message().c_str());
    return false;
  }
  for (const auto& q : texts) {
    std::printf("EXPLAIN QUERY PLAN %s:\n", q.name.c_str());
    const sql::Args nulls(q.args);  // NULL for every placeholder
    const base::Error err =
        (*conn)->Query(base::Context::Background(), "EXPLAIN QUERY PLAN " + q.sql, nulls,
                       [&](const sql::Row& row) {
                         std::printf("  %3lld %3lld  %s\n", static_cast<long long>(row.Int(0)),
                                     static_cast<long long>(row.Int(1)), row.Text(3).c_str());
                         return base::Error();
                       });
    if (err) std::printf("  (%s)\n", err.message().c_str());
  }
  return true;
}

}  // namespace orvane::bench::dataset
