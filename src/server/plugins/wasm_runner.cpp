// One call of a plug-in module on wabt's interpreter, with the host module
// "quorvex" served through the server and a WASI preview 1 that offers
// nothing: no arguments, environment, directories or streams.
#include "server/plugins/wasm_runner.h"

#include <seccomp.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugins/wasm_frame.h"
#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace orvane::server::plugins {
namespace {

namespace wi = wabt::interp;
namespace wf = wasmframe;

// These bounds are in bytes: 16 MiB for the module, 1 MiB for the input and 4 MiB for the result.
// The first two are handed to readFrame, while kRunnerMaxOutput is checked in runnerCall before
// the result is copied out of the module's memory.
constexpr std::size_t kRunnerMaxModule = 16777216;
constexpr std::size_t kRunnerMaxInput = 1048576;
constexpr std::size_t kRunnerMaxOutput = 4194304;
constexpr std::size_t kRunnerMaxHostResult = 3145728;
// Applies to the text argument of both fetch and plugin_read. A longer text is not cut:
// wasmReadString yields nothing for it.
constexpr std::size_t kRunnerMaxURLText = 4096;
constexpr std::size_t kRunnerMaxLogText = 8192;
// A reply carries a 4-byte code ahead of its data, so the largest reply is 3145728 + 4 = 3145732
// bytes.
constexpr std::size_t kRunnerMaxReply = kRunnerMaxHostResult + 4;

// WASI errno values.
constexpr int32_t kWasiSuccess = 0;
constexpr int32_t kWasiBadf = 8;
constexpr int32_t kWasiFault = 21;
constexpr int32_t kWasiNosys = 52;

// One runner's state shared by the host functions.
struct RunnerState {
  int inFd = 0;
  int outFd = 1;
  // Set by runnerCall before any host function is made, and valid only until runnerCall returns,
  // since it points at a local there.
  wi::Store* store = nullptr;
  wi::Memory::Ptr memory;  // the module's exported memory, once instantiated
  bool lost = false;       // the server's side of the pipe failed
};

// The text at [addr, addr+len) of the memory, when it lies inside and holds
// at most max bytes.
std::optional<std::string_view> wasmReadString(RunnerState& st, uint32_t addr, uint32_t len,
                                               std::size_t max) {
  // The memory is null until runnerCall has found an exported one, and a module without one can
  // still reach a host function from _initialize. The view points straight into linear memory, so
  // it must be used up before module code runs again and writes to or grows that memory.
  if (!st.memory || len > max || !st.memory->IsValidAccess(addr, 0, len)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(st.memory->UnsafeData()) + addr, len);
}

// Returns false and writes nothing unless all four bytes lie inside the memory.
bool runnerWriteU32(RunnerState& st, uint32_t addr, uint32_t v) {
  if (!st.memory || !st.memory->IsValidAccess(addr, 0, 4)) return false;
  // WebAssembly memory is little-endian whatever the host is, so the bytes are stored one by one,
  // lowest first: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) st.memory->UnsafeData()[addr + i] = (v >> (8 * i)) & 0xff;
  return true;
}

// A fetch or plugin_read: the server decides the code; a result it sends
// is written here, where a range outside memory makes the code -1.
wabt::Result runnerHostCall(RunnerState& st, wf::Type type, const wi::Values& params,
                            wi::Values& results, wi::Trap::Ptr* trap) {
  // The four reads rely on the "iiii" signature given in runnerImport. Linking compares it with
  // the type the module declares, so no other count or type of arguments arrives here.
  const uint32_t addr = params[0].Get<uint32_t>();
  const uint32_t len = params[1].Get<uint32_t>();
  const uint32_t out = params[2].Get<uint32_t>();
  const uint32_t cap = params[3].Get<uint32_t>();
  // A text that is too long or outside memory is not an error on this side. The frame still goes
  // out, with an empty text and the flag false, and the server picks the code for it.
  auto text = wasmReadString(st, addr, len, kRunnerMaxURLText);
  wf::Frame reply;
  // The order matters: the request is written, then the read blocks for its one reply. The payload
  // must hold at least 4 bytes before getU32 may read the code from it.
  if (!wf::writeFrame(st.outFd, type,
                      wf::hostCallPayload(cap, text.has_value(), text.value_or(""))) ||
      wf::readFrame(st.inFd, kRunnerMaxReply, reply) != wf::ReadStatus::kOk ||
      reply.type != wf::Type::kReply || reply.payload.size() < 4) {
    // With lost set, runWASMRunner writes no final frame and exits with 1. The trap unwinds the
    // module at once, so it cannot go on with a result it never got.
    st.lost = true;
    *trap = wi::Trap::New(*st.store, "wasm host connection lost");
    return wabt::Result::Error;
  }
  // The code travels as unsigned 32 bits, so 0xffffffff turns into -1 here. A negative code goes
  // back to the module as it is, and data sent with it is ignored.
  auto code = static_cast<int32_t>(wf::getU32(reply.payload));
  const std::string_view data = std::string_view(reply.payload).substr(4);
  if (code >= 0) {
    // A code of 0 or more is also the byte count, and must equal the data that came: code 5 with 3
    // bytes gives -1. The data must also fit the module's own cap and lie inside memory at out, so
    // nothing is ever written in part.
    if (data.size() != static_cast<std::size_t>(code) || data.size() > cap || !st.memory ||
        !st.memory->IsValidAccess(out, 0, data.size())) {
      code = -1;
    } else if (!data.empty()) {
      // The data pointer is fetched at the moment of use, since growing the memory can move its
      // buffer.
      std::memcpy(st.memory->UnsafeData() + out, data.data(), data.size());
    }
  }
  results[0] = wi::Value::Make(code);
  return wabt::Result::Ok;
}

wabt::Result runnerLog(RunnerState& st, const wi::Values& params, wi::Trap::Ptr* trap) {
  auto text =
      wasmReadString(st, params[0].Get<uint32_t>(), params[1].Get<uint32_t>(), kRunnerMaxLogText);
  if (!text) return wabt::Result::Ok;  // too long or outside memory: ignored
  // Logging is one-way. No reply is read, so the server must not answer a kLog frame, or the next
  // fetch would take that answer for its own.
  if (!wf::writeFrame(st.outFd, wf::Type::kLog, *text)) {
    st.lost = true;
    *trap = wi::Trap::New(*st.store, "wasm host connection lost");
    return wabt::Result::Error;
  }
  return wabt::Result::Ok;
}

// One character gives one type, in order: "iIi" is i32, i64, i32, and an empty text is no types.
// Every character but 'I' counts as i32.
wi::ValueTypes runnerTypes(std::string_view sig) {
  wi::ValueTypes out;
  for (char c : sig) out.push_back(c == 'I' ? wabt::Type::I64 : wabt::Type::I32);
  return out;
}

// The WASI preview 1 functions a wasi-libc module imports: parameters ('i'
// i32, 'I' i64) and what each does. Every one answers an errno as i32 but
// proc_exit, which ends the call.
struct RunnerWasiFunc {
  const char* params;
  // kNothing succeeds and writes nothing, kZeroSizes stores two zero counts, kClock stores a
  // 64-bit time, and kBadf and kNosys only answer their errno. kExit is the one kind without a
  // result.
  enum Kind { kBadf, kNosys, kZeroSizes, kNothing, kClock, kExit } kind;
};

// The keys and signatures are string literals and the table is static, so views and iterators into
// it stay good for the whole process.
const std::map<std::string_view, RunnerWasiFunc>& runnerWasiTable() {
  using K = RunnerWasiFunc;
  // A signature here must match the one the module imports exactly, or instantiation fails for
  // that module. The check covers each import, also one the module never calls.
  static const std::map<std::string_view, RunnerWasiFunc> table = {
      {"args_get", {"ii", K::kNothing}},
      {"args_sizes_get", {"ii", K::kZeroSizes}},
      {"environ_get", {"ii", K::kNothing}},
      {"environ_sizes_get", {"ii", K::kZeroSizes}},
      {"clock_res_get", {"ii", K::kClock}},
      {"clock_time_get", {"iIi", K::kClock}},
      {"fd_advise", {"iIIi", K::kBadf}},
      {"fd_allocate", {"iII", K::kBadf}},
      {"fd_close", {"i", K::kBadf}},
      {"fd_datasync", {"i", K::kBadf}},
      {"fd_fdstat_get", {"ii", K::kBadf}},
      {"fd_fdstat_set_flags", {"ii", K::kBadf}},
      {"fd_fdstat_set_rights", {"iII", K::kBadf}},
      {"fd_filestat_get", {"ii", K::kBadf}},
      {"fd_filestat_set_size", {"iI", K::kBadf}},
      {"fd_filestat_set_times", {"iIIi", K::kBadf}},
      {"fd_pread", {"iiiIi", K::kBadf}},
      {"fd_prestat_get", {"ii", K::kBadf}},
      {"fd_prestat_dir_name", {"iii", K::kBadf}},
      {"fd_pwrite", {"iiiIi", K::kBadf}},
      {"fd_read", {"iiii", K::kBadf}},
      {"fd_readdir", {"iiiIi", K::kBadf}},
      {"fd_renumber", {"ii", K::kBadf}},
      {"fd_seek", {"iIii", K::kBadf}},
      {"fd_sync", {"i", K::kBadf}},
      {"fd_tell", {"ii", K::kBadf}},
      {"fd_write", {"iiii", K::kBadf}},
      {"path_create_directory", {"iii", K::kBadf}},
      {"path_filestat_get", {"iiiii", K::kBadf}},
      {"path_filestat_set_times", {"iiiiIIi", K::kBadf}},
      {"path_link", {"iiiiiii", K::kBadf}},
      {"path_open", {"iiiiiIIii", K::kBadf}},
      {"path_readlink", {"iiiiii", K::kBadf}},
      {"path_remove_directory", {"iii", K::kBadf}},
      {"path_rename", {"iiiiii", K::kBadf}},
      {"path_symlink", {"iiiii", K::kBadf}},
      {"path_unlink_file", {"iii", K::kBadf}},
      {"poll_oneoff", {"iiii", K::kNosys}},
      {"proc_exit", {"i", K::kExit}},
      {"proc_raise", {"i", K::kNosys}},
      {"sched_yield", {"", K::kNothing}},
      {"random_get", {"ii", K::kNosys}},
      {"sock_accept", {"iii", K::kBadf}},
      {"sock_recv", {"iiiiii", K::kBadf}},
      {"sock_send", {"iiiii", K::kBadf}},
      {"sock_shutdown", {"ii", K::kBadf}},
  };
  return table;
}

wi::HostFunc::Ptr runnerWasiFunc(RunnerState& st, std::string_view name, const RunnerWasiFunc& fn) {
  // proc_exit never returns to its caller, so its type has an empty result list.
  const bool returns = fn.kind != RunnerWasiFunc::kExit;
  wi::FuncType type(runnerTypes(fn.params), returns ? runnerTypes("i") : wi::ValueTypes{});
  const std::string fname(name);
  // The function object outlives this call, so fn and fname are captured by copy. st is captured
  // by reference and must outlive the store, which it does as a local of runWASMRunner.
  return wi::HostFunc::New(
      *st.store, type,
      [&st, fn, fname](wi::Thread&, const wi::Values& params, wi::Values& results,
                       wi::Trap::Ptr* trap) -> wabt::Result {
        int32_t err = kWasiSuccess;
        switch (fn.kind) {
          case RunnerWasiFunc::kBadf:
            err = kWasiBadf;
            break;
          case RunnerWasiFunc::kNosys:
            err = kWasiNosys;
            break;
          case RunnerWasiFunc::kNothing:
            break;
          case RunnerWasiFunc::kZeroSizes:
            // Both the count and the buffer size are 0, so a module that then calls args_get or
            // environ_get has no entries to receive. That is why those two can succeed without
            // touching memory.
            if (!runnerWriteU32(st, params[0].Get<uint32_t>(), 0) ||
                !runnerWriteU32(st, params[1].Get<uint32_t>(), 0)) {
              err = kWasiFault;
            }
            break;
          case RunnerWasiFunc::kClock: {
            // No clock is configured: every clock reads 0 (resolution 1 ns).
            const uint32_t at = params[params.size() - 1].Get<uint32_t>();
            // The time is 64 bits, stored as a low and a high word at the last parameter, which is
            // the result address in both "ii" and "iIi". For clock_res_get the words are 1 and 0,
            // for clock_time_get 0 and 0.
            const uint32_t low = fname == "clock_res_get" ? 1 : 0;
            if (!runnerWriteU32(st, at, low) || !runnerWriteU32(st, at + 4, 0)) err = kWasiFault;
            break;
          }
          case RunnerWasiFunc::kExit:
            *trap = wi::Trap::New(*st.store, "wasm module called proc_exit(" +
                                                 std::to_string(params[0].Get<int32_t>()) + ")");
            // This must return before results[0] is set below, because proc_exit has no result
            // slot. proc_exit(0) ends in a trap like any other exit code, so the call's outcome is
            // an error text.
            return wabt::Result::Error;
        }
        results[0] = wi::Value::Make(err);
        return wabt::Result::Ok;
      });
}

// The host function for one import, or null for an import nothing provides.
wi::HostFunc::Ptr runnerImport(RunnerState& st, const wi::ImportType& imp) {
  // A memory, table or global cannot be imported. The memories a module has are therefore its own,
  // which lets the page cap in runnerCall cover them all.
  if (imp.type->kind != wabt::ExternalKind::Func) return {};
  if (imp.module == "quorvex") {
    // The two functions share signature and handling and differ only in the frame type sent, which
    // is captured by value.
    if (imp.name == "fetch" || imp.name == "plugin_read") {
      const wf::Type type = imp.name == "fetch" ? wf::Type::kFetch : wf::Type::kRead;
      return wi::HostFunc::New(*st.store, wi::FuncType(runnerTypes("iiii"), runnerTypes("i")),
                               [&st, type](wi::Thread&, const wi::Values& params,
                                           wi::Values& results, wi::Trap::Ptr* trap) {
                                 return runnerHostCall(st, type, params, results, trap);
                               });
    }
    if (imp.name == "log") {
      return wi::HostFunc::New(*st.store, wi::FuncType(runnerTypes("ii"), {}),
                               [&st](wi::Thread&, const wi::Values& params, wi::Values&,
                                     wi::Trap::Ptr* trap) { return runnerLog(st, params, trap); });
    }
    // An unknown name under "quorvex" ends here as null, and runnerCall turns that into a link
    // error naming the import.
    return {};
  }
  if (imp.module == "wasi_snapshot_preview1") {
    const auto& table = runnerWasiTable();
    if (auto it = table.find(imp.name); it != table.end()) {
      return runnerWasiFunc(st, it->first, it->second);
    }
  }
  return {};
}

// Gives up every system call but the few a running call needs: reading the
// server's frames, writing frames (and a dying message), memory without
// executable pages, futex for the C++ runtime, and exiting. Anything else
// kills the process.
bool runnerSandbox(int inFd, int outFd) {
  // The action given here is the default for each call that no rule below allows, so a rule left
  // out means death of the process, not an errno.
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (f == nullptr) return false;
  // Argument 2 of both mmap and mprotect is the protection. The masked compare looks at the
  // PROT_EXEC bit alone: PROT_READ|PROT_WRITE passes, and the same with PROT_EXEC added does not.
  const auto noExec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  // Reads are allowed on inFd only, and writes on outFd and descriptor 2. The && chain stops at
  // the first rule that fails, and ok then stays false to the end.
  bool ok = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(read), 1,
                             SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(inFd))) == 0 &&
            seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(write), 1,
                             SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(outFd))) == 0 &&
            seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, 2)) == 0 &&
            seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, noExec) == 0 &&
            seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, noExec) == 0;
  for (int sys : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                  SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, sys, 0) == 0;
  }
  // Nothing is restricted until this load. An incomplete rule set is never loaded, and the false
  // result makes runnerCall stop before any module code runs.
  ok = ok && seccomp_load(f) == 0;
  // This frees the library's rule list only. A filter already loaded stays in the kernel and
  // cannot be taken off again.
  seccomp_release(f);
  return ok;
}

