"""The command line: riraro-emulator, or python -m riraro_emulator."""

from __future__ import annotations

import argparse
import errno
import sys
from collections.abc import Sequence
from importlib import metadata
from typing import Any, NoReturn, TextIO

from . import __doc__ as MANUAL
from .config import ConfigError, module_configs, read_config, read_json
from .control import ControlChannel
from .loop import Loop
from .modules import ASK_KINDS, Module, load_modules
from .proxy import line_speed, start_proxy
from .script import Step, parse_script
from .server import Emulator, LineModel
from .stream import StreamSettings
from .wire import MAX_STREAM_SAMPLES


class _Parser(argparse.ArgumentParser):
    """With `raising`, refuses with a ConfigError where argparse would print
    its message and exit: options checked inside another program."""

    raising = False

    def error(self, message: str) -> NoReturn:
        if self.raising:
            raise ConfigError(message)
        # One line saying what was wrong, and where the usage is.
        self.exit(2, f"{self.prog}: error: {message}\n{self.prog} --help shows the usage\n")

    def _print_message(self, message: str, file: Any = None) -> None:
        if not self.raising:  # inside another program: nothing printed
            super()._print_message(message, file)

    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if self.raising:
            raise ConfigError((message or "").strip() or "these options print and exit (--help, --version)")
        super().exit(status, message)


def version() -> str:
    """The version of the riraro distribution this package came with."""
    try:
        return metadata.version("riraro")
    except metadata.PackageNotFoundError:
        return "(unknown: the riraro distribution is not installed)"


