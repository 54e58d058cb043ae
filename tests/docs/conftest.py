"""The documentation's own checks: its C++ and shell examples, and the
built site in a browser. They run on the development machine (`make
test-docs`), beside the Python suite, whose block reader they share."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