// A failure may come without a trap object, and the fallback then stands in for its message.
std::string runnerTrapText(const wi::Trap::Ptr& trap, std::string_view fallback) {
  return trap ? trap->message() : std::string(fallback);
}

// The export named name, or an empty reference.
wi::Ref runnerExport(const wi::Module& module, const wi::Instance& instance, std::string_view name,
                     wabt::ExternalKind kind) {
  // Export types and the instance's exports are in the same order, so index i names the same
  // export in both.
  const auto& types = module.export_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The kind is compared too, so a global called "alloc" does not pass for the function. Callers
    // rely on this, since UnsafeGet does not check the kind itself.
    if (types[i].name == name && types[i].type->kind == kind) return instance.exports()[i];
  }
  return wi::Ref::Null;
}

// Takes the first exported memory whatever its name is, so a module need not call it "memory".
wi::Ref runnerFirstMemory(const wi::Module& module, const wi::Instance& instance) {
  const auto& types = module.export_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].type->kind == wabt::ExternalKind::Memory) return instance.exports()[i];
  }
  return wi::Ref::Null;
}

// An i32 or i64 first result as 64 bits (an i32 zero-extended).
std::optional<uint64_t> runnerFirstResult(const wi::Func& fn, const wi::Values& results) {
  if (results.empty() || fn.type().results.empty()) return std::nullopt;
  if (fn.type().results[0] == wabt::Type::I64) return results[0].Get<uint64_t>();
  // Reading as unsigned keeps a high address positive: 0xfffffff0 becomes 4294967280 and does not
  // spread its sign into the upper half.
  if (fn.type().results[0] == wabt::Type::I32) return results[0].Get<uint32_t>();
  return std::nullopt;
}

