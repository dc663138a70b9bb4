#!/usr/bin/python3
"""Generates small tagged audio files for the music mode's tests.

Usage: /usr/bin/python3 gen_audio.py OUTDIR SPEC.json   (SPEC "-" reads stdin)

SPEC is a JSON list of files:
  {"path": "Artist/Album/01 Song.mp3",      # relative to OUTDIR
   "format": "mp3-id3v23" | "mp3-id3v24" | "mp3-id3v1" | "flac" | "m4a" |
             "ogg" | "opus" | "wav" | "aiff" | "dsf",
   "tags": {...},                              # optional, see below
   "cover": "embedded" | "/path/to/picture",   # optional embedded picture
   "duration": 0.2}                            # optional, seconds

Tag names (all optional; values are text unless noted):
  title artist album albumartist composer genre date comment lyrics
  track ("3" or "3/12")  disc ("1" or "1/2")
  bpm key mood rating (0-255, POPM for ID3)  playcount isrc barcode
  replaygain_track_gain replaygain_track_peak
  replaygain_album_gain replaygain_album_peak
  musicbrainz_recordingid musicbrainz_releasetrackid musicbrainz_albumid
  musicbrainz_artistid musicbrainz_albumartistid musicbrainz_releasegroupid
  acoustid_id acoustid_fingerprint
  involved:  [[role, name], ...]       (ID3 TIPL; Vorbis/MP4 <ROLE>=name)
  musicians: [[instrument, name], ...] (ID3 TMCL; Vorbis/MP4 PERFORMER:<INSTRUMENT>)
  extra: {raw name: value}  written as-is in the container's own naming:
         ID3 "TXXX:<desc>" or a text frame id; Vorbis field name; MP4 atom
         name or "----:<mean>:<name>".

Audio comes from ffmpeg's sine source (fractions of a second); tags from
mutagen. DSF, which ffmpeg cannot write, is built here with struct and gets
an ID3v2 chunk through mutagen. "embedded" covers are a generated 8x8 PNG.
"""

import base64
import json
import os
import struct
import subprocess
import sys
import zlib

from mutagen import id3
from mutagen.aiff import AIFF
from mutagen.dsf import DSF
from mutagen.flac import FLAC, Picture
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE

# Codec arguments and the container that ffmpeg writes for each format.
FFMPEG = {
    "mp3-id3v23": (["-c:a", "libmp3lame", "-b:a", "128k"], "mp3"),
    "mp3-id3v24": (["-c:a", "libmp3lame", "-b:a", "128k"], "mp3"),
    "mp3-id3v1": (["-c:a", "libmp3lame", "-b:a", "128k"], "mp3"),
    "flac": (["-c:a", "flac"], "flac"),
    "m4a": (["-c:a", "aac", "-b:a", "64k"], "ipod"),
    "ogg": (["-c:a", "libvorbis"], "ogg"),
    "opus": (["-c:a", "libopus", "-b:a", "32k"], "ogg"),
    "wav": (["-c:a", "pcm_s16le"], "wav"),
    "aiff": (["-c:a", "pcm_s16be"], "aiff"),
}

MB_TXXX = {
    "musicbrainz_releasetrackid": "MusicBrainz Release Track Id",
    "musicbrainz_albumid": "MusicBrainz Album Id",
    "musicbrainz_artistid": "MusicBrainz Artist Id",
    "musicbrainz_albumartistid": "MusicBrainz Album Artist Id",
    "musicbrainz_releasegroupid": "MusicBrainz Release Group Id",
    "acoustid_id": "Acoustid Id",
    "acoustid_fingerprint": "Acoustid Fingerprint",
    "barcode": "BARCODE",
    "replaygain_track_gain": "REPLAYGAIN_TRACK_GAIN",
    "replaygain_track_peak": "REPLAYGAIN_TRACK_PEAK",
    "replaygain_album_gain": "REPLAYGAIN_ALBUM_GAIN",
    "replaygain_album_peak": "REPLAYGAIN_ALBUM_PEAK",
}

