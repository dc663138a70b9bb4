// A stand-in for the server that the tray supervises in the wine test: a
// console program named orvaned.exe that takes the server's arguments, prints
// lines on both output streams, answers GET /api/health with the nonce the
// tray gave it and misbehaves on request.
//
//   orvaned.exe -version                     prints the version and ends
//   orvaned.exe -addr H:P -db D -plugins P   serves the health answer on H:P
//
// The version is the one in the program's own file name (a copy named
// orvaned-9.9.9.exe prints 9.9.9), else 1.0.0.
//
// It prints the tool paths it was given (QUORVEX_FFMPEG and its siblings).
//
// Misbehaviour, read from files in the program's folder at every start:
//   fake-orvaned-modes.txt   words, each a mode for every start:
//     never-healthy   the health answer carries no nonce (an older server)
//     exit-at-start   exits with status 5 before it answers anything
//     ignore-break    the console break event is ignored
//     spawn-child     starts a copy of itself that only sleeps, and appends
//                     "<own pid> <child pid>" as a line to fake-orvaned-pids.txt
// and at any time:
//   fake-orvaned-crash.txt   when it appears, the running server that takes it
//     first (renames it to fake-orvaned-crash.taken) exits with status 3.

// Winsock's header must come before windows.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kCrashStatus = 3;
constexpr int kEarlyExitStatus = 5;

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring folderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// "orvaned-1.2.3.exe" gives 1.2.3; any other name the default.
std::string versionFromName(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  const std::wstring prefix = L"orvaned-", suffix = L".exe";
  if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return narrow(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  }
  return "1.0.0";
}

void say(FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

std::string readFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Modes {
  bool neverHealthy = false;
  bool ignoreBreak = false;
  bool spawnChild = false;
  bool exitAtStart = false;
  std::string text;  // the words read, for the start-up line
};

Modes readModes(const std::wstring& folder) {
  Modes modes;
  std::istringstream words(readFile(folder + L"\\fake-orvaned-modes.txt"));
  for (std::string word; words >> word;) {
    if (word == "never-healthy") {
      modes.neverHealthy = true;
    } else if (word == "ignore-break") {
      modes.ignoreBreak = true;
    } else if (word == "spawn-child") {
      modes.spawnChild = true;
    } else if (word == "exit-at-start") {
      modes.exitAtStart = true;
    } else {
      say(stderr, "unknown mode " + word);
      continue;
    }
    modes.text += " " + word;
  }
  return modes;
}

// Looks for the crash request; renaming is atomic, so of several servers
// in one folder exactly one takes it.
[[noreturn]] void crashOnRequest(std::wstring folder) {
  std::wstring request = folder + L"\\fake-orvaned-crash.txt";
  std::wstring taken = folder + L"\\fake-orvaned-crash.taken";
  while (!MoveFileExW(request.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) Sleep(50);
  say(stderr, "crashing with status " + std::to_string(kCrashStatus));
  ExitProcess(kCrashStatus);
}

std::atomic<bool> fakeIgnoreBreak{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (fakeIgnoreBreak) {
    say(stderr, "console event " + std::to_string(event) + " ignored");
    return TRUE;
  }
  say(stderr, "console event " + std::to_string(event) + "; shutting down");
  ExitProcess(0);
}

// Starts a copy of this program that sleeps until it is killed, and notes
// both process ids for the test.
void spawnChild(const std::wstring& self, const std::wstring& folder) {
  std::wstring commandLine = L"\"" + self + L"\" -child";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, folder.c_str(), &startup, &info)) {
    say(stderr, "spawn child failed: error " + std::to_string(GetLastError()));
    std::exit(4);
  }
  std::string line =
      std::to_string(GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n";
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  FILE* pids = _wfopen((folder + L"\\fake-orvaned-pids.txt").c_str(), L"ab");
  if (pids == nullptr) {
    say(stderr, "cannot write the pid file");
    std::exit(4);
  }
  std::fputs(line.c_str(), pids);
  std::fclose(pids);
  say(stdout, "spawned child pid " + std::to_string(info.dwProcessId));
}

// "127.0.0.1:8080" or "[::1]:8080" into host and port.
bool splitAddress(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty() && !port.empty();
}

SOCKET listenOn(const std::string& addr) {
  std::string host, port;
  if (!splitAddress(addr, host, port)) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return INVALID_SOCKET;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET &&
      (bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || listen(s, 16) != 0)) {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  return s;
}

// Reads one request head and answers it.
void answer(SOCKET client, const std::string& nonce, bool neverHealthy) {
  DWORD timeoutMs = 2000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof timeoutMs);
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    int n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, n);
  }
  bool health = request.rfind("GET /api/health ", 0) == 0;
  std::string body, status;
  if (!health) {
    status = "404 Not Found";
    body = R"({"error":"not found"})";
  } else {
    status = "200 OK";
    body = neverHealthy ? R"({"ok":true})" : R"({"ok":true,"nonce":")" + nonce + "\"}";
  }
  std::string reply =
      "HTTP/1.1 " + status +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  send(client, reply.data(), static_cast<int>(reply.size()), 0);
  shutdown(client, SD_SEND);
  closesocket(client);
}

std::string argAfter(int argc, wchar_t** argv, const wchar_t* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], name) == 0) return narrow(argv[i + 1]);
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self = ownPath();
  std::wstring folder = folderOf(self);
  if (argc == 2 && std::wcscmp(argv[1], L"-version") == 0) {
    say(stdout, versionFromName(self));
    return 0;
  }
  if (argc == 2 && std::wcscmp(argv[1], L"-child") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  std::string addr = argAfter(argc, argv, L"-addr");
  std::string db = argAfter(argc, argv, L"-db");
  std::string plugins = argAfter(argc, argv, L"-plugins");
  if (addr.empty() || db.empty() || plugins.empty()) {
    say(stderr, "usage: orvaned.exe -addr HOST:PORT -db PATH -plugins DIR | -version");
    return 2;
  }
  const char* nonceVar = std::getenv("QUORVEX_HEALTH_NONCE");
  std::string nonce = nonceVar ? nonceVar : "";

  Modes modes = readModes(folder);
  fakeIgnoreBreak = modes.ignoreBreak;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  say(stderr, "fake orvaned modes:" + (modes.text.empty() ? std::string(" none") : modes.text));
  std::string tools;
  for (const char* name : {"QUORVEX_FFMPEG", "QUORVEX_FFPROBE", "QUORVEX_FPCALC"}) {
    if (const char* value = std::getenv(name)) tools += std::string(" ") + name + "=" + value;
  }
  say(stderr, "fake orvaned tool paths:" + (tools.empty() ? std::string(" none") : tools));
  if (modes.spawnChild) spawnChild(self, folder);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    say(stderr, "WSAStartup failed");
    return 4;
  }
  SOCKET listener = listenOn(addr);
  if (listener == INVALID_SOCKET) {
    say(stderr, "cannot listen on " + addr + ": error " + std::to_string(WSAGetLastError()));
    return 4;
  }
  say(stdout, "fake orvaned " + versionFromName(self) + " pid " +
                  std::to_string(GetCurrentProcessId()) + " listening on " + addr + ", db " + db +
                  ", plugins " + plugins + (nonce.empty() ? ", no nonce" : ", nonce set"));
  if (modes.exitAtStart) {
    say(stderr, "exiting before serving with status " + std::to_string(kEarlyExitStatus));
    return kEarlyExitStatus;
  }

  std::thread(crashOnRequest, folder).detach();
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client != INVALID_SOCKET) answer(client, nonce, modes.neverHealthy);
  }
}
