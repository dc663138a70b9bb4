;; A processor whose answer is fixed: two observations beside an "error"
;; of only blanks, which is no error.
(module
  (memory (export "memory") 1)
  (global $heap (mut i32) (i32.const 4096))
  (data (i32.const 16) "{\"error\":\"  \",\"observations\":[{\"key\":\"tempo\",\"valueType\":\"number\",\"numValue\":120},{\"subjectType\":\"file\",\"key\":\"mood\",\"valueType\":\"text\",\"textValue\":\"calm\"}]}")
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $heap))
    (global.set $heap (i32.add (global.get $heap) (local.get $n)))
    (local.get $p))
  (func (export "Process") (param i32 i32) (result i64)
    (i64.or (i64.shl (i64.const 16) (i64.const 32)) (i64.const 157))))
