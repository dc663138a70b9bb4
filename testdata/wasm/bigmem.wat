;; Asks for 257 pages at start: one more than a module may have.
(module
  (memory (export "memory") 257)
  (func (export "alloc") (param i32) (result i32) (i32.const 8))
  (func (export "Enrich") (param i32 i32) (result i64) (i64.const 0)))
