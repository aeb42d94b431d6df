#!/usr/bin/env python3
"""Randomized lifecycle soak of kavlo, kavlo-write, kavlo-read and miret on the simulated board
and instrument.

Each scenario is drawn from its own seed: a program (kavlo; kavlo-write, sometimes followed by
kavlo-read -c of its files; kavlo-read; miret with miret-sim on a pty; or two runs at once on
one image or one pty), random options (kavlo-write: the verify mode, -a, the speed, LPT2, now
and then a usage error), files (valid and broken S-records; for kavlo-write also random S1, S2
or S3 files whose records interleave, out of order or given twice, a file that gives an
address twice with different values and one beyond the flash; token files), an image that is
missing, erased, old, programmed before or not an image, simulated faults (those of the USB
cable's model too), the board behind the parallel cable or the USB cable's model (ftdi:sim),
and signals at random times (INT, TERM or HUP, once or twice; a closed pipe; KILL as a class of
its own). After every run the invariants (README, "Lifecycle soak") are checked; a scenario
that breaks one is kept in the failure folder with its files, its output, report.txt (each
run's settings, command line, signals and exit status, and the checks) and replay.sh, which
runs the same scenario again (the same choices; the signal's moment is a matter of timing).

  tests/soak/soak.py [--build DIR] [--seed N] [--runs N | --duration SECONDS] [--keep DIR]
  tests/soak/soak.py --build DIR --scenario N     one scenario, verbose

The exit code is 1 when any scenario failed.
"""
import argparse
import collections
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
FLASH = 0x80000
SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP}
KAVLO_FAULTS = ["nopower", "nocable", "nofreeze", "reset", "notready=3", "erase", "stuck=0x100",
                "buffer=256", "drvstart"]
MIRET_FAULTS = ["token:3", "erase", "start", "rate", "before-erase", "silent:token:5", "access"]
USB_FAULTS = ("usbfail", "unplug", "shortread")  # the USB cable's model only (ftdi:sim)
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:")


# ---- files ----

def srec_line(kind, address, data):
    width = {"0": 2, "1": 2, "2": 3, "3": 4, "7": 4, "8": 3, "9": 2}[kind]
    body = bytes([width + len(data) + 1]) + address.to_bytes(width, "big") + bytes(data)
    return "S%s%s%02X\n" % (kind, body.hex().upper(), ~sum(body) & 0xFF)


def broken(lines, how, r):
    """A copy of an S-record file's lines broken one way; its data stay a subset of the file's."""
    at = r.randrange(1, len(lines) - 1)
    if how == "checksum":
        line = lines[at].rstrip("\n")
        lines = lines[:at] + [line[:-2] + "%02X" % (int(line[-2:], 16) ^ 0x5A) + "\n"] + lines[at + 1:]
    elif how == "cut":  # the file ends in the middle of a line
        lines = lines[:at] + [lines[at][: r.randrange(2, len(lines[at]) - 1)]]
    elif how == "noend":
        lines = lines[:-1]
    elif how == "empty":
        lines = []
    return "".join(lines)


def srec_bytes(path):
    """The data of a whole S-record file: address to byte, a later record over an earlier."""
    data = {}
    for line in open(path):
        if line[:2] in ("S1", "S2", "S3"):
            body = bytes.fromhex(line[2:].strip())
            width = int(line[1]) + 1
            at = int.from_bytes(body[1:1 + width], "big")
            for i, b in enumerate(body[1 + width:-1]):
                data[at + i] = b
    return data


def srec_cat_image(files, base):
    """The flash as srec_cat makes it of files laid over the base image (None: erased)."""
    with tempfile.TemporaryDirectory(prefix="soak-srec") as tmp:
        out = os.path.join(tmp, "flash.bin")
        cmd = ["srec_cat", "("] + files + [")"]
        if base is None:
            cmd += ["-fill", "0xFF", "0", "0x80000"]
        else:  # the base's bytes where no file has any
            with open(os.path.join(tmp, "base.bin"), "wb") as f:
                f.write(base)
            cmd += [os.path.join(tmp, "base.bin"), "-binary", "-exclude", "("]
            for i, f in enumerate(files):
                cmd += (["-union"] if i else []) + ["-within", f]
            cmd += [")"]
        done = subprocess.run(cmd + ["-o", out, "-binary"], stderr=subprocess.PIPE, text=True)
        if done.returncode:
            raise RuntimeError("srec_cat failed: " + done.stderr)
        data = open(out, "rb").read()
    return data + b"\xff" * (FLASH - len(data))


# A run's command line: its files, the paths whose data it programs, and its options.
Job = collections.namedtuple("Job", "argv files used append verify usage")


# ---- one run of a program ----

