#!/usr/bin/python3
"""Generates tagged music tracks with a tempo and a key for the audio analysis benchmark.

Usage: /usr/bin/python3 bench/audio_analysis_bench_gen.py OUTDIR TRACKS SECONDS [WORD]

Writes OUTDIR/lib/<WORD> Artist <a>/<WORD> Album <b>/<nn> <WORD> Track <nn>.<ext>
(WORD "Tonal" unless given): TRACKS tracks of SECONDS seconds each, ten to an
album, albums alternating FLAC and MP3 (a single track is an MP3, which keeps
an hour small). Every track is 44.1 kHz stereo from ffmpeg's aevalsrc: a
triad with its bass an octave down (root and major or minor changing from
track to track) under a click on every beat (72 to 171 BPM), the whole louder
and softer every 32 seconds so that the track has sections. Tags from
mutagen, as gen_music_library.py writes them. OUTDIR/done marks a finished
set. The tracks are generated in parallel, one ffmpeg per core.
"""

import concurrent.futures
import os
import subprocess
import sys

from gen_music_library import write_tags

PER_ALBUM = 10
NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]


def signal(i):
    """The aevalsrc expression of track i, with its tempo and key."""
    bpm = 72 + (i * 37) % 100
    root = (i * 5) % 12
    minor = i % 2 == 1

    def freq(semitones):
        return 261.63 * 2 ** ((root + semitones) / 12)

    beat = 60.0 / bpm
    chord = "+".join("%g*sin(2*PI*%.3f*t)" % (a, f) for a, f in
                     [(0.11, freq(0)), (0.09, freq(3 if minor else 4)), (0.09, freq(7)),
                      (0.08, freq(-12))])
    click = "0.4*sin(2*PI*1800*t)*exp(-60*mod(t\\,%.6f))" % beat
    sections = "(0.55+0.45*lt(mod(t\\,64)\\,32))"
    expr = "(%s+%s)*%s" % (chord, click, sections)
    return expr, bpm, NAMES[root] + (" minor" if minor else " major")


def make(out, word, i, tracks, seconds):
    artist = "%s Artist %02d" % (word, i // (PER_ALBUM * 10))
    album_no = i // PER_ALBUM
    album = "%s Album %02d" % (word, album_no)
    ext = "mp3" if tracks == 1 or album_no % 2 == 1 else "flac"
    n = i % PER_ALBUM + 1
    d = os.path.join(out, "lib", artist, album)
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "%02d %s Track %02d.%s" % (n, word, n, ext))
    expr, bpm, key = signal(i)
    codec = ["-c:a", "libmp3lame", "-b:a", "192k"] if ext == "mp3" else ["-c:a", "flac"]
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f",
                    "lavfi", "-i", "aevalsrc=exprs='%s':s=44100:c=stereo:d=%s" % (expr, seconds)]
                   + codec + [p], check=True)
    fields = {"title": "%s Track %02d" % (word, n), "artist": artist, "albumartist": artist,
              "album": album, "tracknumber": str(n), "date": str(2000 + album_no % 20),
              "genre": "Electronic", "bpm": str(bpm)}
    write_tags(p, ext, fields)
    return p, bpm, key


def main():
    out, tracks, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    word = sys.argv[4] if len(sys.argv) > 4 else "Tonal"
    os.makedirs(out, exist_ok=True)
    workers = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for p, bpm, key in pool.map(lambda i: make(out, word, i, tracks, seconds),
                                      range(tracks)):
            print("%s: %d BPM, %s" % (os.path.relpath(p, out), bpm, key), file=sys.stderr)
    open(os.path.join(out, "done"), "w").close()


if __name__ == "__main__":
    main()
