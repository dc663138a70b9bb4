;; "alloc" answers 0 for every size.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "Enrich") (param i32 i32) (result i64) (i64.const 0)))
