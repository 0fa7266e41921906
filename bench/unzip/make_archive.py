#!/usr/bin/env python3
"""Writes a benchmark zip archive with Unix modes, made by Python's zipfile.

  make_archive.py mixed <path> <total MiB>   large compressible files, large incompressible
                                             files and many small files in nested folders
  make_archive.py small <path> <count>       count small files (0.5 to 8 KiB) in 100 folders
"""
import os
import random
import sys
import zipfile

MIB = 1024 * 1024
rng = random.Random(21)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]


def text(size):
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=64)) + b"\n"
    return bytes(out[:size])


BASE = text(4 * MIB)


def compressible(size):
    out = bytearray()
    while len(out) < size:
        at = rng.randrange(0, len(BASE) - 65536)
        out += BASE[at:at + rng.randint(4096, 65536)]
    return bytes(out[:size])


def add(archive, name, data, mode=0o644, stored=False):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    info.create_system = 3
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    archive.writestr(info, data, compresslevel=6)


def mixed(path, total_mib):
    total = total_mib * MIB
    large = total // 2 // 4        # half in four compressible files
    random_part = total // 4 // 2  # a quarter in two incompressible files
    with zipfile.ZipFile(path, "w", allowZip64=True) as archive:
        for i in range(4):
            add(archive, "data/large-%d.txt" % i, compressible(large))
        for i in range(2):
            add(archive, "data/random-%d.bin" % i, os.urandom(random_part), stored=(i == 1))
        left = total - 4 * large - 2 * random_part
        i = 0
        while left > 0:
            size = min(left, rng.randint(512, 20 * 1024))
            data = compressible(size) if i % 3 else os.urandom(size)
            add(archive, "tree/d%02d/e%02d/f%05d.dat" % (i % 37, i % 11, i), data,
                0o755 if i % 10 == 0 else 0o644)
            left -= size
            i += 1


def small(path, count):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(count):
            size = rng.randint(512, 8 * 1024)
            data = compressible(size) if i % 4 else os.urandom(size)
            add(archive, "small/d%03d/f%05d.txt" % (i % 100, i), data)


if __name__ == "__main__":
    kind, target, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    (mixed if kind == "mixed" else small)(target, amount)
