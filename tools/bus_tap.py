#!/usr/bin/python3
"""A Modbus RTU line on pseudo-terminals, with a sniffer port for the daemon.

Three pseudo-terminals make one RS-485 line:
  - the master's terminal, where a pymodbus serial client polls read-holding-registers;
  - the slave's terminal, where a pymodbus serial server answers from a register store;
  - the daemon's terminal, which receives every byte that master and slave send each other, in the
    order in which they crossed the line, as a sniffer on the bus sees them.
The tap relays between master and slave and copies each chunk to the daemon's terminal. With a baud
rate set (the default, 115200) it holds every chunk for the time its characters take on the wire
(10 bits each: start, 8 data, stop), so that the line carries no more than a real one would.

Master and slave are Debian's python3-pymodbus (serial client and server over pyserial), run as child
processes of this same file (--role master / --role slave); nothing here encodes or decodes Modbus,
so the traffic is made by software that this project did not write. Run it with the system Python
(/usr/bin/python3), which is the one that sees the Debian packages.

Output on stdout, one line each:
  ready daemon=<pts path> link=<link path or ->      once the slave serves and the master polls
  stats sent=<n> ok=<n> errors=<n> lineFrames=<n> daemonBytes=<n> droppedBytes=<n> noiseBytes=<n>
        replayFrames=<n>                              on "stats" and once more when the tap ends
        (sent/ok/errors: the master's polls, as it last reported them; lineFrames: frames that
        crossed the line, counted by the tap as they pass)
  ok <command> [...]                                  after each command below
  error <text>                                        for a command it cannot carry out

Commands on stdin, one per line (stdin at end of file is fine: the tap keeps running):
  set <unit> <address> <value> [<value> ...]   set holding registers in the slave's store
  unplug                                       close the daemon's terminal (its reader sees a hang-up)
                                               and remove the link, as a USB adapter pulled out; its
                                               /dev/pts name goes, and its number stays taken until
                                               the tap ends
  replug                                       a new daemon terminal; the link points at it again
  noise <hex>                                  write these bytes to the daemon's terminal only, at
                                               the next moment the line is quiet (between frames)
  rate <n>                                     upper-bound mode from now on at n pairs per second
                                               (0 goes back to relaying the pymodbus exchange)
  stats                                        print the stats line

With --counter ADDR the slave raises register ADDR by one before each read that covers it, so every
response carries its own number; with --frame-log, a data point's value then names the response it
came from (the latency measurement of tools/daemon_load.py).

SIGTERM or SIGINT end the tap cleanly: it stops both children (by their pids), removes the link,
prints the final stats line and exits with code 0.

The link (--link PATH): a symbolic link to the daemon's terminal, re-pointed at the new terminal on
"replug", so that a reader configured with the link's path finds the line again under the same name.
A pseudo-terminal cannot come back under its own /dev/pts number while the old one is still held open
by its reader (the number is freed only when the last holder closes it), so the stable name has to
be a link. The tap itself holds each terminal it unplugged until it ends: a reader that still names
the old /dev/pts path finds nothing there, never another program's terminal under that number. For quarnel_daemon, put it in a directory of root's under /dev that no other user can
write (mkdir -m 700 as root): the daemon opens a serial endpoint only when its path stays in /dev and
passes no directory that users other than root can write.

Upper-bound mode (--replay-rate N): once the pymodbus pair has exchanged its first request and
response, the tap stops relaying to the daemon and instead writes that captured pair to the daemon's
terminal N times per second, with no baud pacing, counting the frames written ("replayFrames") and
the bytes the terminal would not take ("droppedBytes"). Raise N until the daemon loses frames.

Frame log (--frame-log FILE): one line per chunk copied to the daemon's terminal, "<ns> <m|s|n|r> <hex>"
(monotonic nanoseconds at the moment the chunk's last byte left the line; master, slave, noise or
replayed pairs).
"""

import argparse
import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import time
import tty

BITS_PER_CHAR = 10


