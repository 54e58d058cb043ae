"""Build-time steps of the documentation site, run by `mkdocs build`.

- The Python API page is generated from the type stub that ships with the
  module (binding/riraro.pyi): it is laid out as a package for the reference
  generator, which then reads nothing else.
"""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
STUB_TREE = ROOT / "build" / "docs-api"


def lay_out_stub() -> None:
    package = STUB_TREE / "riraro"
    package.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ROOT / "binding" / "riraro.pyi", package / "__init__.pyi")


# At import: the reference generator checks its search paths when it is set
# up, before any hook event.
lay_out_stub()
