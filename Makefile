# riraro: build, test and try the library.
#   make demo   build everything and run the example against an emulated module
#   make test   run the C++ and the Python test suites
#   make docs   build the documentation site into build/docs
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
.DEFAULT_GOAL := demo

VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
JOBS ?= 2
SOURCES := $(shell find exchange binding emulator probe -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml
# The emulator straight from the source tree (standard library only), for
# targets that need no module; `make module` installs it as riraro-emulator.
EMULATOR := PYTHONPATH=emulator $(PY) -m riraro_emulator

.PHONY: setup setup-test setup-docs build module test test-cpp test-python test-wheel test-armhf test-musl \
	wheels test-wheels wheel-musl check-wheel-musl test-musl-python test-uart test-usb test-install test-install-native test-install-musl demo stream-demo \
	bench bench-silent test-hardening fuzz-long soak docs test-docs clean

# What building and trying the module needs; the tests need a little more.
setup:
	@scripts/setup

setup-test:
	@scripts/setup --test

setup-docs:
	@scripts/setup --docs

build: setup-test
	@cmake -S . -B $(BUILD) -DRIRARO_TESTS=ON -DRIRARO_EXAMPLES=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The module and the emulator, installed into the virtual environment as a user would get them.
# The build shows each file it compiles and links; the whole of pip's output
# is in build/module.log, and its end is shown when the build fails.
module: setup $(VENV)/.module
$(VENV)/.module: $(SOURCES) requirements-build.txt
	@echo "building and installing the riraro module and emulator"
	@mkdir -p build
	@set -o pipefail; $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
	    -Cbuild-dir=build/wheel . 2>&1 | tee build/module.log | sed -u -n -E \
	    -e 's#^ *(\[[0-9]+/[0-9]+\]) Building CXX object ([^ ]*/)?CMakeFiles/[^/]*\.dir/(.*)\.o$$#  \1 compiling \2\3#p' \
	    -e 's#^ *(\[[0-9]+/[0-9]+\]) Linking CXX [a-z ]* (.*)$$#  \1 linking \2#p' \
	    || { tail -n 30 build/module.log >&2; echo "the module did not build: build/module.log has pip's whole output" >&2; exit 1; }
	@touch $@

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: module build setup-test
	@RIRARO_EXAMPLES_DIR=$(BUILD)/examples $(PY) -m pytest

test: test-cpp test-python test-install-native

# The C++ install (cmake --install) used by a separate project through
# find_package and pkg-config: natively, cross-built for musl, or both.
test-install-native: setup
	@scripts/test-install native

test-install-musl:
	@scripts/test-install musl

test-install:
	@scripts/test-install

# The documentation site, strict (a warning fails it), in build/docs: the
# Python reference from the shipped stub, the figures from a run against the
# emulator. It needs no network.
docs: setup-docs module
	@NO_MKDOCS_2_WARNING=1 $(VENV)/bin/mkdocs build 2>&1 | { grep -v "^INFO" || true; }; test "$${PIPESTATUS[0]}" -eq 0

# Every example of the README and the site run (and type-checked), the C++
# ones compiled against the installed library, and the built site opened in
# headless Chromium (screenshots in build/docs/screenshots).
test-docs: docs
	@$(PY) -m pytest -p no:cacheprovider tests/docs

demo: module
	@$(VENV)/bin/riraro-emulator --config examples/emulator.json --run -- $(PY) examples/ask_module.py {device}
	@echo "The module, riraro-emulator and riraro-probe are in $(VENV): run '. $(VENV)/bin/activate' to use them in this shell."

# The C++ example reading streamed data frames from the emulator.
stream-demo: setup
	@cmake -S . -B build/examples -DRIRARO_EXAMPLES=ON >/dev/null
	@cmake --build build/examples -j $(JOBS) --target stream_frames >/dev/null
	@$(EMULATOR) --stream --tag 5 --rate 200 --samples 4 --count 20 \
	    --run -- build/examples/examples/stream_frames {device} 115 20

# Cost of one exchange: module against a bare C client and pyserial (1-3 minutes).
bench: setup-test module
	@bench/run

# What a transaction costs when the module never answers: one 10 ms wait, two
# right after an unanswered one (or after a signal reply soon after one).
bench-silent: setup
	@cmake -S . -B build/bench-c -DRIRARO_BENCH=ON >/dev/null
	@cmake --build build/bench-c -j $(JOBS) >/dev/null
	@build/bench-c/bench/silent_module 200

# Sanitizers (C++ and Python suites), -funsigned-char, fault injection, short fuzz run.
test-hardening: setup-test
	@scripts/hardening

# Ten minutes per fuzz target; crashes land in build/fuzz/artifacts.
fuzz-long: setup-test
	@scripts/fuzz --long

# Descriptors and memory over long runs (C++ and Python).
soak: setup-test
	@scripts/resources

# The wheel built by pip from this tree, installed in a fresh environment: its
# commands, a scan through them, and the README's test using the fixture.
test-wheel:
	@scripts/test-wheel

# The C++ tests cross-built for 32-bit ARM (armhf) and run under qemu-user.
test-armhf:
	@scripts/test-armhf

# The C++ and fault tests cross-built for 32-bit ARM with musl (zig) and run under qemu-user.
test-musl:
	@scripts/test-musl

# The sdist and the module's wheels in dist/: manylinux_2_17 for x86_64,
# aarch64 and armv7l, musllinux_1_2 for armv7l, each checked (auditwheel,
# processor, libraries, exports, contents) and twine-checked.
wheels: setup
	@scripts/wheels

# Each wheel's Python suite on its own platform: Debian's CPython 3.13 for
# aarch64 and armv7l and CPython built for armv7l with musl under qemu-user,
# this machine's Python in a fresh venv for x86_64. Builds a missing wheel.
test-wheels: setup
	@scripts/test-wheels

# The module's wheel for 32-bit ARM with musl alone: dist/riraro-*-musllinux_1_2_armv7l.whl.
wheel-musl: setup
	@scripts/cross-wheel musllinux_1_2_armv7l

# That wheel checked: platform tag, processor, ABI, libraries, exports, contents.
check-wheel-musl: wheel-musl
	@scripts/check-wheel dist/riraro-*-musllinux_1_2_armv7l.whl

# The Python suite on CPython 3.13 built for 32-bit ARM with musl, the wheel installed, under qemu-user.
test-musl-python: setup
	@scripts/test-target-python musllinux_1_2_armv7l

# The library, riraro-probe and the module on a real ARM kernel's UART (an emulated board).
test-uart: setup
	@scripts/test-uart

# The same behind a real USB serial adapter driver (ftdi_sio) on an emulated
# board: the low-latency flag while an object lives, as root and as a user.
test-usb: setup
	@scripts/test-usb

clean:
	rm -rf build $(VENV)/.module