def parse_args(argv):
    p = argparse.ArgumentParser(description="Modbus RTU line with a sniffer port for the daemon.")
    p.add_argument("--role", choices=["tap", "master", "slave"], default="tap", help=argparse.SUPPRESS)
    p.add_argument("--port", help=argparse.SUPPRESS)
    p.add_argument("--baud", type=int, default=115200,
                   help="line speed for pacing and for the pymodbus ports; 0 relays without pacing")
    p.add_argument("--unit", type=int, action="append",
                   help="slave unit id served and polled (repeatable; default 1)")
    p.add_argument("--start", type=int, default=100, help="first holding register polled")
    p.add_argument("--count", type=int, default=4, help="registers per read (1-125)")
    p.add_argument("--interval-ms", type=float, default=0.0,
                   help="pause between polls; 0 polls back to back")
    p.add_argument("--init", default="",
                   help="initial register values 'addr=value,...' for every unit (default: each "
                        "register holds its own address)")
    p.add_argument("--counter", type=int, default=-1,
                   help="a register that the slave raises by one before every read of it, so that each "
                        "response carries a number of its own (for latency measurements)")
    p.add_argument("--link", default="", help="symbolic link to keep pointing at the daemon's terminal")
    p.add_argument("--frame-log", default="", help="write each chunk sent to the daemon to this file")
    p.add_argument("--replay-rate", type=float, default=0.0,
                   help="upper-bound mode: captured request+response pairs per second")
    p.add_argument("--ready-timeout", type=float, default=15.0)
    args = p.parse_args(argv)
    if not args.unit:
        args.unit = [1]
    return args


def out(line):
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # nobody reads any more; the tap goes on (or ends) all the same


# ------------------------------------------------------------------------------------------------
# Children: the pymodbus master and slave.

def run_slave(args):
    import asyncio
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server import StartAsyncSerialServer
    from pymodbus.transaction import ModbusRtuFramer

    initial = [i & 0xFFFF for i in range(65536)]
    for item in filter(None, args.init.split(",")):
        addr, value = item.split("=")
        initial[int(addr)] = int(value) & 0xFFFF
    class CountingBlock(ModbusSequentialDataBlock):
        def getValues(self, address, count=1):
            if address <= args.counter < address + count:
                self.values[args.counter] = (self.values[args.counter] + 1) & 0xFFFF
            return super().getValues(address, count)

    # zero_mode: register address N is entry N of the block, as on the wire.
    slaves = {u: ModbusSlaveContext(hr=CountingBlock(0, list(initial)), zero_mode=True) for u in args.unit}
    context = ModbusServerContext(slaves=slaves, single=False)

    async def main():
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=args.port,
                                              baudrate=args.baud or 115200, defer_start=True)
        await server.start()
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        loop.add_signal_handler(signal.SIGINT, stop.set)

        pending = [b""]

        def on_command():
            data = os.read(sys.stdin.fileno(), 65536)
            if not data:
                loop.remove_reader(sys.stdin.fileno())
                return
            *lines, pending[0] = (pending[0] + data).split(b"\n")
            for line in lines:
                run_command(line.decode(errors="replace").split())

        def run_command(parts):
            try:
                if parts and parts[0] == "set":
                    unit, addr = int(parts[1]), int(parts[2])
                    values = [int(v) & 0xFFFF for v in parts[3:]]
                    if unit not in slaves or not values:
                        raise ValueError("unknown unit or no values")
                    slaves[unit].setValues(3, addr, values)
                    out("ok set")
                else:
                    out("error unknown slave command")
            except (ValueError, IndexError) as exc:
                out("error " + str(exc))

        loop.add_reader(sys.stdin.fileno(), on_command)
        out("ready")
        await stop.wait()
        await server.shutdown()

    asyncio.run(main())
    return 0


