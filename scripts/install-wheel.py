#!/usr/bin/env python3
"""Installs a wheel into an interpreter's folders the way an installer does,
for an interpreter that cannot run pip here (one built for another
processor). Standard library only.

    install-wheel.py WHEEL SITE_PACKAGES BIN INTERPRETER

The wheel's purelib and platlib go to SITE_PACKAGES, its dist-info too; its
scripts go to BIN (a "#!python" line becomes "#!INTERPRETER", programs are
copied as they are); each console_scripts entry point becomes a script in
BIN run by INTERPRETER. Prints the files written to BIN, one a line.
"""
from __future__ import annotations

import configparser
import os
import sys
import zipfile
from pathlib import Path


def install(wheel: Path, site: Path, bin_dir: Path, interpreter: str) -> list[Path]:
    site.mkdir(parents=True, exist_ok=True)
    bin_dir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []
    with zipfile.ZipFile(wheel) as archive:
        for member in archive.infolist():
            if member.is_dir():
                continue
            parts = Path(member.filename).parts
            if ".." in parts or Path(member.filename).is_absolute():
                sys.exit(f"install-wheel.py: {wheel.name}: unsafe member {member.filename}")
            data = archive.read(member)
            if parts[0].endswith(".data"):
                kind, rest = parts[1], Path(*parts[2:])
                if kind in ("purelib", "platlib"):
                    target = site / rest
                elif kind == "scripts":
                    target = bin_dir / rest
                    if data.startswith(b"#!python"):
                        data = b"#!" + interpreter.encode() + data[data.index(b"\n"):]
                    written.append(target)
                else:
                    continue  # headers and data files: nothing of this project's
            else:
                target = site / member.filename
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
            # Scripts run; everything else is read.
            target.chmod(0o755 if target in written else 0o644)
    for entry_points in site.glob("*.dist-info/entry_points.txt"):
        parser = configparser.ConfigParser(delimiters=("=",))
        parser.optionxform = str  # type: ignore[assignment, method-assign]
        parser.read(entry_points)
        if not parser.has_section("console_scripts"):
            continue
        for command, target_name in parser.items("console_scripts"):
            module, _, function = target_name.strip().partition(":")
            script = bin_dir / command
            script.write_text(f"#!{interpreter}\nimport sys\nfrom {module} import {function}\n"
                              f"if __name__ == '__main__':\n    sys.exit({function}())\n")
            script.chmod(0o755)
            written.append(script)
    return written


def main() -> int:
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wheel, site, bin_dir, interpreter = sys.argv[1:]
    for path in install(Path(wheel), Path(site), Path(bin_dir), interpreter):
        print(os.fspath(path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
