"""Talk to addressed device modules on an RS-485 bus over a serial line.

One [`RS485`][riraro.RS485] object per device file; every method call is one
exchange on the bus: a request frame goes out, a data frame or a one-byte
signal code comes back, and that becomes the method's result or an
exception. The call keeps the interpreter lock for the whole exchange.

Integer arguments are ints or objects with `__index__` (a NumPy integer);
a `float`, `Decimal` or `Fraction` raises `TypeError`. Every integer,
however large and negative ones too, is taken modulo its width on the wire
with no error: an address or command id modulo 256 (`askByte(5, 257)` asks
command 1, `askByte(-1, 1)` address 255), a byte argument modulo 256, a word
argument modulo 65536.
"""

from collections.abc import Buffer
from typing import Final, SupportsIndex

class ErrFatal(RuntimeError):
    """The line or the operating system failed.

    The text is the system's own (`"Permission denied"`, `"No such file or
    directory"`, `"Input/output error"`, `"Interrupted system call"`), without
    the device path; `"Unexpected end of file"` when the line hung up (the
    adapter was unplugged, the far side of a pseudo-terminal went away),
    whenever in the call that happens and on every call after it; or
    `"Unsupported exchange rate"` for a rate the module does not take (a
    rate in bit/s such as 115200 instead of kbit/s).
    """

class ErrDriver(RuntimeError):
    """Declared for failures of a device driver; nothing raises it today."""

class ErrSignal(RuntimeError):
    """The module answered with a signal code the method does not accept.

    `str(error)` is the code's three letters: `"ACN"` (no such command),
    `"NOD"` (data not ready), `"DSC"` (no answer within 10 ms), `"EER"` (a
    reply that cannot be used), `"NAK"` (the module got a damaged request),
    `"COL"`, `"UND"`, or `"ACK"`/`"ACY"`/`"ACW"` where an ask method gets an
    acknowledgement. The troubleshooting page goes from each code to its
    causes.
    """

