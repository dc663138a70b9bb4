;; A processor that says it has begun, then never returns.
(module
  (import "quorvex" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "looping")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "Process") (param i32 i32) (result i64)
    (call $log (i32.const 16) (i32.const 7))
    (loop $again (br $again))
    (i64.const 0)))
