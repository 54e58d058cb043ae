"""Emulated RS-485 bus modules on a pseudo-terminal.

Develop and test riraro scripts without hardware: the emulator opens a
pseudo-terminal, prints the path of its slave side (for example
``/dev/pts/7``) as one line on stdout, and answers the requests that a
script sends through ``riraro.RS485(path, 115)`` as modules on the bus
would. Only the Python standard library is used.

Wire format (both directions)
-----------------------------
SLIP framing: END 0xC0 ends a frame; ESC 0xDB starts an escape pair
(0xDB 0xDC stands for 0xC0, 0xDB 0xDD for 0xDB). The check byte is the
CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.

* request:      request bytes + check byte, escaped, then END
* data reply:   address + command id (echoed) + payload + check byte, escaped, END
* signal reply: one code byte (escaped if it is 0xC0 or 0xDB), END

Modes
-----
register (default)
    Modules at given addresses hold values per command id. Each command id
    of a module is declared with one kind:

    ``byte``, ``word``, ``long``, ``data``
        A register the host can ask for. A 2-byte request (address, id) is
        answered with a data reply holding the value: 1 byte, 2 bytes
        (little-endian), 3 bytes (little-endian, 24-bit two's complement) or
        the data block. A 3-byte request to a ``byte`` id or a 4-byte
        request to a ``word`` id writes the register (a byte or word
        command) and is acknowledged.
    ``send``
        A command. A request of 2, 3 or 4 bytes (simple, byte or word
        command) is acknowledged.

    How a request is told apart: the protocol does not label requests, so
    the emulator decides by the command id (second byte) and the length:

    1. fewer than 2 decoded bytes, or no module at the address: no answer;
    2. bad check byte: NAK 0x96;
    3. the module accepts data blocks (``accept_data``), the second byte
       equals the number of bytes that follow it, and the id is not
       declared or the request is longer than 4 bytes (which no declared
       kind takes): a data request (address, count, data), acknowledged;
    4. the id is declared: answered by its kind as above; a request of
       another length for that id gets ACN 0xB4;
    5. anything else: ACN 0xB4 ("this command does not exist").

    Acknowledgements are ACK 0x87, or ACW 0xD2 while the module is busy
    (``busy``; a busy module applies no writes). An ask id listed in
    ``not_ready`` answers NOD 0xA5. A module with ``delay_ms`` waits that
    long before every answer (more than 10 ms makes the host time out).

    JSON config (``--config FILE``), every key::

        {"modules": [
          {"address": 5,
           "byte": {"1": 42}, "word": {"16": 4660}, "long": {"3": -2},
           "data": {"4": "0102ff"}, "send": [32, 33], "not_ready": [9],
           "accept_data": true, "busy": false, "delay_ms": 0},
          {"address": 6, "busy": true, "send": [32], "delay_ms": 2}
        ]}

    ``address`` 0..255. ``byte``, ``word``, ``long`` and ``data`` map
    command ids (JSON keys: "1", "0x10") to values: a byte 0..255, a word
    -32768..65535, a long -8388608..16777215, data a hex string of at most
    124 bytes. ``send`` and ``not_ready`` are lists of ids (a ``not_ready``
    id not declared otherwise becomes an empty data register). ``accept_data``
    and ``busy`` are true or false; ``delay_ms`` 0..60000. Numbers are
    decimal (05 is five) or carry a 0x, 0o or 0b prefix.

    The same from the command line (options after ``--module`` apply to
    that module)::

        --module 5 --byte 1=42 --word 16=4660 --long 3=-2 --data 4=0102ff \\
                   --not-ready 9 --send 32 --send 33 --accept-data \\
        --module 6 --busy --send 32

scripted (``--script FILE``, or the ``script`` control command)
    The k-th request frame is answered by the k-th step of the script; a
    request beyond the last step gets no answer. A step is a JSON object
    holding exactly one of

    ``{"raw": "05 10 2a 41 c0"}``
        exact wire bytes, written with one write; a list of hex strings
        is written as separate chunks, ``gap_ms`` apart (split reply);
    ``{"data": "2a"}``
        a data reply framed by the emulator; the header echoes the
        request's first two bytes unless ``"header": "0711"`` is given;
    ``{"signal": "ACK"}`` or ``{"signal": 135}``
        a one-byte signal reply;
    ``{"silent": true}``
        no answer;

    and optionally ``"delay_ms"`` (wait before the first byte: a slow
    module) and ``"after"``: ``"close"`` (close the pseudo-terminal and
    keep running), ``"exit"`` (exit cleanly) or ``"kill"`` (die at once
    by SIGKILL), which take effect after the step's bytes are written.
    Garbage is just ``raw`` bytes. The script file holds a list of steps
    or ``{"steps": [...]}``.

streaming (``--stream``)
    Sends streamed data frames on its own at ``--rate`` frames per second:
    decoded frame = header byte (bits 0-4 the tag, bits 5-6 a sequence
    number incremented per frame modulo 4), one unused byte (0), the
    16-bit samples low byte first, check byte; escaped, END-terminated.
    The samples form a ramp: sample j of frame k is (k * samples + j)
    modulo 65536. ``--drop-every N`` leaves out every N-th frame (its
    sequence number and samples are skipped), so a reader counts one lost
    frame per gap. The first frame goes once a host has the line open and
    out of canonical mode, as a reader sets it; from then on frames go at
    the rate whether or not anyone has the line open, and those that fall
    due while nobody has it are lost. After ``--count`` frames (0: forever)
    the emulator stays up until stopped, keeping the frames its reader has
    not read yet. Requests are read and ignored.

The line
--------
The pseudo-terminal starts as a USB serial adapter's device does: with a
new terminal's settings (canonical input, echo, XON/XOFF flow control, CR
read as NL, NL written as CR NL, signal characters; 9600 baud) until a
program makes it raw. riraro.RS485 makes it raw at open and puts back what
it found when its last object goes, so between scripts the line is cooked
again; a program that opens the device itself must make it raw as well
(``tty.setraw(fd)``), as on a real adapter.

The emulator keeps no descriptor of the host's side, so it knows whether
any process has the line open. As on a real bus, a reply goes to whoever
has the line open when it falls due, whichever process asked. One that
falls due while no process has the line open is dropped, as an adapter's
reset at open drops it, and what the host left unread when the last
process closed the line is dropped once the emulator sees it closed, as a
terminal's input is at its last close (-v says so).

A line left cooked echoes what it receives: the emulator's replies come
back to it, control bytes as ^X and 0x03 (the interrupt character)
flushing what came before it, as a real UART left cooked sends them back
out onto the bus. What comes back within 50 ms of the emulator's output,
up to as many frame ends as that output held, is taken for that echo:
never a request, neither answered nor recorded (-v shows it). A request
written on a cooked line is answered as on a real bus; canonical input
then holds the reply back from the host until a newline comes or the line
is made raw.

Line and adapter model
----------------------
A pseudo-terminal delivers bytes at once; a real line and a USB serial
adapter do not. ``--baud N`` paces the bytes in both directions at N baud,
10 bits a byte. ``--latency-timer MS`` holds reply bytes the way a USB
serial adapter does: they are delivered when its buffer holds 62 bytes, or
when its latency timer runs out, MS after its last delivery (empty ones
included); so a small reply waits up to MS. Common adapters default to
16 ms, longer than the host's 10 ms wait: with ``--latency-timer 16`` a
script meets the DSCs and late replies it will meet on such an adapter
when its timer stays at 16 ms. On a real adapter riraro sets the port's
low-latency flag while an object lives, and a driver that has the flag
(Linux's ftdi_sio) then runs the timer at 1 ms; the emulator's
pseudo-terminal cannot take the flag, so ``--latency-timer MS`` stands for
an adapter whose timer the library could not lower: a driver without the
flag, or one that refuses it.
A pseudo-terminal has no transmitter, so the host's drain returns at once
and the request's own wire time counts against its 10 ms wait here, which
on a real line it does not (0.35 ms for a 4-byte request at 115200 baud).

Proxy (``--proxy DEVICE [--rate KBITS]``)
-----------------------------------------
Opens a real serial device (raw, at the line speed of the rate in kbit/s,
default 115: 115200 baud; 230, 460, 921 as riraro.RS485 takes them),
prints the path of a pseudo-terminal to use instead, forwards bytes both
ways unchanged and describes every exchange on stderr: request bytes and
check, the reply (payload or signal name) with its check byte verdict, and
when its first byte and its END arrived. ``--run`` and ``--record`` work as
for the emulator. Its pseudo-terminal is a line as above: cooked until the
host makes it raw, and the echo of a line left cooked goes on to the device
as the host's own line would send it (the proxy says so).

Control channel (``--control``, for tests)
------------------------------------------
After the device path line, stdin takes one JSON command per line and each
gets one JSON line on stdout. End of file on stdin stops the emulator.

* ``{"cmd": "script", "steps": [...]}``: switch to scripted mode with these
  steps, forget recorded frames and cancel replies still scheduled;
* ``{"cmd": "frames", "count": N, "timeout": S}``: the request frames
  (hex wire bytes, END included) received since the last ``frames`` or
  ``script``, waiting up to S seconds (default 5) until at least N are there;
* ``{"cmd": "stats", "reset": false}``: reply latency figures (in
  microseconds: count, median_us, p99_us, max_us) and, with a latency
  timer, ``held_ms``, how long the adapter held the first byte of each
  reply; with reset, start over;
* ``{"cmd": "ping"}``.

In Python, ``riraro_emulator.EmulatedBus`` starts an emulator and speaks
this channel; the pytest plugin's ``emulated_bus`` fixture gives a test
one.

Other options: ``--record FILE`` appends every request frame as a hex line;
``--latency`` prints the reply latency (from the read that completed a
request to the reply written) on stderr at exit; ``--run -- CMD ARGS``
runs CMD with ``{device}`` in ARGS replaced by the device path (which is
also in CMD's environment as ``RIRARO_DEVICE``), serves it until it exits,
and exits with its status (the path is not printed then; 127 if CMD is not
found, 126 if it cannot be run). SIGTERM and SIGINT stop
the emulator cleanly. Under ``--run``, Ctrl-C (SIGINT) is CMD's first: the
terminal sends it to CMD too (otherwise the emulator passes it on), and the
emulator goes on serving while CMD ends; CMD is ended (SIGTERM) only if it
is still running 5 s later or at a second Ctrl-C. ``--version`` prints the
version of the riraro distribution.
"""

from .cli import main
from .config import ConfigError
from .modules import Module, load_modules
from .process import BusFactory, BusStats, EmulatedBus
from .script import Step, parse_script, parse_step
from .wire import (
    ACK, ACN, ACW, END, ESC, ESC_END, ESC_ESC, MAX_FRAME, MAX_PAYLOAD, MAX_STREAM_SAMPLES, NAK, NOD,
    SIGNAL_NAMES, SIGNALS, crc8, data_frame, describe_reply, describe_request, escape, request_frame,
    signal_frame, stream_frame, unescape,
)

__all__ = [
    "ACK", "ACN", "ACW", "END", "ESC", "ESC_END", "ESC_ESC", "MAX_FRAME", "MAX_PAYLOAD",
    "MAX_STREAM_SAMPLES", "NAK", "NOD", "SIGNALS", "SIGNAL_NAMES", "BusFactory", "BusStats",
    "ConfigError", "EmulatedBus", "Module", "Step", "crc8", "data_frame", "describe_reply", "describe_request", "escape",
    "load_modules", "main", "parse_script", "parse_step", "request_frame", "signal_frame",
    "stream_frame", "unescape",
]