def run_master(args):
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusRtuFramer

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    client = ModbusSerialClient(port=args.port, framer=ModbusRtuFramer, baudrate=args.baud or 115200,
                                # Whole seconds: this pymodbus truncates the timeout to an int.
                                timeout=1)
    if not client.connect():
        out("error master cannot open " + args.port)
        return 1
    sent = ok = errors = 0
    last_report = 0.0
    while not stopping:
        for unit in args.unit:
            if stopping:
                break
            sent += 1
            try:
                rr = client.read_holding_registers(args.start, args.count, slave=unit)
                if rr.isError():
                    errors += 1
                else:
                    ok += 1
            except Exception:  # pymodbus raises on a broken port; count it and go on
                errors += 1
            if args.interval_ms > 0:
                time.sleep(args.interval_ms / 1000.0)
        now = time.monotonic()
        if now - last_report >= 0.2:
            out(f"stats sent={sent} ok={ok} errors={errors}")
            last_report = now
    out(f"stats sent={sent} ok={ok} errors={errors}")
    client.close()
    return 0


# ------------------------------------------------------------------------------------------------
# The tap.

def open_pty():
    master, slave = pty.openpty()
    # Raw, so that nothing is echoed or cooked before a reader sets its own mode. The tap keeps the
    # terminal side open too, so that the master side never reads EIO while nobody else holds it.
    tty.setraw(slave)
    name = os.ttyname(slave)
    return master, slave, name


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
            view = view[n:]
        except BlockingIOError:
            select.select([], [fd], [], 0.05)


