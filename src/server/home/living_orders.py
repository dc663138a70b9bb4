#!/usr/bin/env python3
"""Prints the values the living home's tests hard-code: a few livingHash
values, the seed of one visit, the orders of a small album pool for two
visits, two ids whose jitters are equal, and the genre picks of one visit.
Only the standard library (hashlib); run it with /usr/bin/python3."""

import hashlib


def living_hash(*texts):
    digest = hashlib.sha256(b"\0".join(t.encode() for t in texts)).digest()
    return int.from_bytes(digest[:8], "big")


def visit_seed(day, session, profile):
    visit = session.strip()[:128]
    seed = day + "\0" + visit + "\0" + (profile or "default")
    return seed + ("daily" if not visit else "")


def jitter(card_seed, entity_id):
    return (living_hash(card_seed, entity_id) % 1000000) / 1000000 * 3.2


print("hashes:")
for texts in [(), ("",), ("", ""), ("a",), ("a", "b"), ("ab",)]:
    print(f"  {texts!r}: {living_hash(*texts)}u")

# 2025-03-01T01:30:00+05:00 is 2025-02-28 in UTC.
print("seed:", repr(visit_seed("2025-02-28", "  s1 \t", "p")))

# The "added" ranking on 2025-03-01T12:00:00Z, profile "alice": id, age in
# days (a future creation time counts as 0), plays.
POOL = [("a1", 0, 0), ("a2", 2, 3), ("a3", 10, 0), ("a4", 30, 1), ("a5", 1, 2), ("a6", 0, 4)]
for session in ["visit-1", "visit-2"]:
    card = visit_seed("2025-03-01", session, "alice") + "music-added"
    scored = []
    for eid, age, plays in POOL:
        score = 10 / (age / 18 + 1)
        if plays == 0:
            score += 1.5
        scored.append((-(score + jitter(card, eid)), eid))
    print(f"added order, {session}:", [eid for _, eid in sorted(scored)])

# Two ids with the same jitter under one card seed: their scores tie exactly.
card = visit_seed("2025-03-01", "tie", "") + "music-added"
seen = {}
for i in range(1000000):
    eid = f"t{i}"
    bucket = living_hash(card, eid) % 1000000
    if bucket in seen:
        print("equal jitter:", seen[bucket], eid)
        break
    seen[bucket] = eid

seed = visit_seed("2025-03-01", "visit-1", "alice")
genres = [("g1", 0.0), ("g2", 0.0), ("g3", 0.0), ("g4", 0.0), ("g5", 0.0)]
keys = [(-((living_hash(seed, "genre", g) % 1000) / 120 + a), g) for g, a in genres]
print("music genre order:", [g for _, g in sorted(keys)])
keys = [(-((living_hash(seed, "genre", g) % 1000) / 120 + (9 if g == "g2" else 0)), g)
        for g, _ in genres]
print("music genre order, g2 +9:", [g for _, g in sorted(keys)])
for mode in ["movies", "tv"]:
    keys = [(-living_hash(seed, mode + "genre", g), g) for g, _ in genres]
    print(f"{mode} genre order:", [g for _, g in sorted(keys)])