class RS485:
    """A link to the modules on one RS-485 line.

    The device's line settings are changed while an object has it open and
    put back when the last object on that device is freed; there is no
    `close()`: `del bus` releases it. Several objects may use one device.

    Parameters
    ----------
    filename
        The path of the serial device, such as `"/dev/ttyUSB0"` or the path
        `riraro-emulator` prints. A `str` or `bytes`: pass `str(path)` for a
        `pathlib.Path`.
    baudrate
        The working rate in **kbit/s**: 115, 230, 460 or 921 (115200,
        230400, 460800 and 921600 baud). Rates in between are rounded to the
        nearest of the four (58 to 172 give 115200).

    Raises
    ------
    ErrFatal
        The device cannot be opened or set up (`"Permission denied"`,
        `"No such file or directory"`), or `"Unsupported exchange rate"`:
        `RS485(device, 115200)` gives bit/s where kbit/s are meant.
    RuntimeError
        The path exists but is not a terminal (`"Device file is neither tty
        nor legacy rs485 device"`); `except ErrFatal` misses it.

    Examples
    --------
    ```python
    bus = riraro.RS485("/dev/ttyUSB0", 115)
    ```
    """

    DONE: Final = 0
    """The command was carried out (the module answered ACK or ACY)."""
    BUSY: Final = 1
    """The module is busy and did not carry out the command (ACW)."""
    NONE: Final = 2
    """Published beside `DONE` and `BUSY`; no method returns it."""

    def __init__(self, filename: str | bytes | bytearray, baudrate: SupportsIndex) -> None: ...
    def askByte(self, address: SupportsIndex, command: SupportsIndex) -> int:
        """Ask a module for a byte.

        Request on the wire: `address command`. The reply must be a data
        reply with one byte.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).

        Returns
        -------
        int
            0 to 255.

        Raises
        ------
        ErrSignal
            Any signal reply (`"ACN"`, `"NOD"`, ...), `"DSC"` for no answer
            within 10 ms, `"EER"` for a reply of another width or with a
            wrong check byte.
        ErrFatal
            The line failed.
        """
    def askWord(self, address: SupportsIndex, command: SupportsIndex) -> int:
        """Ask a module for a 16-bit word.

        Request on the wire: `address command`. The reply must be a data
        reply with two bytes, low byte first.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).

        Returns
        -------
        int
            0 to 65535 (unsigned).

        Raises
        ------
        ErrSignal
            As [`askByte`][riraro.RS485.askByte]; `"EER"` for a one-byte
            reply (a byte register asked with `askWord`).
        ErrFatal
            The line failed.
        """
    def askLong(self, address: SupportsIndex, command: SupportsIndex) -> int:
        """Ask a module for a 24-bit value.

        Request on the wire: `address command`. The reply must be a data
        reply with three bytes, low byte first. (The module's own help text
        calls this "a double word"; it is 24 bits.)

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).

        Returns
        -------
        int
            -8388608 to 8388607 (24-bit two's complement).

        Raises
        ------
        ErrSignal
            As [`askByte`][riraro.RS485.askByte]; `"EER"` for a reply of
            another width.
        ErrFatal
            The line failed.
        """
    def askData(self, address: SupportsIndex, command: SupportsIndex) -> bytes:
        """Ask a module for a data block.

        Request on the wire: `address command`. The reply is a data reply of
        any length up to the 128-byte frame.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).

        Returns
        -------
        bytes
            The block; `b""` when the module answers NOD (not ready).

        Raises
        ------
        ErrSignal
            Any signal reply but NOD; `"DSC"` for no answer in time.
        ValueError
            A reply frame too short to hold a payload (`"cannot create
            std::vector larger than max_size()"`).
        ErrFatal
            The line failed.
        """
    def askRaw(self, bytes: Buffer) -> bytes:
        """Send a request of exact bytes and return the data reply.

        Request on the wire: the buffer's bytes as given (the check byte and
        END are added). A data reply starts with the request's first two
        bytes; what follows them is returned.

        Parameters
        ----------
        bytes
            Any object with the buffer protocol (`bytes`, `bytearray`,
            `memoryview`, `array.array`), read in logical order; at most 126
            bytes when none needs escaping. A `str` raises `TypeError`.

        Returns
        -------
        bytes
            The reply's payload after its two header bytes.

        Raises
        ------
        ErrSignal
            Any signal reply; `"DSC"` for no answer in time.
        ValueError
            The request does not fit a 128-byte frame (nothing is sent), or
            the reply frame is too short to hold a payload.
        ErrFatal
            The line failed.
        """
    def sendSimpleCommand(self, address: SupportsIndex, command: SupportsIndex) -> int:
        """Send a command without argument.

        Request on the wire: `address command`.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).

        Returns
        -------
        int
            [`RS485.DONE`][riraro.RS485.DONE] for ACK or ACY,
            [`RS485.BUSY`][riraro.RS485.BUSY] for ACW.

        Raises
        ------
        ErrSignal
            Any other signal, a data reply (`"EER"`), or `"DSC"`. A `DSC`
            does not mean the command was not carried out.
        ErrFatal
            The line failed.
        """
    def sendByteCommand(self, address: SupportsIndex, command: SupportsIndex, argument: SupportsIndex) -> int:
        """Send a command with a one-byte argument.

        Request on the wire: `address command argument`.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).
        argument
            0 to 255, or -128 to -1 in two's complement; taken modulo 256
            with no error (300 writes 44).

        Returns
        -------
        int
            `RS485.DONE` or `RS485.BUSY`.

        Raises
        ------
        ErrSignal
            As [`sendSimpleCommand`][riraro.RS485.sendSimpleCommand].
        ErrFatal
            The line failed.
        """
    def sendWordCommand(self, address: SupportsIndex, command: SupportsIndex, argument: SupportsIndex) -> int:
        """Send a command with a 16-bit argument.

        Request on the wire: `address command low high`.

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        command
            The command id, 0 to 255 (taken modulo 256).
        argument
            0 to 65535, or -32768 to -1 in two's complement; taken modulo
            65536 with no error (70000 writes 4464).

        Returns
        -------
        int
            `RS485.DONE` or `RS485.BUSY`.

        Raises
        ------
        ErrSignal
            As [`sendSimpleCommand`][riraro.RS485.sendSimpleCommand].
        ErrFatal
            The line failed.
        """
    def sendData(self, address: SupportsIndex, bytes: Buffer) -> int:
        """Send a data block.

        Request on the wire: `address count data...`, the count being the
        buffer's length in bytes (`array.array("H", [1, 2])` goes out as
        `01 00 02 00` with the count 4).

        Parameters
        ----------
        address
            The module's address, 0 to 255 (taken modulo 256).
        bytes
            Any object with the buffer protocol; at most 124 bytes, fewer
            when some bytes (0xC0, 0xDB, or the check byte) need escaping.
            125 and 126 bytes are refused with "request frame of N bytes
            exceeds the 128-byte frame limit", 127 and more with "sendData
            count of N exceeds the 126-byte data limit": both mean the
            block does not fit a frame.

        Returns
        -------
        int
            `RS485.DONE` or `RS485.BUSY`.

        Raises
        ------
        ErrSignal
            As [`sendSimpleCommand`][riraro.RS485.sendSimpleCommand].
        ValueError
            The block does not fit a frame; nothing is sent.
        ErrFatal
            The line failed.
        """
