"""The riraro module as a script sees it: its names, the exception types, the
RS485 class with its documentation and constants, the constructor's argument
handling and errors, and what construction and deallocation do to the device
file (a real pseudo-terminal; construction exchanges nothing on the line)."""

import errno
import os
import pathlib
import subprocess
import sys
import termios
from typing import NamedTuple

import pytest

import riraro

# Among the checks that a wheel loads and talks on its platform.
pytestmark = pytest.mark.platform

RS485 = riraro.RS485
EXCEPTION_NAMES = ("ErrFatal", "ErrDriver", "ErrSignal")
NOT_A_TTY = "Device file is neither tty nor legacy rs485 device"
UNSUPPORTED_RATE = "Unsupported exchange rate"

CLASS_DOC = (
    "\nRS485 device object\n\nMethods\n-------\naskByte(address, command)\n\tAsk the device for a "
    "byte of data.\naskWord(address, command)\n\tAsk the device for a word of data.\naskLong("
    "address, command)\n\tAsk the device for a double word of data.\naskData(address, command)"
    "\n\tAsk the device for a variable length data.\naskRaw(bytes)\n\tAsk the device for a "
    "variable length data using raw encoded command.\nsendSimpleCommand(address, command)\n\t"
    "Send a nullary command to the device.\nsendByteCommand(address, command, argument)\n\tSend "
    "an unary command to the device.\nsendWordCommand(address, command, argument)\n\tSend an "
    "unary command to the device.\nsendData(address, bytes)\n\tSend variable length data to the "
    'device.\n\nAttributes\n----------\nDONE : int\n\t"Success" result code\nBUSY : int\n\t"The '
    'device is busy" result code\nNONE : int\n\t"None" return code\n\nExample\n-------\n\n>>> x '
    '= RS485("/dev/ttyUSB0", 115)\n\n'
)

RAISES = (
    "\nRaises\n------\nRuntimeError\n\tAn underlying C++ exception occured during the function call.\n"
)
ADDRESS_COMMAND = (
    "\nParameters\n----------\naddress : int\n\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n\tThe command id, 8-bit unsigned integer.\n"
)
RESULT_CODES = (
    "\nReturns\n-------\nint\n\tResult code:\n\t\t- RS485.DONE = 0\n\t\t- RS485.BUSY = 1\n\t\t- "
    "RS485.NONE = 2\n"
)

