;; Imports a function no host provides.
(module
  (import "env" "now" (func $now (result i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 8))
  (func (export "Enrich") (param i32 i32) (result i64) (i64.const 0)))
