#!/usr/bin/env python3
"""Writes a Linux initramfs: a cpio archive in the "newc" format that the
kernel unpacks into its first root file system.

    initramfs.py OUTPUT TREE [--node PATH:c|b:MAJOR:MINOR:MODE]...

Every file, directory and symbolic link under TREE goes into the archive
under the same path from /, owned by root, with its permission bits and
modification time (compiled Python modules check their source's time).
--node adds a device node, such as the /dev/console the kernel opens for
/init before anything is mounted; the build machine needs no privilege for
it, as the archive only describes the node. Hard links are stored as
separate files. Standard library only: no cpio program is needed.
"""
from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Iterator
from typing import BinaryIO

MAGIC = b"070701"


class Archive:
    def __init__(self, out: BinaryIO):
        self.out = out
        self.inode = 300000  # any unique numbers; the kernel links by them only when nlink > 1
        self.written = 0

    def _write(self, data: bytes) -> None:
        self.out.write(data)
        self.written += len(data)

    def _pad(self) -> None:
        self._write(b"\0" * (-self.written % 4))

    def entry(self, name: str, mode: int, mtime: int = 0, data: bytes | None = None,
              size: int | None = None, rdev: tuple[int, int] = (0, 0)) -> None:
        """One member: its header, its name, then `data`, or `size` bytes
        the caller writes with `body` (large files are copied, not read in
        whole)."""
        self.inode += 1
        encoded = name.encode() + b"\0"
        length = len(data) if data is not None else (size or 0)
        fields = (self.inode, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, mtime, length,
                  0, 0, rdev[0], rdev[1], len(encoded), 0)
        self._write(MAGIC + b"".join(b"%08X" % field for field in fields))
        self._write(encoded)
        self._pad()
        if data is not None:
            self._write(data)
            self._pad()

    def body(self, path: str) -> None:
        with open(path, "rb") as source:
            while chunk := source.read(1 << 20):
                self._write(chunk)
        self._pad()

    def close(self) -> None:
        self.entry("TRAILER!!!", 0)
        # Archives are conventionally padded to a whole block.
        self._write(b"\0" * (-self.written % 512))


def walk(tree: str) -> Iterator[tuple[str, str]]:
    """(host path, archive name) of everything under tree, each directory
    before what it holds, in a stable order."""
    for directory, dirs, files in os.walk(tree):
        dirs.sort()
        relative = os.path.relpath(directory, tree)
        if relative != ".":
            yield directory, relative
        for name in sorted(files) + sorted(d for d in dirs if os.path.islink(os.path.join(directory, d))):
            yield os.path.join(directory, name), os.path.normpath(os.path.join(relative, name))
        # os.walk does not descend into links to directories; they were listed above.
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(directory, d))]


def parse_node(text: str) -> tuple[str, int, tuple[int, int]]:
    path, kind, major, minor, mode = text.split(":")
    if kind not in ("c", "b"):
        raise argparse.ArgumentTypeError(f"{text}: the type is c or b")
    file_type = stat.S_IFCHR if kind == "c" else stat.S_IFBLK
    return path.strip("/"), file_type | int(mode, 8), (int(major), int(minor))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("tree")
    parser.add_argument("--node", type=parse_node, action="append", default=[],
                        metavar="PATH:c|b:MAJOR:MINOR:MODE")
    args = parser.parse_args()
    if not os.path.isdir(args.tree):
        parser.error(f"{args.tree} is not a directory")
    nodes = {path: (mode, rdev) for path, mode, rdev in args.node}
    with open(args.output + ".part", "wb") as out:
        archive = Archive(out)
        for host, name in walk(args.tree):
            info = os.lstat(host)
            mode, mtime = info.st_mode, int(info.st_mtime)
            if stat.S_ISLNK(mode):
                archive.entry(name, mode, mtime, data=os.readlink(host).encode())
            elif stat.S_ISDIR(mode):
                archive.entry(name, mode, mtime, data=b"")
            elif stat.S_ISREG(mode):
                archive.entry(name, mode, mtime, size=info.st_size)
                archive.body(host)
            else:
                sys.exit(f"initramfs.py: {host}: not a file, directory or symbolic link")
        for path, (mode, rdev) in sorted(nodes.items()):
            archive.entry(path, mode, rdev=rdev, data=b"")
        archive.close()
    os.replace(args.output + ".part", args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