# Vorbis comment names; MP4 freeform names differ only where listed.
VORBIS = {
    "title": "TITLE", "artist": "ARTIST", "album": "ALBUM",
    "albumartist": "ALBUMARTIST", "composer": "COMPOSER", "genre": "GENRE",
    "date": "DATE", "comment": "COMMENT", "lyrics": "LYRICS", "bpm": "BPM",
    "key": "INITIALKEY", "mood": "MOOD", "rating": "RATING",
    "playcount": "PLAYCOUNT", "isrc": "ISRC", "barcode": "BARCODE",
    "replaygain_track_gain": "REPLAYGAIN_TRACK_GAIN",
    "replaygain_track_peak": "REPLAYGAIN_TRACK_PEAK",
    "replaygain_album_gain": "REPLAYGAIN_ALBUM_GAIN",
    "replaygain_album_peak": "REPLAYGAIN_ALBUM_PEAK",
    "musicbrainz_recordingid": "MUSICBRAINZ_TRACKID",
    "musicbrainz_releasetrackid": "MUSICBRAINZ_RELEASETRACKID",
    "musicbrainz_albumid": "MUSICBRAINZ_ALBUMID",
    "musicbrainz_artistid": "MUSICBRAINZ_ARTISTID",
    "musicbrainz_albumartistid": "MUSICBRAINZ_ALBUMARTISTID",
    "musicbrainz_releasegroupid": "MUSICBRAINZ_RELEASEGROUPID",
    "acoustid_id": "ACOUSTID_ID",
    "acoustid_fingerprint": "ACOUSTID_FINGERPRINT",
}

MP4_ATOMS = {
    "title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb",
    "albumartist": "aART", "composer": "\xa9wrt", "genre": "\xa9gen",
    "date": "\xa9day", "comment": "\xa9cmt", "lyrics": "\xa9lyr",
}
MP4_FREEFORM = {
    "key": "initialkey", "mood": "MOOD", "rating": "RATING",
    "playcount": "PLAYCOUNT", "isrc": "ISRC", "barcode": "BARCODE",
    "replaygain_track_gain": "replaygain_track_gain",
    "replaygain_track_peak": "replaygain_track_peak",
    "replaygain_album_gain": "replaygain_album_gain",
    "replaygain_album_peak": "replaygain_album_peak",
    "musicbrainz_recordingid": "MusicBrainz Track Id",
    "musicbrainz_releasetrackid": "MusicBrainz Release Track Id",
    "musicbrainz_albumid": "MusicBrainz Album Id",
    "musicbrainz_artistid": "MusicBrainz Artist Id",
    "musicbrainz_albumartistid": "MusicBrainz Album Artist Id",
    "musicbrainz_releasegroupid": "MusicBrainz Release Group Id",
    "acoustid_id": "Acoustid Id",
    "acoustid_fingerprint": "Acoustid Fingerprint",
}


def tiny_png():
    """An 8x8 opaque red PNG, built without any imaging library."""
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * 8 for _ in range(8))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def load_cover(cover):
    if not cover:
        return None
    if cover == "embedded":
        return ("image/png", tiny_png())
    with open(cover, "rb") as f:
        data = f.read()
    ext = os.path.splitext(cover)[1].lower()
    mime = {".png": "image/png", ".gif": "image/gif"}.get(ext, "image/jpeg")
    return (mime, data)


def split_pos(value):
    text = str(value)
    if "/" in text:
        n, total = text.split("/", 1)
        return n.strip(), total.strip()
    return text.strip(), ""


def ffmpeg_clip(fmt, out, duration):
    args, muxer = FFMPEG[fmt]
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
           "-f", "lavfi", "-i", "sine=frequency=440:duration=%g" % duration,
           "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"] + args + ["-f", muxer, out]
    subprocess.run(cmd, check=True)


# --- ID3 (mp3, wav, aiff, dsf) ---

