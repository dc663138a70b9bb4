// orvane-wasm-runner: runs one call of a plug-in's WebAssembly module for
// the server, which starts it per call and talks to it through its standard
// input and output.
#include <unistd.h>

#include "server/plugins/wasm_runner.h"

int main() { return orvane::server::plugins::runWASMRunner(STDIN_FILENO, STDOUT_FILENO); }
