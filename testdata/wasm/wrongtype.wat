;; "Enrich" takes one argument instead of an address and a length.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 8))
  (func (export "Enrich") (param i32) (result i32) (i32.const 0)))