def id3_frames(tags, cover):
    frames = []
    text = {"title": id3.TIT2, "artist": id3.TPE1, "album": id3.TALB,
            "albumartist": id3.TPE2, "composer": id3.TCOM, "genre": id3.TCON,
            "date": id3.TDRC, "bpm": id3.TBPM, "key": id3.TKEY, "mood": id3.TMOO,
            "isrc": id3.TSRC, "track": id3.TRCK, "disc": id3.TPOS}
    for name, cls in text.items():
        if name in tags:
            frames.append(cls(encoding=3, text=[str(tags[name])]))
    if "comment" in tags:
        frames.append(id3.COMM(encoding=3, lang="eng", desc="", text=[tags["comment"]]))
    if "lyrics" in tags:
        frames.append(id3.USLT(encoding=3, lang="eng", desc="", text=tags["lyrics"]))
    if "rating" in tags:
        frames.append(id3.POPM(email="", rating=int(tags["rating"]),
                               count=int(tags.get("playcount", 0))))
    if "playcount" in tags:
        frames.append(id3.PCNT(count=int(tags["playcount"])))
    if "musicbrainz_recordingid" in tags:
        frames.append(id3.UFID(owner="http://musicbrainz.org",
                               data=tags["musicbrainz_recordingid"].encode()))
    for name, desc in MB_TXXX.items():
        if name in tags:
            frames.append(id3.TXXX(encoding=3, desc=desc, text=[tags[name]]))
    if "involved" in tags:
        frames.append(id3.TIPL(encoding=3, people=[list(p) for p in tags["involved"]]))
    if "musicians" in tags:
        frames.append(id3.TMCL(encoding=3, people=[list(p) for p in tags["musicians"]]))
    for name, value in tags.get("extra", {}).items():
        if name.startswith("TXXX:"):
            frames.append(id3.TXXX(encoding=3, desc=name[5:], text=[value]))
        else:
            frames.append(id3.Frames[name](encoding=3, text=[value]))
    if cover:
        frames.append(id3.APIC(encoding=3, mime=cover[0], type=3, desc="Cover", data=cover[1]))
    return frames


def write_id3_file(audio_cls, out, tags, cover, v2_version):
    audio = audio_cls(out)
    if audio.tags is None:
        audio.add_tags()
    for frame in id3_frames(tags, cover):
        audio.tags.add(frame)
    audio.save(v2_version=v2_version)


def write_mp3(fmt, out, tags, cover):
    id3.delete(out)
    tag = id3.ID3()
    for frame in id3_frames(tags, cover):
        tag.add(frame)
    if fmt == "mp3-id3v1":
        tag.save(out, v1=2, v2_version=3)
        id3.delete(out, delete_v1=False, delete_v2=True)
    else:
        tag.save(out, v1=0, v2_version=3 if fmt == "mp3-id3v23" else 4)


# --- Vorbis comments (flac, ogg, opus) ---

def vorbis_fields(tags):
    fields = []
    for name, field in VORBIS.items():
        if name in tags:
            fields.append((field, str(tags[name])))
    for name, number, total in (("track", "TRACKNUMBER", "TRACKTOTAL"),
                                ("disc", "DISCNUMBER", "DISCTOTAL")):
        if name in tags:
            n, t = split_pos(tags[name])
            fields.append((number, n))
            if t:
                fields.append((total, t))
    for role, person in tags.get("involved", []):
        fields.append((role.upper(), person))
    for instrument, person in tags.get("musicians", []):
        fields.append(("PERFORMER:" + instrument.upper(), person))
    fields.extend(tags.get("extra", {}).items())
    return fields


def flac_picture(cover):
    pic = Picture()
    pic.type = 3
    pic.mime = cover[0]
    pic.desc = "Cover"
    pic.width = pic.height = 8
    pic.depth = 24
    pic.data = cover[1]
    return pic


def write_vorbis(audio, tags, cover, is_flac):
    if audio.tags is None:
        audio.add_tags()
    # The encoder writes its own ENCODER comment; the clip carries only ours.
    for field in [k for k in audio.tags.keys() if k.lower() == "encoder"]:
        del audio.tags[field]
    for field, value in vorbis_fields(tags):
        audio.tags[field] = audio.tags.get(field, []) + [value]
    if cover:
        if is_flac:
            audio.add_picture(flac_picture(cover))
        else:
            data = base64.b64encode(flac_picture(cover).write()).decode("ascii")
            audio.tags["METADATA_BLOCK_PICTURE"] = [data]
    audio.save()