def die_with_parent():
    # A tap killed outright (SIGKILL) cannot stop its children; the kernel then sends them SIGTERM.
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Child:
    def __init__(self, role, port, args):
        argv = [sys.executable, os.path.abspath(__file__), "--role", role, "--port", port,
                "--baud", str(args.baud), "--start", str(args.start), "--count", str(args.count),
                "--interval-ms", str(args.interval_ms), "--init", args.init, "--counter", str(args.counter)]
        for u in args.unit:
            argv += ["--unit", str(u)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=die_with_parent)
        self.buf = b""
        set_nonblocking(self.proc.stdout.fileno())

    def fd(self):
        return self.proc.stdout.fileno()

    def read_lines(self):
        try:
            data = os.read(self.fd(), 65536)
        except BlockingIOError:
            return []
        if not data:
            return None
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        return [l.decode(errors="replace") for l in lines]

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Tap:
    def __init__(self, args):
        self.args = args
        self.stopping = False
        self.failed = False
        # m_*: the master's terminal, s_*: the slave's; *_master is the tap's side of each.
        self.m_master, self.m_slave, self.m_name = open_pty()
        self.s_master, self.s_slave, self.s_name = open_pty()
        self.d_master = self.d_slave = None
        self.d_name = None
        self.held = []  # terminal sides of unplugged daemon terminals, closed when the tap ends
        self.stats = {"sent": 0, "ok": 0, "errors": 0, "lineFrames": 0, "daemonBytes": 0,
                      "droppedBytes": 0, "noiseBytes": 0, "replayFrames": 0}
        self.noise = []
        self.replay_rate = args.replay_rate
        self.replay_next = None
        self.pending = None  # (deliver_at, chunk, destination fd, source tag)
        self.captured = []   # the first request and response, for the upper-bound mode
        # Line-buffered, so that a reader of the log sees each chunk as soon as it went out.
        self.frame_log = open(args.frame_log, "w", buffering=1) if args.frame_log else None
        self.daemon_open()
        self.slave = self.master = None
        self.ctl_buf = b""
        self.stdin_open = True

    # The daemon's terminal -----------------------------------------------------------------------

    def daemon_open(self):
        self.d_master, self.d_slave, self.d_name = open_pty()
        set_nonblocking(self.d_master)
        if self.args.link:
            tmp = self.args.link + ".tmp-%d" % os.getpid()
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(self.d_name, tmp)
            os.replace(tmp, self.args.link)  # atomic: the name never points nowhere while replugging

    def daemon_close(self):
        if self.args.link and os.path.lexists(self.args.link):
            os.unlink(self.args.link)
        # Closing the master side hangs up every open file of the terminal side: the reader's next
        # read ends, as on a serial adapter that was pulled out, and the /dev/pts name goes. The
        # terminal side stays open here until the tap ends: its number is handed out again only when
        # its last holder closes it, and a reader still configured with the old name would otherwise
        # open the next program's terminal under it.
        os.close(self.d_master)
        self.held.append(self.d_slave)
        self.d_master = self.d_slave = None

    def to_daemon(self, chunk, tag):
        if self.d_master is None:
            self.stats["droppedBytes"] += len(chunk)
            return
        try:
            n = os.write(self.d_master, chunk)
        except BlockingIOError:
            n = 0
        except OSError:
            n = 0
        self.stats["daemonBytes"] += n
        self.stats["droppedBytes"] += len(chunk) - n
        if self.frame_log and n:
            self.frame_log.write("%d %s %s\n" % (time.monotonic_ns(), tag, chunk[:n].hex()))

    # Commands ------------------------------------------------------------------------------------

    def stats_line(self):
        s = self.stats
        return ("stats sent={sent} ok={ok} errors={errors} lineFrames={lineFrames} daemonBytes={daemonBytes} "
                "droppedBytes={droppedBytes} noiseBytes={noiseBytes} replayFrames={replayFrames}"
                ).format(**s)

    def command(self, line):
        parts = line.split()
        if not parts:
            return
        cmd = parts[0]
        if cmd == "set":
            self.slave.send(line)  # the slave answers "ok set" or "error ..."; relayed as it comes
        elif cmd == "unplug":
            if self.d_master is None:
                out("error already unplugged")
                return
            self.daemon_close()
            out("ok unplug")
        elif cmd == "replug":
            if self.d_master is not None:
                out("error not unplugged")
                return
            self.daemon_open()
            out("ok replug daemon=%s link=%s" % (self.d_name, self.args.link or "-"))
        elif cmd == "noise":
            try:
                self.noise.append(bytes.fromhex("".join(parts[1:])))
                out("ok noise")
            except ValueError:
                out("error noise wants hex bytes")
        elif cmd == "rate":
            try:
                rate = float(parts[1])
            except (IndexError, ValueError):
                out("error rate wants a number")
                return
            if rate < 0:
                out("error rate wants a number")
                return
            # From the next pass on; the schedule restarts so a higher rate brings no burst.
            self.replay_rate = rate
            self.replay_next = None
            out("ok rate %g" % rate)
        elif cmd == "stats":
            out(self.stats_line())
        else:
            out("error unknown command " + cmd)

    def read_control(self):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.stdin_open = False
            return
        self.ctl_buf += data
        *lines, self.ctl_buf = self.ctl_buf.split(b"\n")
        for l in lines:
            self.command(l.decode(errors="replace"))

    def child_output(self, child, role):
        lines = child.read_lines()
        if lines is None:
            if not self.stopping:
                out("error %s exited" % role)
                self.stopping = True
                self.failed = True
            return
        for l in lines:
            if role == "master" and l.startswith("stats "):
                for kv in l.split()[1:]:
                    k, v = kv.split("=")
                    self.stats[k] = int(v)
            elif l.startswith("ok ") or l.startswith("error "):
                out(l)

    # Relay ---------------------------------------------------------------------------------------

    def deliver(self, chunk, dst, tag):
        write_all(dst, chunk)
        # pymodbus writes each frame whole and waits for the answer, so one chunk is one frame.
        self.stats["lineFrames"] += 1
        if self.replay_rate > 0:
            if len(self.captured) < 2:
                self.captured.append(chunk)
            return
        self.to_daemon(chunk, tag)
        if self.noise and tag == "s":  # after a response the line is quiet until the next poll
            for n in self.noise:
                self.to_daemon(n, "n")
                self.stats["noiseBytes"] += len(n)
            self.noise = []

    def wait_ready(self):
        deadline = time.monotonic() + self.args.ready_timeout
        while time.monotonic() < deadline and not self.stopping:
            r, _, _ = select.select([self.slave.fd()], [], [], 0.1)
            if r:
                lines = self.slave.read_lines()
                if lines is None:
                    return False
                if "ready" in lines:
                    return True
        return False

    def run(self):
        self.slave = Child("slave", self.s_name, self.args)
        if not self.wait_ready():
            out("error slave not ready")
            return 1
        self.master = Child("master", self.m_name, self.args)
        out("ready daemon=%s link=%s" % (self.d_name, self.args.link or "-"))
        self.replay_next = None
        wind_down = None
        while True:
            if self.stopping:
                # Stop the master first and keep relaying until it has ended, so that its last
                # request still gets its response and counts as answered.
                if wind_down is None:
                    wind_down = time.monotonic() + 3.0
                    self.master.proc.send_signal(signal.SIGTERM)
                if self.master.proc.poll() is not None or time.monotonic() > wind_down:
                    break
            now = time.monotonic()
            timeout = 0.1 if self.stopping else 0.5
            if self.pending:
                timeout = max(0.0, self.pending[0] - now)
            replay_period = 1.0 / self.replay_rate if self.replay_rate > 0 else 0
            if replay_period and len(self.captured) == 2:
                if self.replay_next is None:
                    self.replay_next = now
                timeout = min(timeout, max(0.0, self.replay_next - now))
            fds = [self.slave.fd(), self.master.fd()]
            if self.stdin_open:
                fds.append(sys.stdin.fileno())
            if self.pending is None:
                fds += [self.m_master, self.s_master]  # the line is quiet: take the next chunk
            if self.d_master is not None:
                fds.append(self.d_master)
            try:
                r, _, _ = select.select(fds, [], [], timeout)
            except InterruptedError:
                continue
            now = time.monotonic()
            if self.pending and now >= self.pending[0]:
                _, chunk, dst, tag = self.pending
                self.pending = None
                self.deliver(chunk, dst, tag)
            if replay_period and len(self.captured) == 2:
                if self.replay_next is None:
                    self.replay_next = now
                if self.replay_next <= now:
                    # Every pair that is due goes out in one write; a loop that fell more than
                    # 50 ms behind gives up the backlog (the stats show the rate reached).
                    behind = now - self.replay_next
                    if behind > 0.05:
                        self.replay_next = now - 0.05
                        behind = 0.05
                    due = int(behind / replay_period) + 1
                    pair = self.captured[0] + self.captured[1]
                    before = self.stats["daemonBytes"]
                    self.to_daemon(pair * due, "r")
                    written = self.stats["daemonBytes"] - before
                    # Whole frames only; a cut one counts as lost (its bytes are in droppedBytes).
                    whole, rest = divmod(written, len(pair))
                    self.stats["replayFrames"] += 2 * whole + (1 if rest >= len(self.captured[0]) else 0)
                    self.replay_next += due * replay_period
            for fd in r:
                if fd in (self.m_master, self.s_master) and self.pending is None:
                    try:
                        chunk = os.read(fd, 4096)
                    except OSError:
                        continue
                    dst = self.s_master if fd == self.m_master else self.m_master
                    tag = "m" if fd == self.m_master else "s"
                    if self.args.baud > 0:
                        hold = len(chunk) * BITS_PER_CHAR / self.args.baud
                        self.pending = (now + hold, chunk, dst, tag)
                    else:
                        self.deliver(chunk, dst, tag)
                elif fd == self.d_master:
                    try:
                        os.read(fd, 65536)  # whatever the daemon writes goes nowhere
                    except OSError:
                        pass
                elif fd == sys.stdin.fileno():
                    self.read_control()
                elif fd == self.slave.fd():
                    self.child_output(self.slave, "slave")
                elif fd == self.master.fd():
                    self.child_output(self.master, "master")
        return 1 if self.failed else 0

    def close(self):
        for child in (self.master, self.slave):
            if child is not None:
                child.stop()
        if self.master is not None:
            for l in self.master.read_lines() or []:
                if l.startswith("stats "):
                    for kv in l.split()[1:]:
                        k, v = kv.split("=")
                        self.stats[k] = int(v)
        if self.d_master is not None:
            self.daemon_close()
        for fd in [self.m_master, self.s_master, self.m_slave, self.s_slave] + self.held:
            os.close(fd)
        if self.frame_log:
            self.frame_log.close()
        out(self.stats_line())


def main(argv):
    args = parse_args(argv)
    if args.role == "slave":
        return run_slave(args)
    if args.role == "master":
        return run_master(args)
    tap = Tap(args)

    def on_signal(*_):
        tap.stopping = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        code = tap.run()
    finally:
        tap.close()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