class Run:
    """A program started in the scenario's folder with its output in files (or stdout a pipe)."""

    def __init__(self, work, name, argv, env, pipe=False, tty=None):
        self.name, self.argv = name, argv
        self.settings = " ".join("%s=%s" % (k, v) for k, v in sorted(env.items())
                                 if k.startswith(("KAVLO_", "MIRET_")))
        self.out_path = os.path.join(work, "logs", name + ".out")
        self.err_path = os.path.join(work, "logs", name + ".err")
        self.err_file = open(self.err_path, "wb")
        self.out_file = None if pipe else open(self.out_path, "wb")
        stdin = subprocess.DEVNULL

        def preexec():
            # Every signal at its default, also when the soak runs under nohup or in the
            # background of a script (which ignore SIGHUP, SIGINT): the programs keep those.
            for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT):
                signal.signal(sig, signal.SIG_DFL)
            if tty is not None:  # the pty becomes the program's controlling terminal
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        if tty is not None:
            stdin = tty
        self.sent = []
        self.plan = None
        self.proc = subprocess.Popen(argv, cwd=os.path.join(work, "run"), env=env, stdin=stdin,
                                     stdout=subprocess.PIPE if pipe else self.out_file,
                                     stderr=self.err_file, start_new_session=True,
                                     preexec_fn=preexec)
        self.started = time.monotonic()

    def signal_at(self, delay, sig):
        time.sleep(max(0.0, self.started + delay - time.monotonic()))
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.sent.append((sig, round(time.monotonic() - self.started, 4)))

    def close_pipe_after(self, count):
        self.proc.stdout.read(count)
        self.proc.stdout.close()

    def wait(self, timeout=120):
        try:
            code = self.proc.wait(timeout)
            self.ended = time.monotonic() - self.started
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.ended = time.monotonic() - self.started
            code = "hang"
        for f in (self.out_file, self.err_file):
            if f:
                f.close()
        # Ended by a signal's default action: SIGKILL, or a signal that came before main() could
        # catch it (exec and the loader); "killed:N".
        self.code = "killed:%d" % -code if isinstance(code, int) and code < 0 else code
        self.err = open(self.err_path, "rb").read().decode("utf-8", "replace")
        return self.code


# ---- the scenario ----