# --- MP4 ---

def write_mp4(out, tags, cover):
    audio = MP4(out)
    if audio.tags is None:
        audio.add_tags()
    for name, atom in MP4_ATOMS.items():
        if name in tags:
            audio.tags[atom] = [str(tags[name])]
    for name, atom in (("track", "trkn"), ("disc", "disk")):
        if name in tags:
            n, t = split_pos(tags[name])
            audio.tags[atom] = [(int(n), int(t or 0))]
    if "bpm" in tags:
        audio.tags["tmpo"] = [int(float(tags["bpm"]))]

    def freeform(name, value):
        key = "----:com.apple.iTunes:" + name
        current = list(audio.tags.get(key, []))
        audio.tags[key] = current + [MP4FreeForm(str(value).encode("utf-8"))]

    for name, ff in MP4_FREEFORM.items():
        if name in tags:
            freeform(ff, tags[name])
    for role, person in tags.get("involved", []):
        freeform(role.upper(), person)
    for instrument, person in tags.get("musicians", []):
        freeform("PERFORMER:" + instrument.upper(), person)
    for name, value in tags.get("extra", {}).items():
        if name.startswith("----:"):
            audio.tags[name] = [MP4FreeForm(str(value).encode("utf-8"))]
        else:
            audio.tags[name] = [value]
    if cover:
        kind = MP4Cover.FORMAT_PNG if cover[0] == "image/png" else MP4Cover.FORMAT_JPEG
        audio.tags["covr"] = [MP4Cover(cover[1], imageformat=kind)]
    audio.save()


# --- DSF ---

def write_dsf(out, duration):
    """A minimal stereo DSD64 file: "DSD ", "fmt " and "data" chunks."""
    rate, channels, block = 2822400, 2, 4096
    samples = max(int(rate * duration), 1)
    blocks = (samples + block * 8 - 1) // (block * 8)
    data = b"\x69" * (blocks * block * channels)  # DSD silence pattern
    fmt_chunk = struct.pack("<4sQIIIIIIQI4x", b"fmt ", 52, 1, 0, 2, channels, rate, 1,
                            samples, block)
    data_chunk = struct.pack("<4sQ", b"data", 12 + len(data)) + data
    total = 28 + len(fmt_chunk) + len(data_chunk)
    header = struct.pack("<4sQQQ", b"DSD ", 28, total, 0)
    with open(out, "wb") as f:
        f.write(header + fmt_chunk + data_chunk)


def generate(outdir, item):
    fmt = item["format"]
    out = os.path.join(outdir, item["path"])
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    tags = item.get("tags", {})
    cover = load_cover(item.get("cover"))
    duration = float(item.get("duration", 0.2))
    if fmt == "dsf":
        write_dsf(out, duration)
        if tags or cover:
            write_id3_file(DSF, out, tags, cover, 4)
        return
    if fmt not in FFMPEG:
        raise SystemExit("gen_audio: unknown format %r" % fmt)
    ffmpeg_clip(fmt, out, duration)
    if not tags and not cover and fmt not in ("ogg", "opus"):
        if fmt.startswith("mp3"):
            id3.delete(out)
        return
    if fmt.startswith("mp3"):
        write_mp3(fmt, out, tags, cover)
    elif fmt == "flac":
        write_vorbis(FLAC(out), tags, cover, True)
    elif fmt == "ogg":
        write_vorbis(OggVorbis(out), tags, cover, False)
    elif fmt == "opus":
        write_vorbis(OggOpus(out), tags, cover, False)
    elif fmt == "m4a":
        write_mp4(out, tags, cover)
    elif fmt == "wav":
        write_id3_file(WAVE, out, tags, cover, 4)
    elif fmt == "aiff":
        write_id3_file(AIFF, out, tags, cover, 4)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    outdir, spec = argv[1], argv[2]
    if spec == "-":
        items = json.load(sys.stdin)
    else:
        with open(spec, encoding="utf-8") as f:
            items = json.load(f)
    for item in items:
        generate(outdir, item)


if __name__ == "__main__":
    main(sys.argv)