// Count, order and types must all match; "" asks for a function without parameters. The results
// are not looked at here but in runnerFirstResult.
bool runnerParamsAre(const wi::Func& fn, std::string_view sig) {
  return fn.type().params == runnerTypes(sig);
}

// The call proper; the output, or the error text.
struct RunnerOutcome {
  bool ok = false;
  std::string text;
};

RunnerOutcome runnerFail(std::string text) { return {false, std::move(text)}; }

// moduleBytes is released once read: the module's own copy of what it
// needs is kept, so a large module is not held twice beside its memory.
RunnerOutcome runnerCall(RunnerState& st, std::string& moduleBytes, const std::string& exportName,
                         std::string_view input, bool sandbox) {
  wabt::Features features;
  wabt::Errors errors;
  wi::ModuleDesc desc;
  // The arguments after features mean no log stream, no debug names, stop at the first error, and
  // do not fail over a bad custom section.
  const wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("plugin", moduleBytes.data(), moduleBytes.size(), options,
                                        &errors, &desc))) {
    std::string msg = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return runnerFail("wasm compile: " + msg);
  }
  // Swapping with a temporary really frees the buffer; clear() would keep its capacity. The
  // caller's string is empty from here on.
  std::string().swap(moduleBytes);
  for (auto& mem : desc.memories) {
    auto& limits = mem.type.limits;
    // With a cap of 256 pages (16 MiB), a start size of 300 is refused. A start of 10 with a
    // maximum of 1000, or with none, passes and gets the maximum 256, while a maximum of 100
    // stays. This must precede Module::New, which takes desc over.
    if (limits.initial > kWASMMaxPages) {
      return runnerFail("wasm memory of " + std::to_string(limits.initial) +
                        " pages at start exceeds " + std::to_string(kWASMMaxPages) + " pages");
    }
    if (!limits.has_max || limits.max > kWASMMaxPages) {
      limits.max = kWASMMaxPages;
      limits.has_max = true;
    }
  }
  // No start function runs at instantiation.
  desc.starts.clear();

  wi::Store store(features);
  st.store = &store;
  // The memory reference goes before the store it points into.
  struct MemoryReset {
    // memoryReset is declared after store, and locals are destroyed in reverse order, so the
    // reference is dropped first on every way out, early errors included.
    RunnerState& s;
    ~MemoryReset() { s.memory = wi::Memory::Ptr(); }
  } memoryReset{st};
  wi::Module::Ptr module = wi::Module::New(store, std::move(desc));
  wi::RefVec imports;
  // A wi::Ref does not keep its object alive in the store, but a Ptr does. Holding the Ptrs here
  // keeps the host functions alive until the call is over.
  std::vector<wi::HostFunc::Ptr> keep;
  // Instantiate matches imports by position, so the references are pushed in the order of
  // import_types. One unknown import fails the whole call before any module code runs.
  for (const auto& imp : module->import_types()) {
    wi::HostFunc::Ptr fn = runnerImport(st, imp);
    if (!fn) {
      return runnerFail("wasm link: unknown import " + imp.module + "." + imp.name + " (" +
                        wi::GetName(imp.type->kind) + ")");
    }
    imports.push_back(fn.ref());
    keep.push_back(std::move(fn));
  }

  // The place is deliberate in its effect: compiling and linking are done before the filter, and
  // all module code runs after it. If the filter fails, the module is never instantiated.
  if (sandbox && !runnerSandbox(st.inFd, st.outFd)) return runnerFail("wasm sandbox failed");

  wi::Trap::Ptr trap;
  // Instantiation copies the data segments into memory, so it can trap although no start function
  // runs, for instance on a segment that does not fit.
  wi::Instance::Ptr instance = wi::Instance::Instantiate(store, module.ref(), imports, &trap);
  if (!instance) return runnerFail("wasm instantiate: " + runnerTrapText(trap, "failed"));

  wi::Ref memRef = runnerFirstMemory(*module, *instance);
  // Set before _initialize is called, because that function may already use host functions that
  // read or write memory.
  if (memRef != wi::Ref::Null) st.memory = store.UnsafeGet<wi::Memory>(memRef);

  // Returns nothing on success and the error text on failure. Each call has its own trap, so an
  // earlier message cannot leak into a later one.
  auto call = [&](wi::Func& fn, const wi::Values& params,
                  wi::Values& results) -> std::optional<std::string> {
    wi::Trap::Ptr t;
    if (wabt::Failed(fn.Call(store, params, results, &t)))
      return runnerTrapText(t, "wasm call failed");
    return std::nullopt;
  };

  // _initialize is optional, but when exported it must run before alloc, since it sets up the
  // module's globals and heap.
  wi::Ref init = runnerExport(*module, *instance, "_initialize", wabt::ExternalKind::Func);
  if (init != wi::Ref::Null) {
    auto fn = store.UnsafeGet<wi::Func>(init);
    if (!runnerParamsAre(*fn, "")) return runnerFail("wasm _initialize must take no arguments");
    wi::Values results;
    if (auto err = call(*fn, {}, results)) return runnerFail(*err);
  }

  if (!st.memory) return runnerFail("wasm module must export memory");
  wi::Ref allocRef = runnerExport(*module, *instance, "alloc", wabt::ExternalKind::Func);
  if (allocRef == wi::Ref::Null) return runnerFail("wasm module must export alloc");
  auto allocFn = store.UnsafeGet<wi::Func>(allocRef);
  if (!runnerParamsAre(*allocFn, "i")) return runnerFail("wasm alloc must take one i32 argument");

  wi::Values results;
  // alloc is called for an empty input as well, with size 0. Only then may it return 0, as nothing
  // will be written there.
  if (auto err = call(*allocFn, {wi::Value::Make(static_cast<uint32_t>(input.size()))}, results)) {
    return runnerFail(*err);
  }
  auto first = runnerFirstResult(*allocFn, results);
  if (!first) return runnerFail("wasm alloc returned no pointer");
  // A module may declare alloc with an i64 result; only the low 32 bits are used as the address.
  const auto addr = static_cast<uint32_t>(*first);
  if (addr == 0 && !input.empty()) return runnerFail("wasm alloc returned null");
  // The check comes after alloc has run and uses the memory's size as it is now, so pages that
  // alloc added count.
  if (!st.memory->IsValidAccess(addr, 0, input.size())) {
    return runnerFail("wasm input write out of bounds");
  }
  if (!input.empty()) std::memcpy(st.memory->UnsafeData() + addr, input.data(), input.size());

  wi::Ref target = runnerExport(*module, *instance, exportName, wabt::ExternalKind::Func);
  if (target == wi::Ref::Null) return runnerFail("wasm module must export " + exportName);
  auto targetFn = store.UnsafeGet<wi::Func>(target);
  if (!runnerParamsAre(*targetFn, "ii")) {
    return runnerFail("wasm " + exportName + " must take (i32 address, i32 length)");
  }
  // The vector still holds the pointer from alloc, which must not be taken for the export's
  // result.
  results.clear();
  if (auto err = call(*targetFn,
                      {wi::Value::Make(addr), wi::Value::Make(static_cast<uint32_t>(input.size()))},
                      results)) {
    return runnerFail(*err);
  }
  auto packed = runnerFirstResult(*targetFn, results);
  if (!packed) return runnerFail("wasm " + exportName + " returned no result pointer");
  // The result packs the address in the upper and the length in the lower 32 bits:
  // 0x0000040000000005 means 5 bytes at address 1024. An i32 result has an upper half of 0, so it
  // means that many bytes at address 0.
  const auto outLen = static_cast<uint32_t>(*packed & 0xffffffffu);
  const auto outAddr = static_cast<uint32_t>(*packed >> 32);
  // An empty output needs no valid address, so this comes before the bounds check.
  if (outLen == 0) return {true, ""};
  if (outLen > kRunnerMaxOutput) return runnerFail("wasm result too large");
  if (!st.memory->IsValidAccess(outAddr, 0, outLen)) return runnerFail("wasm result out of bounds");
  // The bytes are copied into a string because the memory goes away with the store when this
  // function returns.
  return {true,
          std::string(reinterpret_cast<const char*>(st.memory->UnsafeData()) + outAddr, outLen)};
}

}  // namespace