# (name, signature line as the binding renders it, documentation text), in
# the order the class defines them.
MEMBERS = [
    (
        "__init__",
        "__init__(self: riraro.RS485, filename: str, baudrate: int) -> None",
        "\nCreate RS485 object\n\nParameters\n----------\nfilenames : str\n\tThe path to the device "
        "file.\nbaudrate : int\n\tWorking baudrate in Kbps.\n\nExample\n-------\n\n>>> x = RS485("
        '"/dev/ttyUSB0", 115)\n' + RAISES,
    ),
    (
        "askByte",
        "askByte(self: riraro.RS485, address: int, command: int) -> int",
        "\nAsk the device for a byte of data.\n" + ADDRESS_COMMAND + "\nReturns\n-------\nint\n\t"
        "The 8-bit unsigned integer value associated with the command id.\n" + RAISES
        + "\nSee Also\n--------\naskWord, askLong\n",
    ),
    (
        "askWord",
        "askWord(self: riraro.RS485, address: int, command: int) -> int",
        "\nAsk the device for a word of data.\n" + ADDRESS_COMMAND + "\nReturns\n-------\nint\n\t"
        "The 16-bit unsigned integer value associated with the command id.\n" + RAISES
        + "\nSee Also\n--------\naskByte, askLong\n",
    ),
    (
        "askLong",
        "askLong(self: riraro.RS485, address: int, command: int) -> int",
        "\nAsk the device for a double word of data.\n" + ADDRESS_COMMAND + "\nReturns\n-------\n"
        "int\n\tThe 24-bit signed integer value associated with the command id.\n" + RAISES
        + "\nSee Also\n--------\naskByte, askWord\n",
    ),
    (
        "askData",
        "askData(self: riraro.RS485, address: int, command: int) -> bytes",
        "\nAsk the device for a variable length data.\n" + ADDRESS_COMMAND + "\nReturns\n-------\n"
        "bytes\n\tThe data associated with the command id.\n" + RAISES,
    ),
    (
        "askRaw",
        "askRaw(self: riraro.RS485, bytes: Buffer) -> bytes",
        "\nAsk the device for a variable length data using raw encoded command.\n\nYou are "
        "discouraged to use this function in your code. The only case when the\nfunction can be "
        "useful is implementing tools similar to ``dorn``.\n\nParameters\n----------\nbytes : "
        "bytes\n\tThe bytes to be send to the device. The bytes must be in a correct\n\tprocotol "
        "format, including the device address and the command id. The SLIP\n\tencoding are "
        "performed by the library.\n\nReturns\n-------\nbytes\n\tThe data associated with the "
        "request.\n" + RAISES,
    ),
    (
        "sendSimpleCommand",
        "sendSimpleCommand(self: riraro.RS485, address: int, command: int) -> int",
        "\nSend a nullary command to the device.\n" + ADDRESS_COMMAND + RESULT_CODES + RAISES
        + "\nSee Also\n--------\nsendByteCommand, sendWordCommand\n",
    ),
    (
        "sendByteCommand",
        "sendByteCommand(self: riraro.RS485, address: int, command: int, argument: int) -> int",
        "\nSend an unary command to the device.\n" + ADDRESS_COMMAND + "argument : int\n\tThe "
        "argument for the command, 8-bit unsigned integer.\n" + RESULT_CODES + RAISES
        + "\nSee Also\n--------\nsendSimpleCommand, sendWordCommand\n",
    ),
    (
        "sendWordCommand",
        "sendWordCommand(self: riraro.RS485, address: int, command: int, argument: int) -> int",
        "\nSend an unary command to the device.\n" + ADDRESS_COMMAND + "argument : int\n\tThe "
        "argument for the command, 16-bit unsigned integer.\n" + RESULT_CODES + RAISES
        + "\nSee Also\n--------\nsendSimpleCommand, sendByteCommand\n",
    ),
    (
        "sendData",
        "sendData(self: riraro.RS485, address: int, bytes: Buffer) -> int",
        "\nSend variable length data to the device.\n\nParameters\n----------\naddress : int\n\t"
        "The device address, 8-bit unsigned integer.\nbytes : bytes\n\tThe data to be sent to the "
        "device.\n" + RESULT_CODES + RAISES,
    ),
]
METHOD_NAMES = [name for name, _, _ in MEMBERS[1:]]


def open_fds() -> dict[int, str]:
    """The process's open descriptors and what they refer to."""
    fds = {}
    for entry in os.listdir("/proc/self/fd"):
        try:
            fds[int(entry)] = os.readlink(f"/proc/self/fd/{entry}")
        except FileNotFoundError:  # the descriptor listdir itself used
            pass
    return fds


class Line(NamedTuple):
    path: str
    fd: int  # the test's own descriptor on the device, to read its settings
    before: list  # the device's settings before any link was made

    def settings(self) -> list:
        return termios.tcgetattr(self.fd)


@pytest.fixture
def line():
    """A pseudo-terminal slave as the device file, in cooked mode at 9600 baud
    with stop bits, flow control and a few more bits set that raw mode must
    clear or keep."""
    master, slave = os.openpty()
    try:
        attrs = termios.tcgetattr(slave)
        attrs[0] |= termios.IXOFF | termios.BRKINT | termios.ISTRIP | termios.INLCR
        attrs[2] |= termios.CSTOPB | termios.CRTSCTS
        attrs[3] |= termios.ECHONL
        attrs[4] = attrs[5] = termios.B9600
        attrs[6][termios.VMIN] = 3
        attrs[6][termios.VTIME] = 5
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        before = termios.tcgetattr(slave)
        assert before[0] & termios.IXOFF and before[2] & termios.CRTSCTS and before[2] & termios.CSTOPB
        assert before[3] & termios.ICANON and before[4] == termios.B9600
        yield Line(os.ttyname(slave), slave, before)
    finally:
        os.close(slave)
        os.close(master)


# --- module and class surface ---------------------------------------------


