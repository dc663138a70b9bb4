// The main of every test binary. It runs GoogleTest as gtest_main does and,
// when ORVANE_CASE_RESULTS names a folder, writes one file there for each
// case that ends: its verdict on the first line ("PASSED", "FAILED" or
// "SKIPPED", then the case's name), then what the process printed while the
// case ran. Before a case starts it writes the case's name and the output's
// size so far into ".running", so that the group runner (run-group) can name
// a case that took the process down with it. ORVANE_CASE_OUTPUT names the
// file the runner sends the process's output to.
//
// A watchdog fails a case that runs longer than ORVANE_CASE_TIMEOUT seconds
// (600 unless set): a safety net only, far above any case's normal time. It
// writes the case's result and ends the process, and the runner runs the
// cases after it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// '/' cannot stand in a file name; parameterised cases carry it.
std::string fileNameOf(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '#';
  }
  return name;
}

long long outputSize(const std::string& output) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  struct stat st {};
  if (output.empty() || ::stat(output.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

// Writes path through a temporary file and a rename, so that a reader never
// sees half a file.
void writeWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string readRange(const std::string& path, long long from, long long to) {
  if (path.empty() || to <= from) return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::string text(static_cast<size_t>(to - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

class CaseResults : public testing::EmptyTestEventListener {
 public:
  CaseResults(std::string dir, std::string output, std::chrono::seconds limit)
      : dir_(std::move(dir)), output_(std::move(output)), limit_(limit) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~CaseResults() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    start_ = outputSize(output_);
    writeWhole(dir_ + "/.running", fullName(info) + "\n" + std::to_string(start_) + "\n");
    std::lock_guard<std::mutex> lock(mu_);
    running_ = fullName(info);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    cv_.notify_all();
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_.clear();
    }
    const testing::TestResult& r = *info.result();
    const char* verdict = r.Skipped() ? "SKIPPED" : r.Passed() ? "PASSED" : "FAILED";
    std::string text = std::string(verdict) + " " + fullName(info) + "\n";
    text += readRange(output_, start_, outputSize(output_));
    writeWhole(dir_ + "/" + fileNameOf(fullName(info)), text);
  }

 private:
  static std::string fullName(const testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (running_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) != std::cv_status::timeout) continue;
      if (running_.empty() || std::chrono::steady_clock::now() < deadline_) continue;
      std::string text = "FAILED " + running_ + "\n";
      text += readRange(output_, start_, outputSize(output_));
      text += "watchdog: the case did not end within " + std::to_string(limit_.count()) +
              " s; the process was ended\n";
      writeWhole(dir_ + "/" + fileNameOf(running_), text);
      std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", running_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::_Exit(124);
    }
  }

  std::string dir_;
  std::string output_;
  std::chrono::seconds limit_;
  long long start_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string running_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* dir = std::getenv("ORVANE_CASE_RESULTS"); dir && *dir) {
    const char* output = std::getenv("ORVANE_CASE_OUTPUT");
    const char* limit = std::getenv("ORVANE_CASE_TIMEOUT");
    const long seconds = limit && *limit ? std::strtol(limit, nullptr, 10) : 600;
    testing::UnitTest::GetInstance()->listeners().Append(
        new CaseResults(dir, output ? output : "", std::chrono::seconds(seconds > 0 ? seconds : 600)));
  }
  return RUN_ALL_TESTS();
}