int runWASMRunner(int inFd, int outFd, bool sandbox) {
  wf::Frame moduleFrame, exportFrame, inputFrame;
  // The three frames must arrive as module, export, input. A failed read or a frame of another
  // type ends the process with 1, and no error frame is sent.
  if (wf::readFrame(inFd, kRunnerMaxModule, moduleFrame) != wf::ReadStatus::kOk ||
      moduleFrame.type != wf::Type::kModule ||
      wf::readFrame(inFd, 4096, exportFrame) != wf::ReadStatus::kOk ||
      exportFrame.type != wf::Type::kExport ||
      wf::readFrame(inFd, kRunnerMaxInput, inputFrame) != wf::ReadStatus::kOk ||
      inputFrame.type != wf::Type::kInput) {
    return 1;
  }
  RunnerState st;
  st.inFd = inFd;
  st.outFd = outFd;
  // The frames stay alive in this function for the whole call, which the input view needs. The
  // module payload is passed to be emptied.
  RunnerOutcome out =
      runnerCall(st, moduleFrame.payload, exportFrame.payload, inputFrame.payload, sandbox);
  // The pipe has failed already, so an outcome could not be delivered over it.
  if (st.lost) return 1;
  const bool sent = wf::writeFrame(outFd, out.ok ? wf::Type::kOutput : wf::Type::kError, out.text);
  return sent ? 0 : 1;
}

}  // namespace orvane::server::plugins