class _ModuleOption(argparse.Action):
    """--module ADDRESS starts a module; the options after it fill it in."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        namespace.modules = [*namespace.modules, {"address": values}]


class _ModuleEntry(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        if not namespace.modules:
            parser.error(f"{option_string} must follow --module ADDRESS")
        module = namespace.modules[-1]
        key = self.dest
        if key in ASK_KINDS:
            cid, sep, value = str(values).partition("=")
            if not sep:
                parser.error(f"{option_string} takes ID=VALUE, got {values!r}")
            module.setdefault(key, {})[cid] = value
        elif key in ("send", "not_ready"):
            module.setdefault(key, []).append(values)
        elif key == "delay_ms":
            module[key] = values
        else:
            module[key] = True


def build_parser(raising: bool = False) -> argparse.ArgumentParser:
    intro, manual = (MANUAL or "").split("\n\n", 1)
    parser = _Parser(
        prog="riraro-emulator",
        description=intro + " Prints the device path for riraro.RS485 on stdout, then answers "
        "requests until stopped.",
        epilog=manual, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.raising = raising
    parser.set_defaults(modules=[])
    mode = parser.add_argument_group("register mode")
    mode.add_argument("--config", metavar="FILE", help="JSON file {\"modules\": [...]}")
    mode.add_argument("--module", metavar="ADDRESS", action=_ModuleOption, dest="module_",
                      help="start a module at ADDRESS; the options below apply to it")
    for kind, example in (("byte", "1=42"), ("word", "16=4660"), ("long", "3=-2"), ("data", "4=0102ff")):
        mode.add_argument(f"--{kind}", metavar="ID=VALUE", action=_ModuleEntry, dest=kind,
                          help=f"{kind} register (e.g. {example})")
    mode.add_argument("--send", metavar="ID", action=_ModuleEntry, help="a command id to acknowledge")
    mode.add_argument("--not-ready", metavar="ID", action=_ModuleEntry, dest="not_ready",
                      help="an ask id that answers NOD")
    mode.add_argument("--busy", nargs=0, action=_ModuleEntry, help="acknowledge commands with ACW")
    mode.add_argument("--accept-data", nargs=0, action=_ModuleEntry, dest="accept_data",
                      help="acknowledge data requests (address, count, data)")
    mode.add_argument("--delay-ms", metavar="MS", action=_ModuleEntry, dest="delay_ms",
                      help="wait before every answer")
    scripted = parser.add_argument_group("scripted mode")
    scripted.add_argument("--script", metavar="FILE", help="JSON list of reply steps")
    stream = parser.add_argument_group("streaming mode")
    stream.add_argument("--stream", action="store_true", help="send streamed data frames")
    stream.add_argument("--tag", type=int, default=None, help="frame tag, 0..31 (default 1)")
    stream.add_argument("--rate", type=float, default=None,
                        help="frames per second (default 100); with --proxy the line's rate in "
                        "kbit/s, as riraro.RS485 takes it (default 115)")
    stream.add_argument("--samples", type=int, default=None,
                        help=f"samples per frame, 0..{MAX_STREAM_SAMPLES} (default 8)")
    stream.add_argument("--count", type=int, default=0, help="frames to send, 0 = forever")
    stream.add_argument("--drop-every", metavar="N", type=int, default=0,
                        help="leave out every N-th frame (0 = none)")
    line = parser.add_argument_group("line and adapter model")
    line.add_argument("--baud", metavar="N", type=int, default=0,
                      help="pace bytes both ways at N baud, 10 bits a byte (default: unpaced)")
    line.add_argument("--latency-timer", metavar="MS", type=int, default=0,
                      help="hold reply bytes as a USB serial adapter with this latency timer does "
                      "(common default 16; 0, the default here: deliver at once). riraro sets a real "
                      "adapter's low-latency flag, which brings the timer to 1 ms where the driver has "
                      "the flag (ftdi_sio); a pseudo-terminal cannot take it, so MS stands for an "
                      "adapter whose timer the library could not lower")
    line.add_argument("--echo", action="store_true",
                      help="the adapter hands every request back before its reply, as one whose "
                      "receiver stays on while sending")
    line.add_argument("--bus-rate", metavar="KBIT", type=int, default=0,
                      help="the rate the modules work at (115, 230, 460, 921); a host at another rate "
                      "gets NAK from every module (default: any rate)")
    proxy = parser.add_argument_group("proxy")
    proxy.add_argument("--proxy", metavar="DEVICE",
                       help="forward a pseudo-terminal to this serial device and describe each exchange")
    general = parser.add_argument_group("general")
    general.add_argument("--control", action="store_true",
                         help="JSON commands on stdin, answers on stdout; stop at end of stdin")
    general.add_argument("--record", metavar="FILE", help="append each request frame as a hex line")
    general.add_argument("--latency", action="store_true", help="print reply latency figures at exit")
    general.add_argument("-v", "--verbose", action="store_true", help="describe every exchange on stderr")
    general.add_argument("--run", nargs=argparse.REMAINDER, metavar="-- CMD",
                         help="run CMD (after --; {device} in its arguments replaced by the path, "
                         "which is also in its environment as RIRARO_DEVICE) and stop when it exits")
    general.add_argument("--version", action="version", version=f"riraro-emulator {version()}")
    return parser


def configure(args: argparse.Namespace, config: Any = None) -> tuple[dict[int, Module], list[Step] | None]:
    """The modules and the script the options give (and a bus config given
    as an object); refuses combinations that cannot work together."""
    configs = read_config(args.config) if args.config else []
    if config is not None:
        configs += module_configs(config, "config")
    modules = load_modules(configs + args.modules)
    script = None
    if args.script:
        script = parse_script(read_json(args.script, "--script"))
    if not 0 <= args.baud <= 10_000_000:
        raise ConfigError(f"--baud takes 0..10000000, not {args.baud}")
    if not 0 <= args.latency_timer <= 1000:
        raise ConfigError(f"--latency-timer takes 0..1000 (ms), not {args.latency_timer}")
    # The stream's own options mean nothing without it (--rate is the
    # proxy's rate too).
    given = [name for name, value in (("--tag", args.tag), ("--samples", args.samples),
                                      ("--rate", None if args.proxy is not None else args.rate))
             if value is not None]
    if given and not args.stream:
        raise ConfigError(f"{', '.join(given)} {'is' if len(given) == 1 else 'are'} for --stream, which is not given")
    args.tag = 1 if args.tag is None else args.tag
    args.samples = 8 if args.samples is None else args.samples
    if args.bus_rate:
        try:
            args.bus_speed = line_speed(args.bus_rate)[0]
        except ConfigError:
            raise ConfigError(f"--bus-rate {args.bus_rate}: use 115, 230, 460 or 921") from None
    if args.proxy is not None and not args.proxy:
        raise ConfigError("--proxy needs a serial device, e.g. /dev/ttyUSB0")
    if args.proxy is not None:
        others = (modules or script is not None or args.stream or args.control or args.baud or args.latency_timer
                  or args.echo or args.bus_rate)
        if others:
            raise ConfigError("--proxy forwards to a real device: it takes no modules, script, stream, "
                              "--control or line model")
        rate = 115.0 if args.rate is None else args.rate
        if not rate.is_integer():
            raise ConfigError(f"--rate {rate}: give the rate in kbit/s as a whole number (115, 230, 460, 921)")
        args.rate = int(rate)
        line_speed(args.rate)
        return modules, script
    if args.rate is None:
        args.rate = 100.0
    if args.stream:
        if modules or script is not None:
            raise ConfigError("--stream cannot be combined with modules or a script")
        if not 0 <= args.tag <= 31:
            raise ConfigError("--tag takes 0..31")
        if not 0 <= args.samples <= MAX_STREAM_SAMPLES:
            raise ConfigError(f"--samples takes 0..{MAX_STREAM_SAMPLES}")
        if not args.rate > 0 or args.count < 0 or args.drop_every < 0:
            raise ConfigError("--rate must be positive, --count and --drop-every not negative")
    elif script is not None and modules:
        raise ConfigError("give either modules or a script")
    return modules, script


def split_run(parser: argparse.ArgumentParser, argv: list[str]) -> tuple[list[str], list[str] | None]:
    """Everything after --run (and an optional --) is the command."""
    if "--run" not in argv:
        return argv, None
    at = argv.index("--run")
    command = argv[at + 1:]
    if command[:1] == ["--"]:
        command = command[1:]
    if not command:
        parser.error("--run needs a command")
    return argv[:at], command


def open_record(path: str | None) -> TextIO | None:
    """The --record file, opened for appending."""
    if path is None:
        return None
    try:
        return open(path, "a", encoding="ascii")
    except OSError as error:
        raise ConfigError(f"--record {path}: {error.strerror}") from None


def check_options(options: Sequence[str], config: Any = None) -> None:
    """Raise ConfigError with the emulator's own message if it would refuse
    these options (and this bus config object) at its start."""
    parser = build_parser(raising=True)
    argv, _ = split_run(parser, list(options))
    args = parser.parse_args(argv)
    configure(args, config)
    record = open_record(args.record)
    if record is not None:
        record.close()


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    argv, command = split_run(parser, list(sys.argv[1:] if argv is None else argv))
    args = parser.parse_args(argv)
    try:
        modules, script = configure(args)
        record = open_record(args.record)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    try:
        if args.proxy is not None:
            return run_proxy(args, command, record)
        return run_emulator(args, command, modules, script, record)
    finally:
        if record is not None:
            record.close()


def start_command(loop: Loop, command: list[str], device: str) -> int | None:
    """Start the --run command; if it cannot be started, say why and give
    the status a shell gives then (127: not found, 126: not runnable)."""
    try:
        loop.start_child(command, device)
    except OSError as error:
        print(f"riraro-emulator: cannot run {command[0]}: {error.strerror}", file=sys.stderr, flush=True)
        return 127 if error.errno == errno.ENOENT else 126
    return None


def exit_status(loop: Loop, command: list[str] | None, code: int) -> int:
    """The --run command's own status when it ended by itself (after Ctrl-C
    too); 128 + the signal when a signal made the emulator end it."""
    if loop.stop_signal and command is not None and loop.child is not None and loop.child_code is None:
        return 128 + loop.stop_signal
    return code


def startup_note(modules: dict[int, Module], script: list[Step] | None, args: argparse.Namespace) -> str:
    """What an emulator started by hand serves, on stderr (stdout has only
    the path, for scripts that read it)."""
    if args.stream:
        serves = f"streams frames with tag {args.tag}"
    elif script is not None:
        serves = f"answers with a script of {len(script)} steps"
    elif modules:
        serves = "serves the modules at " + ", ".join(str(a) for a in sorted(modules))
    else:
        serves = "serves no module (every request goes unanswered)"
    rate = (f"open it at {args.bus_rate} kbit/s" if args.bus_rate
            else "open it at any rate (115, 230, 460 or 921 kbit/s)")
    return f"riraro-emulator: {serves}; {rate}; Ctrl-C ends it"


def run_emulator(args: argparse.Namespace, command: list[str] | None, modules: dict[int, Module],
                 script: list[Step] | None, record: TextIO | None) -> int:
    loop = Loop()
    stream = None
    if args.stream:
        stream = StreamSettings(tag=args.tag, rate=args.rate, samples=args.samples,
                                count=args.count, drop_every=args.drop_every)
    emulator = Emulator(loop, modules, script, stream, LineModel(args.baud, args.latency_timer / 1000, args.echo,
                                                             getattr(args, "bus_speed", 0)),
                        verbose=args.verbose, record=record)
    control = None
    try:
        if command is None:
            print(emulator.path, flush=True)
            if not args.control:
                print(startup_note(modules, script, args), file=sys.stderr, flush=True)
        if args.control:
            control = ControlChannel(loop, emulator)
        emulator.start()
        failed = None if command is None else start_command(loop, command, emulator.path)
        if failed is None:
            loop.raise_priority()
        code = loop.run() if failed is None else failed
    finally:
        loop.close()  # the --run child first, while the line is still there
        emulator.close()
        if control is not None:
            control.close()
        if args.latency:
            print(emulator.latency_report(), file=sys.stderr, flush=True)
    if emulator.stream is not None:
        unheard = (f"; {emulator.unheard} bytes fell due while no process had the line open and were dropped"
                   if emulator.unheard else "")
        print(f"emulator: {emulator.stream.sent} frames sent, {emulator.stream.dropped} left out{unheard}",
              file=sys.stderr, flush=True)
    return exit_status(loop, command, code)


def run_proxy(args: argparse.Namespace, command: list[str] | None, record: TextIO | None) -> int:
    loop = Loop()
    try:
        try:
            proxy = start_proxy(loop, args.proxy, args.rate, record,
                                lambda text: print(f"proxy: {text}", file=sys.stderr, flush=True))
        except ConfigError as error:
            # As the probe: 3 for a device that cannot be opened or used.
            print(f"riraro-emulator: {error}", file=sys.stderr)
            return 3
        try:
            failed = None
            if command is None:
                print(proxy.path, flush=True)
            else:
                failed = start_command(loop, command, proxy.path)
            if failed is None:
                loop.raise_priority()
            code = loop.run() if failed is None else failed
        finally:
            loop.close_child()
            proxy.close()
    finally:
        loop.close()
    return exit_status(loop, command, code)
