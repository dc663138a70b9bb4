#!/usr/bin/python3
"""Generates a tagged music library for the scan and import benchmarks.

Usage: /usr/bin/python3 bench/gen_music_library.py OUTDIR ARTISTS [DURATION]

Writes OUTDIR/lib/<artist>/<album>/<nn> Track <nn>.<ext>: ARTISTS artists
("Bench Artist 000" ...), ten albums each, ten tracks per album, albums
alternating MP3 (ID3v2.4) and FLAC, every fifth track with a featured guest
("<artist> feat. Guest nn"), genres by artist. Each track is DURATION seconds
(0.05 unless given) of a sine from ffmpeg, copied from one seed per format
and retagged with mutagen. OUTDIR/done marks a finished library.
"""

import json
import os
import shutil
import subprocess
import sys

from mutagen.easyid3 import EasyID3
from mutagen.flac import FLAC

ALBUMS = 10
TRACKS = 10


def write_tags(p, ext, fields):
    """Writes the easy tag fields to the MP3 ("mp3": ID3v2.4) or FLAC file p."""
    tags = EasyID3() if ext == "mp3" else FLAC(p)
    for k, v in fields.items():
        tags[k] = v
    if ext == "mp3":
        tags.save(p)
    else:
        tags.save()


def main():
    out, artists = sys.argv[1], int(sys.argv[2])
    duration = float(sys.argv[3]) if len(sys.argv) > 3 else 0.05
    gen = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata",
                       "mode_music", "gen_audio.py")
    os.makedirs(out, exist_ok=True)
    seed = os.path.join(out, "_seed")
    spec = seed + ".json"
    with open(spec, "w") as f:
        json.dump([{"path": "seed.mp3", "format": "mp3-id3v24", "duration": duration},
                   {"path": "seed.flac", "format": "flac", "duration": duration}], f)
    subprocess.run(["/usr/bin/python3", gen, seed, spec], check=True)
    for a in range(artists):
        artist = "Bench Artist %03d" % a
        for b in range(ALBUMS):
            album = "Album %02d" % b
            ext = "mp3" if (a * 10 + b) % 2 == 0 else "flac"
            d = os.path.join(out, "lib", artist, album)
            os.makedirs(d, exist_ok=True)
            for t in range(1, TRACKS + 1):
                p = os.path.join(d, "%02d Track %02d.%s" % (t, t, ext))
                shutil.copyfile(os.path.join(seed, "seed." + ext), p)
                credit = artist + (" feat. Guest %02d" % (t * 7 % 50) if t % 5 == 0 else "")
                fields = {"title": "Track %02d" % t, "artist": credit, "albumartist": artist,
                          "album": album, "tracknumber": str(t), "date": str(1970 + b),
                          "genre": ["Rock", "Jazz", "Pop", "Folk"][a % 4]}
                write_tags(p, ext, fields)
    open(os.path.join(out, "done"), "w").close()


if __name__ == "__main__":
    main()