class Scenario:
    def __init__(self, seed, build, keep, verbose):
        self.seed, self.build, self.keep, self.verbose = seed, build, keep, verbose
        self.r = random.Random(seed)
        self.checks = []  # (run, invariant, ok, detail)
        self.work = tempfile.mkdtemp(prefix="soak-%d-" % seed)
        for d in ("run", "logs"):
            os.mkdir(os.path.join(self.work, d))
        self.runs = 0
        self.started = []

    def path(self, name):
        return os.path.join(self.work, "run", name)

    def bin(self, name):
        return os.path.join(self.build, "bin", name)

    def check(self, run, invariant, ok, detail=""):
        self.checks.append((run, invariant, bool(ok), detail))

    def env(self, **more):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KAVLO_", "MIRET_"))}
        # The build tree's miret.conf, so that neither a file of the user's nor one installed on
        # the machine gives miret and miret-sim their access string.
        env["MIRET_CONFIG"] = self.bin("miret.conf")
        # (Without the statistics of the suppressions used, which would be lines of stderr.)
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(
            ROOT, "tests", "lsan.supp")
        env.update(more)
        return env

    # The signal plan of one run: what is sent, when (the latest moment span seconds after the
    # start).
    def plan(self, span=0.3):
        kind = self.r.choices(["none", "one", "twice", "pipe", "kill"], [3, 3, 2, 1, 1])[0]
        early = self.r.random() < 0.2  # within the first milliseconds: start-up, the image made
        delay = self.r.uniform(0, 0.006) if early else self.r.uniform(0.006, span)
        sigs = [self.r.choice(list(SIGNALS.values())) for _ in range(2)]
        return {"kind": kind, "delay": delay, "sigs": sigs, "gap": self.r.uniform(0, 0.01),
                "pipe_bytes": self.r.randrange(0, 400)}

    def start(self, name, argv, env, plan, tty=None):
        run = Run(self.work, name, argv, env, pipe=plan["kind"] == "pipe", tty=tty)
        run.plan = plan
        self.runs += 1
        self.started.append(run)
        return run

    def deliver(self, run, plan):
        if plan["kind"] == "pipe":
            run.close_pipe_after(plan["pipe_bytes"])
        elif plan["kind"] == "kill":
            run.signal_at(plan["delay"], signal.SIGKILL)
        elif plan["kind"] in ("one", "twice"):
            run.signal_at(plan["delay"], plan["sigs"][0])
            if plan["kind"] == "twice":
                run.signal_at(plan["delay"] + plan["gap"], plan["sigs"][1])

    # The invariants every run shares: its exit status and what stderr says of a signal.
    def common_checks(self, run, plan, codes, interrupted_words):
        code, err = run.code, run.err
        self.check(run.name, "ends (no hang)", code != "hang", str(code))
        self.check(run.name, "no sanitizer report", not SANITIZER.search(err), err[-400:])
        allowed = set(codes)
        if plan["kind"] == "pipe":
            allowed.add(128 + signal.SIGPIPE)
        allowed |= {128 + s for s, _ in run.sent} | {"killed:%d" % s for s, _ in run.sent}
        self.check(run.name, "exit status documented for the case", code in allowed,
                   "%s not in %s" % (code, sorted(map(str, allowed))))
        if isinstance(code, int) and code > 128 and interrupted_words:
            # The first signal's report names it; a second one that came before the report
            # ends the process with its own line, "..., a second signal: ended at once ...".
            said = any("%s %s" % (interrupted_words, signal.Signals(s).name) in err
                       for s, _ in run.sent) or (code == 128 + signal.SIGPIPE and "SIGPIPE" in err)
            self.check(run.name, "stderr says what was interrupted", said, err[-300:])
        if isinstance(code, int) and code < 128:
            self.check(run.name, "no interruption reported with the run's own status",
                       "interrupted by" not in err, err[-300:])
        if not run.sent and plan["kind"] != "pipe":
            self.check(run.name, "no signal line without a signal",
                       "came after" not in err and "interrupted" not in err, err[-300:])

    def leftovers(self, known):
        return sorted(n for n in os.listdir(os.path.join(self.work, "run")) if n not in known)

    # ---- kavlo, kavlo-write and kavlo-read on the simulated board ----

    def board_files(self, writer=False):
        """The driver, the sample applications and 0 to 2 broken copies; for kavlo-write also
        random files of S1, S2 or S3 records whose records interleave, and files it refuses."""
        r = self.r
        for name in ("flashdrv.s19", "app.s19", "app2.s19"):
            shutil.copy(os.path.join(EXAMPLES, name), self.path(name))
        self.origin = {"app.s19": "app.s19", "app2.s19": "app2.s19"}
        # kavlo-write's files: "valid", "broken" (not a whole S-record file), "conflict" (an
        # address twice with different values), "past" (beyond the flash).
        self.kind_of = {"app.s19": "valid", "app2.s19": "valid"}
        if writer:
            self.part_files(["part%d.s19" % i for i in range(r.randrange(0, 3))])
        for i in range(r.randrange(0, 3)):
            base = r.choice(["app.s19", "app2.s19"] if not writer else sorted(
                n for n, k in self.kind_of.items() if k == "valid"))
            how = r.choice(["checksum", "cut", "noend", "empty"])
            name = "broken%d.s19" % i
            lines = open(self.path(base)).readlines()
            with open(self.path(name), "w") as f:
                f.write(broken(lines, how, r))
            if base in self.origin:
                self.origin[name] = base
            self.kind_of[name] = "broken"
        if writer and r.random() < 0.2:
            base = r.choice(sorted(n for n, k in self.kind_of.items() if k == "valid"))
            lines = open(self.path(base)).readlines()
            data = srec_bytes(self.path(base))
            first = min(data)
            twice = srec_line("3", first, [data[first] ^ 0x5A])
            with open(self.path("conflict.s19"), "w") as f:
                f.write("".join(lines[:-1] + [twice, lines[-1]]))
            self.kind_of["conflict.s19"] = "conflict"
        if writer and r.random() < 0.15:
            with open(self.path("past.s19"), "w") as f:
                f.write("".join(srec_line("2", FLASH + 16 * k, [k] * 16) for k in range(4)) +
                        srec_line("8", 0, []))
            self.kind_of["past.s19"] = "past"
        self.data = {n: srec_bytes(self.path(n)) for n, k in self.kind_of.items() if k == "valid"}

    def part_files(self, names):
        """Random files in one region of the flash, apart from the sample applications: chunks
        of 1 to 47 bytes, each one file's or a gap, so that one file's gaps hold another's
        bytes; records of 1 to 32 bytes, sometimes out of order or given twice."""
        r = self.r
        if not names:
            return
        size = r.randrange(64, 0x1800 if r.random() < 0.8 else 0x8000)
        if r.random() < 0.5:  # below 64 KiB: S1 records too
            start, kinds = r.randrange(0x2000, 0x10000 - size), "123"
        else:
            start = FLASH - size if r.random() < 0.2 else r.randrange(0x41000, FLASH - size)
            kinds = "23"
        while True:
            chunks = {n: [] for n in names}
            a = start
            while a < start + size:
                n = min(r.randrange(1, 48), start + size - a)
                owner = r.choice(names + [None])
                if owner:
                    chunks[owner].append((a, bytes(r.getrandbits(8) for _ in range(n))))
                a += n
            if all(len(c) >= 2 for c in chunks.values()):
                break
        for name in names:
            kind = r.choice(kinds)
            records = []
            for a, data in chunks[name]:
                while data:
                    n = r.randrange(1, 33)
                    records.append(srec_line(kind, a, data[:n]))
                    a, data = a + n, data[n:]
            if r.random() < 0.3:
                r.shuffle(records)
            if r.random() < 0.3:
                records.insert(r.randrange(len(records) + 1), r.choice(records))
            head = [srec_line("0", 0, b"soak")] if r.random() < 0.5 else []
            with open(self.path(name), "w") as f:
                f.write("".join(head + records + [srec_line({"1": "9", "2": "8", "3": "7"}[kind],
                                                             0, [])]))
            self.kind_of[name] = "valid"

    def image_setup(self, programmed=False):
        r = self.r
        states = ["missing", "erased", "old", "wrongsize"] + (["programmed"] if programmed else [])
        state = r.choices(states, [3, 3, 3, 1, 3][:len(states)])[0]
        old = None
        if state == "erased":
            old = b"\xff" * FLASH
        elif state == "old":
            old = bytes(r.getrandbits(8) for _ in range(64)) * (FLASH // 64)
        elif state == "wrongsize":
            old = b"not an image"
        elif state == "programmed":  # what an earlier run left: files that -a can add to
            valid = sorted(self.data)
            old = srec_cat_image([self.path(n) for n in r.sample(valid, r.randrange(1, 3))], None)
        if old is not None:
            with open(self.path("flash.bin"), "wb") as f:
                f.write(old)
        return state, old

    def board_env(self, faults):
        # The board through the parallel cable, or through the USB cable's model (ftdi:sim),
        # which the USB cable's faults need; LPT2 the same as LPT1.
        port = self.r.choice(["sim", "sim", "sim", "ftdi:sim"])
        if faults.startswith(USB_FAULTS):
            port = "ftdi:sim"
        return self.env(KAVLO_LPT1=port, KAVLO_LPT2=port, KAVLO_SIM_FLASH=self.path("flash.bin"),
                        KAVLO_SIM_FAULT=faults, KAVLO_SIM_ERASE_MS=self.r.choice(["1", "20", "200"]))

    def image_checks(self, name, state, old, allowed_images, whole_run, exact):
        """The image is the old one, one of the allowed results, or (interrupted or failed)
        the board's state: every byte the old one, erased, or a result's."""
        path = self.path("flash.bin")
        if state == "wrongsize":
            self.check(name, "a foreign file is left alone", open(path, "rb").read() == old)
            return
        if not os.path.exists(path):
            self.check(name, "image exists once the board was opened", state == "missing" and
                       not whole_run, "missing")
            return
        image = open(path, "rb").read()
        self.check(name, "image is a whole 512 KiB file", len(image) == FLASH, str(len(image)))
        if len(image) != FLASH:
            return
        if whole_run is not None:
            self.check(name, exact, image == whole_run,
                       self.first_difference(image, whole_run))
            return
        base = old if old is not None else b"\xff" * FLASH
        results = allowed_images or [base]
        bad = None
        for i in range(0, FLASH):
            b = image[i]
            if b == base[i] or b == 0xFF:
                continue
            if any(b == x[i] or b == (x[i] & base[i]) for x in results):
                continue
            bad = i
            break
        self.check(name, "image is old, the board's state or srec_cat's", bad is None,
                   "byte 0x%X: 0x%02X" % (bad, image[bad]) if bad is not None else "")

    def image(self):
        path = self.path("flash.bin")
        return open(path, "rb").read() if os.path.exists(path) else None

    @staticmethod
    def first_difference(a, b):
        for i in range(min(len(a), len(b))):
            if a[i] != b[i]:
                return "first difference at 0x%X: 0x%02X, expected 0x%02X" % (i, a[i], b[i])
        return "" if len(a) == len(b) else "sizes differ"

    def kavlo_job(self, state):
        r = self.r
        files = r.sample(sorted(self.origin), r.randrange(0, 3))
        argv = [self.bin("kavlo"), "/Dflashdrv.s19"] + ["/F" + f for f in files]
        if r.random() < 0.3:
            argv.append("/V")
        if r.random() < 0.1:
            argv.append("/S" + str(r.randrange(0, 4)))
        append = state in ("missing", "erased") and r.random() < 0.3
        if append:
            argv.append("/A")
        used = list(dict.fromkeys(self.path(self.origin[f]) for f in files))
        return Job(argv, files, used, append, None, False)

    def write_job(self, state):
        """kavlo-write's command line: 1 to 3 valid files, sometimes one it refuses, a verify
        mode, -a, a speed, LPT2, now and then a usage error."""
        r = self.r
        valid = sorted(self.data)
        refused = sorted(n for n, k in self.kind_of.items() if k != "valid")
        files = r.sample(valid, r.randrange(1, min(3, len(valid)) + 1))
        if refused and r.random() < 0.15:
            files.insert(r.randrange(len(files) + 1), r.choice(refused))
        verify = r.choice(["crc", "crc", "read", "none", None])  # None: the default, crc
        append = (state in ("missing", "erased", "programmed") and r.random() < 0.4
                  or r.random() < 0.05)
        groups = [["-d", "flashdrv.s19"]]
        if verify:
            groups.append(["--verify=" + verify])
        if append:
            groups.append([r.choice(["-a", "--append"])])
        if r.random() < 0.1:
            groups.append(["-s", str(r.randrange(0, 4))])
        if r.random() < 0.1:
            groups.append(["-p", "2"])
        usage = r.random() < 0.04
        if usage:
            if r.random() < 0.5:
                groups.append([r.choice(["--verify=fast", "-x", "-s", "-p3"])])
            else:
                files = []
        r.shuffle(groups)
        argv = [self.bin("kavlo-write")] + sum(groups, []) + (
            ["--"] if r.random() < 0.2 else []) + files
        used = [self.path(f) for f in files if self.kind_of[f] == "valid"]
        return Job(argv, files, used, append, verify or "crc", usage)

    def kavlo_clean(self, run, job, faults):
        good = all(f in ("app.s19", "app2.s19") for f in job.files)
        return (run.code == 0 and not run.sent and faults == "" and good and not job.append
                and "came after" not in run.err)

    def scenario_board(self, program, concurrent=False):
        """kavlo or kavlo-write programming the board, once or twice at once on one image."""
        writer = program == "kavlo-write"
        self.board_files(writer)
        state, old = self.image_setup(programmed=writer)
        faults = self.r.choice([""] * 6 + KAVLO_FAULTS) if not writer else self.write_fault()
        env = self.board_env(faults)
        jobs = []
        for n in range(2 if concurrent else 1):
            job = self.write_job(state) if writer else self.kavlo_job(state)
            # kavlo-write's runs are short: most end within 30 ms.
            plan = (self.plan(0.04 if writer else 0.3) if not concurrent or n == 0
                    else {"kind": "none"})
            jobs.append((self.start("%s%d" % (program, n), job.argv, env, plan), plan, job))
        for run, plan, _ in jobs:
            self.deliver(run, plan)
        results, bases = [], []
        for run, plan, job in jobs:
            run.wait()
            base = old if job.append and state not in ("missing", "wrongsize") else None
            results.append(srec_cat_image(job.used, base) if job.used else base or b"\xff" * FLASH)
            bases.append(base or b"\xff" * FLASH)
            if writer:
                self.common_checks(run, plan, {0, 1, 2, 3, 4} if job.usage else {0, 1, 3, 4},
                                   "interrupted by")
                self.write_checks(run, plan, job, faults, state, env, concurrent)
            else:
                self.common_checks(run, plan, {0, 1, 4}, "interrupted by")
                if run.code == 4:
                    self.check(run.name, "4 only after a failed write-back",
                               "cannot write back" in run.err, run.err[-300:])
        run, plan, job = jobs[0]
        whole, exact = None, "image is srec_cat's result"
        if concurrent:
            pass  # which of the two ran is a matter of timing
        elif writer and run.code in (0, 1):
            whole = self.leak(results[0], bases[0], faults)
        elif writer and run.code in (2, 4):  # refused before the port was opened
            whole, exact = old, "a refused run leaves the image as it was"
            if state == "missing":
                self.check(run.name, exact, not os.path.exists(self.path("flash.bin")))
        elif not writer and self.kavlo_clean(run, job, faults):
            whole = results[0]
        self.after_board([(run, plan) for run, plan, _ in jobs], state, old, results, whole,
                         exact)
        if (writer and not concurrent and run.code in (0, 1) and self.r.random() < 0.5
                and all(f in self.data for f in job.files)):
            self.compare_after_write(job)

    def write_fault(self):
        r = self.r
        return r.choice([""] * 6 + KAVLO_FAULTS + [
            "nodq5", "nointegration", "notready=%d" % r.randrange(1, 100),
            "stuck=0x%X" % r.choice([0x100, 0x40123] + [min(d) + r.randrange(0, 64) for d in
                                                         self.data.values()]),
            "usbfail=%d" % r.randrange(1, 400), "unplug=%d" % r.randrange(1, 400), "shortread"])

    @staticmethod
    def leak(image, base, faults):
        """The image after a run that ended: a weak cell (stuck) reads erased once its word
        was programmed, which the sample driver does only where the word differs."""
        m = re.search(r"stuck=(0x[0-9A-F]+)", faults)
        if not m:
            return image
        cell = int(m.group(1), 16)
        word = slice(cell & ~1, (cell & ~1) + 2)
        if image[word] == base[word]:
            return image
        return image[:cell] + b"\xff" + image[cell + 1:]

    def write_checks(self, run, plan, job, faults, state, env, concurrent):
        """What kavlo-write's manual promises of its run."""
        code, err, name = run.code, run.err, run.name
        lines = err.splitlines()
        self.check(name, 'every stderr line begins with "kavlo-write: "', all(
            line.startswith("kavlo-write: ") or line.startswith("Try 'kavlo-write --help'") and
            job.usage for line in lines), err[-300:])
        signalled = not isinstance(code, int) or code > 128
        refused = [f for f in job.files if self.kind_of[f] in ("broken", "conflict")]
        if job.usage and not signalled:
            self.check(name, "a usage error ends in 2 with the pointer to --help",
                       code == 2 and "Try 'kavlo-write --help'" in err, "%s %s" % (code, err[-200:]))
        elif refused and not signalled:
            self.check(name, "a file it cannot take ends in 4 before the port is used", code == 4
                       and len([x for x in lines if "came after" not in x]) == 1, err[-200:])
        if code == 4:
            self.check(name, "4 only for a file, or a failed write-back",
                       refused or "cannot write back" in err, err[-300:])
        # The USB cable reads its reset line back as it drives it: "reset" is not seen there.
        stops = faults in ("nopower", "nocable", "nofreeze", "drvstart") or (
            faults == "reset" and env["KAVLO_LPT1"] == "sim") or (
            faults == "erase" and not job.append) or state == "wrongsize" or "past.s19" in job.files
        if stops and not job.usage and not refused and not signalled and not concurrent:
            self.check(name, "the fault ends the run in 3", code == 3, "%s %s" % (code, err[-200:]))
        if code == 3:
            self.check(name, "3 says why in one line", len(lines) >= 1, err)
        # Files apart from each other on a working board: programmed, whatever the image held
        # (with -a, an old image of random bytes may need a 0 turned into 1). Slow answers are
        # harmless while the start stays inside the watchdog's 15.6 ms from the reset: at the
        # fastest clock up to some 89 polls an access on the parallel cable, 23 with the USB
        # cable's round trips, as for kavlo (without the integration module the sample driver
        # fails its start-up).
        slow = re.fullmatch(r"notready=(\d+)", faults)
        fastest = "-s" not in job.argv or job.argv[job.argv.index("-s") + 1] == "0"
        harmless = (re.fullmatch(r"|buffer=\d+|shortread|stuck=.*", faults) or slow and fastest
                    and int(slow.group(1)) <= (80 if env["KAVLO_LPT1"] == "sim" else 20))
        if (harmless and not stops and not job.usage and not refused and not run.sent
                and plan["kind"] != "pipe" and not concurrent and not (job.append and state == "old")):
            self.check(name, "a run on a working board ends in 0 (or 1: a weak cell)",
                       code == 0 or code == 1 and faults.startswith("stuck"), err[-300:])
        # (A second signal before the first one's report ends the run with a line of its own.)
        m = re.search(r"interrupted by SIG\w+ while (.*)", err)
        if isinstance(code, int) and code > 128 and m:
            what = m.group(1)
            files = "|".join(re.escape(f) for f in job.files)
            self.check(name, "the interruption names the stage", re.fullmatch(
                r"(starting the target|loading the flash driver"
                r"|erasing the flash; the flash is incomplete: run kavlo-write again"
                r"|printing the result; it did not reach standard output"
                r"|programming (%s); the flash is incomplete: run kavlo-write again"
                r"|verifying (%s); it is programmed, not verified: compare it with kavlo-read -c)"
                % (files, files), what), what)
        if code not in (0, 1) or plan["kind"] == "pipe" or refused:
            return
        out = open(run.out_path).read().splitlines()
        want = [] if job.append else ["flash erased"]
        words = {"crc": "CRC equal", "read": "read back equal", "none": "not verified"}
        fallback = "kavlo-write: the target cannot compute the CRC" in err
        differ = []
        for i, f in enumerate(job.files):
            line = out[len(want)] if len(want) < len(out) else ""
            head = "%s: programmed %d bytes, " % (f, len(self.data[f]))
            verdict = line[len(head):] if line.startswith(head) else None
            if verdict and verdict.startswith("differs at "):
                differ.append((f, verdict))
                want.append(line)
            elif fallback and verdict == "read back equal":
                want.append(line)
            else:
                want.append(head + words[job.verify])
        self.check(name, "stdout: the erase, one line per file", out == want,
                   "%s, expected %s" % (out, want))
        self.check(name, "1 exactly when a file differs", (code == 1) == bool(differ), str(out))
        self.check(name, "differences only when verified", not differ or job.verify != "none",
                   str(out))
        image = self.image()
        for f, verdict in differ if image and not concurrent else []:
            self.check(name, "the line names the first difference in the image",
                       verdict == self.difference(image, f, "flash"), verdict)

    def difference(self, image, f, what):
        """The first difference of file f from the image, in the programs' words."""
        data = self.data[f]
        diffs = sorted(a for a in data if image[a] != data[a])
        if not diffs:
            return "equal"
        a = diffs[0]
        return "differs at 0x%06X: %s 0x%02X, file 0x%02X; %d of %d bytes differ" % (
            a, what, image[a], data[a], len(diffs), len(data))

    def compare_after_write(self, job):
        """kavlo-read -c of the files that kavlo-write programmed: the target's CRC and a read
        back by another program say what the image holds."""
        run = self.start("compare", [self.bin("kavlo-read"), "-c"] + job.files,
                         self.board_env(""), {"kind": "none"})
        run.wait()
        self.common_checks(run, {"kind": "none"}, {0, 1}, None)
        image = self.image()
        want = []
        for f in job.files:
            d = self.difference(image, f, "target")
            want.append("%s: %s" % (f, "equal, %d bytes" % len(self.data[f]) if d == "equal" else d))
        out = open(run.out_path).read().splitlines()
        self.check(run.name, "kavlo-read -c: one line per file, the image's truth", out == want,
                   "%s, expected %s" % (out, want))
        self.check(run.name, "kavlo-read -c: 1 exactly when a file differs",
                   run.code == (1 if any("differs" in w for w in want) else 0), str(run.code))

    def after_board(self, runs, state, old, results, whole, exact="image is srec_cat's result"):
        known = {"flashdrv.s19", "flash.bin", "copy.s19", "copy.bin"} | set(self.kind_of)
        left = self.leftovers(known)
        killed = any(run.code == "killed:%d" % signal.SIGKILL for run, _ in runs)
        stale = [n for n in left if re.fullmatch(r"flash\.bin\.tmp-\d+-\d{3}", n)]
        if killed:
            self.check("kill", "only the image's temporary file after SIGKILL",
                       set(left) <= set(stale) | {n for n in left if n.startswith("copy.")}, left)
        else:
            self.check("all", "no temporary file left", not left, left)
        for run, _ in runs if len(runs) == 1 else []:
            if str(run.code).startswith("killed:") and run.code != "killed:%d" % signal.SIGKILL:
                made = os.path.exists(self.path("flash.bin")) != (state != "missing")
                self.check(run.name, "a signal's default action only before anything is made",
                           not made and not left, left)
        self.image_checks(runs[0][0].name, state, old, results, whole, exact)
        if killed or stale:  # the next run on the image removes what SIGKILL left
            follow = self.start("after-kill", [self.bin("kavlo-read"), "-i"],
                                self.board_env(""), {"kind": "none"})
            follow.wait()
            left = [n for n in self.leftovers(known) if not n.startswith("copy.")]
            self.check("after-kill", "the next run removes the temporary files of ended runs",
                       not left and (not stale or "left behind by" in follow.err), left)

    def scenario_kavlo_read(self, concurrent=False):
        r = self.r
        self.board_files()
        state, old = self.image_setup()
        faults = r.choice([""] * 6 + KAVLO_FAULTS)
        env = self.board_env(faults)
        runs = []
        for n in range(2 if concurrent else 1):
            mode = r.choice(["-o", "-o", "-c", "-i"])
            argv = [self.bin("kavlo-read")]
            out = None
            if mode == "-o":
                out = r.choice(["copy.s19", "copy.bin"])
                argv += ["-o", out]
                if r.random() < 0.3:
                    start = r.randrange(0, FLASH - 16)
                    argv += ["-r", "%d:%d" % (start, r.randrange(start + 1, min(FLASH, start + 70000)))]
                if n == 0 and r.random() < 0.5:
                    with open(self.path(out), "w") as f:
                        f.write(srec_line("2", 0, [1, 2, 3]) + srec_line("8", 0, []))
            elif mode == "-c":
                argv += ["-c"] + r.sample(sorted(self.origin), r.randrange(1, 3))
            else:
                argv.append("-i")
            plan = self.plan() if not concurrent or n == 0 else {"kind": "none"}
            older = open(self.path(out), "rb").read() if out and os.path.exists(self.path(out)) else None
            runs.append((self.start("kavlo-read%d" % n, argv, env, plan), plan, out, older, argv))
        for run, plan, *_ in runs:
            self.deliver(run, plan)
        for run, plan, out, older, argv in runs:
            run.wait()
            self.common_checks(run, plan, {0, 1, 2, 3, 4}, "interrupted by")
            if out and not concurrent:
                self.output_checks(run, out, older, argv)
        # kavlo-read only reads: the image is the old one (or erased, when it was made).
        self.after_board([(run, plan) for run, plan, *_ in runs], state, old,
                         [b"\xff" * FLASH], None)

    def output_checks(self, run, out, older, argv):
        path = self.path(out)
        now = open(path, "rb").read() if os.path.exists(path) else None
        # SIGKILL can come just after the file got its name: then it is complete.
        late_kill = run.code == "killed:%d" % signal.SIGKILL and now != older
        if run.code != 0 and not late_kill:
            self.check(run.name, "a failed or interrupted read leaves the older file", now == older,
                       "older %s, now %s" % (older is not None, now is not None))
            if run.code != "hang" and "interrupted by" in run.err:
                self.check(run.name, "stderr says no file was written",
                           "no file was written" in run.err or "a second signal" in run.err,
                           run.err[-300:])
            return
        image = open(self.path("flash.bin"), "rb").read() if os.path.exists(self.path("flash.bin")) else b""
        start, end = 0, FLASH
        if "-r" in argv:
            start, end = (int(x) for x in argv[argv.index("-r") + 1].split(":"))
        if out.endswith(".bin"):
            got = now
        else:
            with tempfile.TemporaryDirectory(prefix="soak-out") as tmp:
                subprocess.run(["srec_cat", path, "-offset", str(-start), "-o",
                                os.path.join(tmp, "x.bin"), "-binary"], check=True)
                got = open(os.path.join(tmp, "x.bin"), "rb").read()
        self.check(run.name, "a complete read holds the target's bytes", got == image[start:end],
                   "%d bytes" % len(got or b""))

    # ---- miret and miret-sim on a pty ----

    def scenario_miret(self, concurrent=False):
        r = self.r
        tokens = []
        for i in range(r.randrange(1, 4)):
            name = "t%d.tok" % i
            kind = r.choice(["sample", "many", "many", "empty", "junk", "missing"] if i else
                            ["sample", "many", "many"])
            if kind == "sample":
                shutil.copy(os.path.join(EXAMPLES, "sample.tok"), self.path(name))
            elif kind == "many":
                with open(self.path(name), "w") as f:
                    f.write("".join(srec_line("1", a * 16, [a & 0xFF] * 16) for a in range(r.randrange(1, 400))))
            elif kind == "empty":
                open(self.path(name), "w").close()
            elif kind == "junk":
                with open(self.path(name), "wb") as f:
                    f.write(bytes(r.getrandbits(8) for _ in range(r.randrange(1, 300))))
            tokens.append(name)
        faults = r.choice([""] * 4 + MIRET_FAULTS)
        sim_argv = [self.bin("miret-sim"), "--tokens", self.path("flash.tok"), "--erase-ms", "5",
                    "--idle-timeout", "30"] + (["--fault", faults] if faults else [])
        sim = subprocess.Popen(sim_argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               cwd=os.path.join(self.work, "run"), env=self.env())
        slave = sim.stdout.readline().decode().strip()
        env = self.env(MIRET_COM2=slave, MIRET_CHECK_TIMEOUT_MS="200", MIRET_REPLY_TIMEOUT_MS="800")
        runs = []
        for n in range(2 if concurrent else 1):
            master, tty = os.openpty()
            before = termios.tcgetattr(tty)
            argv = [self.bin("miret")] + ["/f" + t for t in tokens]
            if r.random() < 0.5:
                argv.append(r.choice(["/b19200", "/b38400", "/b9600"]))
            plan = self.plan() if not concurrent or n == 0 else {"kind": "none"}
            if plan["kind"] == "pipe":
                plan["kind"] = "one"
            run = self.start("miret%d" % n, argv, env, plan, tty=tty)
            runs.append((run, plan, master, tty, before))
        for run, plan, *_ in runs:
            self.deliver(run, plan)
        for run, plan, master, tty, before in runs:
            run.wait()
            self.common_checks(run, plan, {0, 1, 2, 3, 4, 6, 7, 8}, None)
            if isinstance(run.code, int) and run.code > 128 and run.code - 128 in SIGNALS.values():
                second = plan["kind"] == "twice" and len(run.sent) == 2
                self.check(run.name, "stderr says what was interrupted",
                           "miret: interrupted" in run.err or second, run.err[-300:])
            after = termios.tcgetattr(tty)
            if run.code == "killed:%d" % signal.SIGKILL:
                subprocess.run(["stty", "sane"], stdin=tty)
                fixed = termios.tcgetattr(tty)
                self.check(run.name, "stty sane restores the terminal after SIGKILL",
                           fixed[3] & termios.ICANON and fixed[3] & termios.ECHO, str(fixed[3]))
            else:
                self.check(run.name, "terminal settings restored", after == before,
                           "lflag %o -> %o" % (before[3], after[3]))
            os.close(master)
            os.close(tty)
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        sim.stdout.close()
        left = self.leftovers(set(tokens) | {"flash.tok"})
        self.check("all", "no temporary file left", not left, left)

    # ---- run, report, keep ----

    def play(self):
        kind = self.r.choices(["kavlo", "kavlo-write", "kavlo-read", "miret", "image", "pty"],
                              [3, 3, 3, 2, 1, 1])[0]
        self.kind = kind
        if kind in ("kavlo", "kavlo-write"):
            self.scenario_board(kind)
        elif kind == "kavlo-read":
            self.scenario_kavlo_read()
        elif kind == "miret":
            self.scenario_miret()
        elif kind == "image":  # two runs at once on one image
            program = self.r.choice(["kavlo", "kavlo-write", "kavlo-read"])
            if program == "kavlo-read":
                self.scenario_kavlo_read(concurrent=True)
            else:
                self.scenario_board(program, concurrent=True)
        else:
            self.scenario_miret(concurrent=True)
        failed = [c for c in self.checks if not c[2]]
        if self.verbose or failed:
            print("scenario %d (%s):" % (self.seed, kind))
            for run, invariant, ok, detail in self.checks:
                if self.verbose or not ok:
                    print("  %-12s %-62s %s %s" % (run, invariant, "ok" if ok else "FAILED",
                                                     "" if ok else detail))
        if failed:
            dest = os.path.join(self.keep, str(self.seed))
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.work, dest, symlinks=True)
            with open(os.path.join(dest, "report.txt"), "w") as f:
                for run in self.started:
                    f.write("%s: %s %s\n  plan %s\n  sent %s, exit %s, after %.3f s\n" % (
                        run.name, run.settings, " ".join(run.argv), run.plan, run.sent, run.code,
                        run.ended))
                for run, invariant, ok, detail in self.checks:
                    f.write("%-12s %-62s %s %s\n" % (run, invariant, "ok" if ok else "FAILED", detail))
            with open(os.path.join(dest, "replay.sh"), "w") as f:
                f.write("#!/bin/sh\n# scenario %d (%s): the same choices again\n"
                        "exec python3 %s --build %s --scenario %d\n"
                        % (self.seed, kind, os.path.abspath(__file__), self.build, self.seed))
            os.chmod(os.path.join(dest, "replay.sh"), 0o755)
            print("  kept in %s (replay.sh)" % dest)
        shutil.rmtree(self.work, ignore_errors=True)
        return not failed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--seed", type=int)
    p.add_argument("--runs", type=int, default=40)
    p.add_argument("--duration", type=float, help="seconds; replaces --runs")
    p.add_argument("--keep", help="folder for failing scenarios (default BUILD/soak-failures)")
    p.add_argument("--scenario", type=int, help="play one scenario, verbose")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    keep = a.keep or os.path.join(a.build, "soak-failures")
    if a.scenario is not None:
        return 0 if Scenario(a.scenario, a.build, keep, True).play() else 1
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("soak: seed %d, build %s" % (seed, a.build), flush=True)
    master = random.Random(seed)
    begin = time.monotonic()
    scenarios = runs = failures = 0
    outcomes = collections.Counter()  # (program, exit status) of every run
    while True:
        if a.duration is not None:
            if time.monotonic() - begin >= a.duration:
                break
        elif scenarios >= a.runs:
            break
        s = Scenario(master.randrange(1 << 40), a.build, keep, False)
        ok = s.play()
        scenarios += 1
        runs += s.runs
        failures += not ok
        for run in s.started:
            program = os.path.basename(run.argv[0])
            outcomes[(program, str(run.code))] += 1
    print("soak: seed %d: %d scenarios, %d program runs, %d failed, %.0f s"
          % (seed, scenarios, runs, failures, time.monotonic() - begin), flush=True)
    for program in sorted({p for p, _ in outcomes}):
        print("  %-10s " % program + ", ".join("%s: %d" % (c, n) for (p, c), n in sorted(
            outcomes.items(), key=lambda i: str(i[0][1])) if p == program), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