def test_module_defines_exactly_the_exceptions_and_the_class():
    own = [name for name in vars(riraro) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["ErrFatal", "ErrDriver", "ErrSignal", "RS485"]
    assert riraro.__doc__ is None
    assert not hasattr(riraro, "__version__")
    assert not hasattr(riraro, "__path__")  # one extension module, not a package


@pytest.mark.parametrize("name", EXCEPTION_NAMES)
def test_exception_type(name):
    error = getattr(riraro, name)
    assert isinstance(error, type)
    assert error.__bases__ == (RuntimeError,)
    assert (error.__name__, error.__qualname__, error.__module__) == (name, name, "riraro")
    assert error.__doc__ is None
    assert set(vars(error)) <= {"__module__", "__doc__", "__weakref__"}
    for other in EXCEPTION_NAMES:
        if other != name:
            sibling = getattr(riraro, other)
            assert sibling is not error
            assert not issubclass(error, sibling) and not issubclass(sibling, error)


def test_class_names_members_and_constants():
    assert (RS485.__name__, RS485.__qualname__, RS485.__module__) == ("RS485", "RS485", "riraro")
    public = [name for name in vars(RS485) if not name.startswith("_")]
    assert public == METHOD_NAMES + ["DONE", "BUSY", "NONE"]
    constants = (RS485.DONE, RS485.BUSY, RS485.NONE)
    assert constants == (0, 1, 2)
    assert all(type(value) is int for value in constants)


def test_class_documentation():
    assert RS485.__doc__ == CLASS_DOC


@pytest.mark.parametrize("name, signature, text", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member_signature_and_documentation(name, signature, text):
    # The binding composes the help text from the signature line, line
    # breaks and the documentation text.
    doc = getattr(RS485, name).__doc__
    assert doc.startswith(signature + "\n")
    head, found, tail = doc[len(signature) :].partition(text)
    assert found == text
    assert set(head + tail) == {"\n"}


def test_instance_reads_constants_and_takes_no_new_attributes(line):
    link = RS485(line.path, 115)
    assert (link.DONE, link.BUSY, link.NONE) == (0, 1, 2)
    for name in ("speed", "DONE", "askByte"):
        with pytest.raises(AttributeError):
            setattr(link, name, 7)
    assert (RS485.DONE, link.DONE) == (0, 0)
    assert not hasattr(link, "speed")


# --- constructor arguments --------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda path: RS485(path, 115),
        lambda path: RS485(filename=path, baudrate=115),
        lambda path: RS485(baudrate=115, filename=path),
        lambda path: RS485(path, baudrate=115),
        lambda path: RS485(path.encode(), 115),
        lambda path: RS485(bytearray(path.encode()), 115),
    ],
    ids=["positional", "keywords", "keywords-reversed", "mixed", "bytes", "bytearray"],
)
def test_accepted_argument_forms_open_the_named_device(line, make):
    before = open_fds()
    link = make(line.path)
    opened = {fd: target for fd, target in open_fds().items() if fd not in before}
    assert list(opened.values()) == [line.path]
    assert line.settings()[4] == termios.B115200
    del link
    assert open_fds() == before


@pytest.mark.parametrize(
    "call",
    [
        lambda path: RS485(path),
        lambda path: RS485(path, 115.0),
        lambda path: RS485(0, 115),
        lambda path: RS485(None, 115),
        lambda path: RS485(path, "115"),
        lambda path: RS485(path, 2**31),
        lambda path: RS485(path, -(2**31) - 1),
        lambda path: RS485(path, 115, 0),
        lambda path: RS485(),
        lambda path: RS485(filenames=path, baudrate=115),
        lambda path: RS485(path, filename=path, baudrate=115),
        lambda path: RS485(pathlib.Path(path), 115),
        lambda path: RS485(memoryview(path.encode()), 115),
    ],
    ids=[
        "no-rate",
        "float-rate",
        "int-path",
        "none-path",
        "str-rate",
        "rate-above-int32",
        "rate-below-int32",
        "extra-argument",
        "no-arguments",
        "unknown-keyword",
        "path-twice",
        "pathlib-path",
        "memoryview-path",
    ],
)
def test_unconvertible_arguments_raise_type_error_without_touching_the_device(line, call):
    before = open_fds()
    with pytest.raises(TypeError, match="incompatible constructor arguments") as caught:
        call(line.path)
    assert type(caught.value) is TypeError
    assert open_fds() == before
    assert line.settings() == line.before


