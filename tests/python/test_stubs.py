"""The type stubs installed with the module: found by mypy, consistent with
the module at run time, and strict enough to flag a script's mistakes."""

import ast
import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import riraro

ALLOWLIST = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
SITE = pathlib.Path(riraro.__file__).parent
STUB = SITE / "riraro-stubs" / "__init__.pyi"

# mypy runs as this interpreter's module; an interpreter for another platform
# (the suite run under qemu for the target) may have none.
NEEDS_MYPY = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed for this interpreter")

# How the binding renders the stub's parameter types in its signature lines.
RENDERED = {"str | bytes | bytearray": "str", "SupportsIndex": "int"}


def run_mypy_tool(args, cwd):
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_stubs_are_installed_beside_the_module():
    assert STUB.is_file()
    assert (STUB.parent / "py.typed").is_file()
    # A stub-only package: nothing importable is added beside the module.
    assert not (SITE / "riraro").exists()
    assert pathlib.Path(riraro.__file__).suffix == ".so"


@NEEDS_MYPY
def test_stubtest_finds_no_difference(tmp_path):
    result = run_mypy_tool(["mypy.stubtest", "riraro", "--allowlist", str(ALLOWLIST)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_signatures_match_the_binding():
    # Stubtest cannot read the signatures of the binding's functions, so
    # compare them with the signature lines that the binding renders.
    tree = ast.parse(STUB.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert sorted(classes) == ["ErrDriver", "ErrFatal", "ErrSignal", "RS485"]

    for name in ("ErrFatal", "ErrDriver", "ErrSignal"):
        assert [ast.unparse(base) for base in classes[name].bases] == ["RuntimeError"]
        assert getattr(riraro, name).__bases__ == (RuntimeError,)

    methods = [node for node in classes["RS485"].body if isinstance(node, ast.FunctionDef)]
    bound = [name for name, value in vars(riraro.RS485).items() if callable(value)]
    assert [method.name for method in methods] == [n for n in bound if not n.startswith("_pybind11")]
    for method in methods:
        self_arg, *args = method.args.args
        assert self_arg.arg == "self" and self_arg.annotation is None
        # Every argument is required and may be given by position or keyword.
        extra = method.args
        assert not (extra.posonlyargs or extra.vararg or extra.kwonlyargs or extra.kwarg or extra.defaults)
        params = ", ".join(
            f"{arg.arg}: {RENDERED.get(ast.unparse(arg.annotation), ast.unparse(arg.annotation))}"
            for arg in args
        )
        rendered = f"{method.name}(self: riraro.RS485, {params}) -> {ast.unparse(method.returns)}"
        assert getattr(riraro.RS485, method.name).__doc__.splitlines()[0] == rendered


@NEEDS_MYPY
def test_mypy_checks_a_script_against_the_stubs(tmp_path):
    # Each line marked "# E: code" must draw exactly that error; no other
    # line may draw any.
    script = tmp_path / "script.py"
    script.write_text(
        textwrap.dedent(
            """\
            import array
            import decimal
            import fractions
            import pathlib

            import riraro


            class Register:  # an object with __index__, as a NumPy integer is
                def __index__(self) -> int:
                    return 5


            link = riraro.RS485(b"/dev/ttyUSB0", 115)
            other = riraro.RS485(bytearray(b"/dev/ttyUSB1"), baudrate=230)
            value: int = link.askByte(address=1, command=2) + link.askWord(1, 2) + link.askLong(1, 2)
            block: bytes = link.askData(1, 3) + link.askRaw(memoryview(b"\\x01\\x02"))
            sent: bool = link.sendData(1, array.array("H", [1, 2])) == riraro.RS485.DONE
            codes = (link.sendSimpleCommand(1, 2), link.sendByteCommand(1, 2, 3), link.BUSY)
            try:
                link.sendWordCommand(1, 2, argument=-1)
            except (riraro.ErrFatal, riraro.ErrDriver, riraro.ErrSignal) as error:
                caught: RuntimeError = error
            indexed = riraro.RS485("/dev/ttyUSB0", baudrate=Register())
            indexed.sendWordCommand(Register(), command=Register(), argument=Register()) + indexed.askData(True, 2)[0]

            riraro.RS485("/dev/ttyUSB0", 115.0)  # E: arg-type
            link.askByte(decimal.Decimal(5), 1)  # E: arg-type
            link.sendByteCommand(5, 1, fractions.Fraction(1, 2))  # E: arg-type
            link.askWord("5", 1)  # E: arg-type
            riraro.RS485(pathlib.Path("/dev/ttyUSB0"), 115)  # E: arg-type
            riraro.RS485("/dev/ttyUSB0")  # E: call-arg
            text: str = link.askByte(1, 2)  # E: assignment
            link.askRaw("\\x01\\x02")  # E: arg-type
            link.sendData(1, b"\\x01", 3)  # E: call-arg
            link.askByte(address=1, cmd=2)  # E: call-arg
            link.sendByteCommand(1, 2)  # E: call-arg
            link.close()  # E: attr-defined
            link.DONE = 5  # E: misc
            riraro.__version__  # E: attr-defined
            """
        )
    )
    expected = {
        (number, line.split("# E: ")[1])
        for number, line in enumerate(script.read_text().splitlines(), 1)
        if "# E: " in line
    }
    result = run_mypy_tool(
        ["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), script.name],
        tmp_path,
    )
    reported = set(re.findall(r"^script\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M))
    assert {(int(number), code) for number, code in reported} == expected, result.stdout
    assert result.returncode == 1
