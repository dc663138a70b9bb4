#!/usr/bin/python3
"""Makes short tagged audio clips for the audiobook and podcast mode tests.

Usage: gen_audio.py MANIFEST.json

The manifest is a JSON list of {"out": path, "tags": {key: value}}. Each clip
is a 0.2 s sine tone made by ffmpeg in the format of the output's extension
(flac, mp3, m4a, m4b, wav). Tags are written with mutagen: Vorbis comment
names for flac, EasyID3 keys for mp3 (album, artist, albumartist, title,
date, tracknumber, genre, composer), MP4 atom names for m4a and m4b. wav
clips get no tags.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from mutagen.easyid3 import EasyID3
from mutagen.flac import FLAC
from mutagen.id3 import ID3NoHeaderError
from mutagen.mp4 import MP4

CODECS = {
    "flac": ["-c:a", "flac"],
    "mp3": ["-c:a", "libmp3lame"],
    "m4a": ["-c:a", "aac", "-f", "mp4"],
    "m4b": ["-c:a", "aac", "-f", "mp4"],
    "wav": ["-c:a", "pcm_s16le"],
}


def base_clip(ext, cache, tmp):
    if ext not in cache:
        path = os.path.join(tmp, "base." + ext)
        subprocess.run(
            ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=0.2"] + CODECS[ext] + [path],
            check=True)
        cache[ext] = path
    return cache[ext]


def tag(path, ext, tags):
    if not tags or ext == "wav":
        return
    if ext == "flac":
        f = FLAC(path)
        for k, v in tags.items():
            f[k] = str(v)
        f.save()
    elif ext == "mp3":
        try:
            f = EasyID3(path)
        except ID3NoHeaderError:
            f = EasyID3()
        for k, v in tags.items():
            f[k] = str(v)
        f.save(path)
    else:
        f = MP4(path)
        for k, v in tags.items():
            f[k] = [str(v)]
        f.save()


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        clips = json.load(fh)
    cache = {}
    with tempfile.TemporaryDirectory() as tmp:
        for clip in clips:
            out = clip["out"]
            ext = out.rsplit(".", 1)[-1].lower()
            os.makedirs(os.path.dirname(out), exist_ok=True)
            shutil.copyfile(base_clip(ext, cache, tmp), out)
            tag(out, ext, clip.get("tags") or {})


if __name__ == "__main__":
    main()