# --- construction errors ----------------------------------------------------


@pytest.mark.parametrize(
    "name, code",
    [("absent", errno.ENOENT), (".", errno.EISDIR), ("plain/below", errno.ENOTDIR)],
    ids=["missing", "directory", "below-a-file"],
)
def test_unopenable_path_raises_err_fatal_with_system_text(tmp_path, name, code):
    (tmp_path / "plain").write_bytes(b"")
    before = open_fds()
    with pytest.raises(riraro.ErrFatal) as caught:
        RS485(str(tmp_path / name), 115)
    assert type(caught.value) is riraro.ErrFatal
    assert caught.value.args == (os.strerror(code),)
    assert open_fds() == before


@pytest.mark.parametrize("kind", ["null-device", "regular-file"])
def test_non_terminal_raises_plain_runtime_error_and_closes_it(tmp_path, kind):
    if kind == "null-device":
        path = "/dev/null"
    else:
        path = tmp_path / "device"
        path.write_bytes(b"\xc0")
    before = open_fds()
    with pytest.raises(RuntimeError) as caught:
        RS485(str(path), 115)
    assert type(caught.value) is RuntimeError
    assert caught.value.args == (NOT_A_TTY,)
    assert open_fds() == before


@pytest.mark.parametrize("rate", [57, 289, 403, 519, 863, 980, 1000, 0, -115, 2**31 - 1, -(2**31)])
def test_unsupported_rate_raises_err_fatal_and_leaves_device_as_it_was(line, rate):
    before = open_fds()
    with pytest.raises(riraro.ErrFatal) as caught:
        RS485(line.path, rate)
    assert type(caught.value) is riraro.ErrFatal
    assert str(caught.value) == UNSUPPORTED_RATE
    assert caught.value.args == (UNSUPPORTED_RATE,)
    assert open_fds() == before
    assert line.settings() == line.before


# --- line set-up ------------------------------------------------------------


@pytest.mark.parametrize(
    "rate, speed",
    [
        (115, "B115200"),
        (58, "B115200"),
        (172, "B115200"),
        (230, "B230400"),
        (173, "B230400"),
        (288, "B230400"),
        (460, "B460800"),
        (404, "B460800"),
        (518, "B460800"),
        (921, "B921600"),
        (864, "B921600"),
        (922, "B921600"),
        (979, "B921600"),
    ],
)
def test_rate_selects_line_speed(line, rate, speed, require_pty_speed):
    require_pty_speed(getattr(termios, speed))
    link = RS485(line.path, rate)
    ispeed, ospeed = line.settings()[4:6]
    assert ispeed == ospeed == getattr(termios, speed)
    del link


def test_line_is_raw_and_keeps_its_other_settings(line):
    before = open_fds()
    link = RS485(line.path, 460)
    iflag, oflag, cflag, lflag, _, _, cc = line.settings()

    cleared = (
        termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
        | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON
    )
    assert iflag & cleared == 0
    assert iflag & termios.IXOFF
    assert oflag & termios.OPOST == 0
    assert lflag & (termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN) == 0
    assert cflag & termios.CSIZE == termios.CS8
    assert cflag & termios.PARENB == 0
    assert cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD
    assert cflag & (termios.CSTOPB | termios.CRTSCTS) == termios.CSTOPB | termios.CRTSCTS
    assert (cc[termios.VMIN], cc[termios.VTIME]) == (0, 0)

    # The link's own descriptor: read-write and non-blocking (every wait is
    # a poll, so that no read or write hangs a call).
    (fd,) = [fd for fd in open_fds() if fd not in before]
    with open(f"/proc/self/fdinfo/{fd}") as info:
        flags = int(next(row for row in info if row.startswith("flags:")).split()[1], 8)
    assert flags & os.O_ACCMODE == os.O_RDWR
    assert flags & os.O_NONBLOCK
    del link


def test_dropping_last_reference_restores_settings_and_closes_at_once(line):
    before = open_fds()
    link = RS485(line.path, 921)
    alias = link
    raw = line.settings()
    assert raw != line.before

    del link
    assert line.settings() == raw
    assert len(open_fds()) == len(before) + 1

    del alias
    assert line.settings() == line.before
    assert open_fds() == before


def test_device_does_not_become_controlling_terminal(line):
    # A session leader without a controlling terminal acquires the first
    # terminal it opens unless the open says otherwise.
    probe = (
        "import os, sys, riraro\n"
        "link = riraro.RS485(sys.argv[1], 115)\n"
        "try:\n"
        "    os.close(os.open('/dev/tty', os.O_RDWR))\n"
        "    print('controlling terminal')\n"
        "except OSError as error:\n"
        "    print(error.errno)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe, line.path],
        start_new_session=True,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(errno.ENXIO)


# --- one device, several objects, processes -------------------------------


def test_making_the_object_again_keeps_the_line_raw(line):
    # A REPL or notebook cell run twice: the new object is made before the
    # old one goes, and the old one's going must not put the line back.
    link = RS485(line.path, 115)
    raw = line.settings()
    link = RS485(line.path, 230)  # noqa: F841 - the first object is freed here
    shared = line.settings()
    assert shared[3] & termios.ICANON == 0 and shared[4] == termios.B230400
    # Through another path to the same device as well.
    alias = pathlib.Path(f"/tmp/riraro-alias-{os.getpid()}")
    alias.unlink(missing_ok=True)
    alias.symlink_to(line.path)
    try:
        other = RS485(str(alias), 115)
        del link
        assert line.settings()[3] & termios.ICANON == 0
        del other
    finally:
        alias.unlink()
    assert line.settings() == line.before
    assert raw != line.before


def test_forked_child_leaves_the_line_to_its_parent(line):
    link = RS485(line.path, 115)
    raw = line.settings()
    child = os.fork()
    if child == 0:
        # What sys.exit in the child would do to its copy of the object.
        try:
            del link
        finally:
            os._exit(0)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert line.settings() == raw
    del link
    assert line.settings() == line.before


def test_methods_of_an_object_never_initialised_raise_type_error(line):
    blank = RS485.__new__(RS485)
    calls = {
        "askByte": (5, 1), "askWord": (5, 1), "askLong": (5, 1), "askData": (5, 1),
        "askRaw": (b"\x05\x01",), "sendSimpleCommand": (5, 1), "sendByteCommand": (5, 1, 2),
        "sendWordCommand": (5, 1, 2), "sendData": (5, b"\x01"),
    }
    assert sorted(calls) == sorted(METHOD_NAMES)
    for name, args in calls.items():
        with pytest.raises(TypeError, match=r"^RS485\.__init__\(\) was not called on this object$"):
            getattr(blank, name)(*args)
    # It can still be initialised, and then works like any other object.
    blank.__init__(line.path, 115)
    assert line.settings() != line.before
    del blank
    assert line.settings() == line.before


def test_calling_init_again_raises_and_keeps_the_object(line):
    link = RS485(line.path, 115)
    raw = line.settings()
    fds = open_fds()
    with pytest.raises(TypeError, match=r"already called"):
        link.__init__(line.path, 921)
    with pytest.raises(TypeError, match=r"already called"):
        RS485.__init__(link, filename=line.path, baudrate=115)
    assert line.settings() == raw
    assert open_fds() == fds
    del link
    assert line.settings() == line.before


@pytest.mark.parametrize("kind", [str, os.fsencode], ids=["str", "bytes"])
def test_path_with_a_nul_raises_value_error_before_opening(line, kind):
    fds = open_fds()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        RS485(kind(line.path + "\0junk"), 115)
    assert open_fds() == fds
    assert line.settings() == line.before


def test_programs_the_script_starts_do_not_inherit_the_device(line):
    link = RS485(line.path, 115)
    probe = (
        "import os, sys\n"
        "held = [e for e in os.listdir('/proc/self/fd')\n"
        "        if os.path.exists(f'/proc/self/fd/{e}') and os.readlink(f'/proc/self/fd/{e}') == sys.argv[1]]\n"
        "print(held)\n"
    )
    result = subprocess.run([sys.executable, "-c", probe, line.path], close_fds=False,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
    assert line.path in open_fds().values()
    del link
