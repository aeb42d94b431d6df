#!/usr/bin/env python3
"""Randomized lifecycle soak of kavlo, kavlo-read and miret on the simulated board and instrument.

Each scenario is drawn from its own seed: a program (kavlo, kavlo-read, miret with miret-sim on a
pty, or two runs at once on one image or one pty), random options, files (valid and broken
S-records, token files), simulated faults, the board behind the parallel cable or the USB
cable's model (ftdi:sim), and signals at random times (INT, TERM or HUP, once or twice; a closed
pipe; KILL as a class of its own). After every run the invariants below are
checked; a scenario that breaks one is kept in the failure folder with its files, its output
and replay.sh, which runs the same scenario again (the same choices; the signal's moment is a
matter of timing).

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
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:")


# ---- files ----

def srec_line(kind, address, data):
    width = {"1": 2, "2": 3, "3": 4, "7": 4, "8": 3, "9": 2}[kind]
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


def srec_cat_image(files, base):
    """The flash as srec_cat makes it of files laid over the base image (None: erased)."""
    with tempfile.TemporaryDirectory(prefix="soak-srec") as tmp:
        out = os.path.join(tmp, "flash.bin")
        cmd = ["srec_cat"]
        if base is not None:
            with open(os.path.join(tmp, "base.bin"), "wb") as f:
                f.write(base)
            cmd += [os.path.join(tmp, "base.bin"), "-binary", "-exclude"]
            for f in files:
                cmd += ["-within", f]
        cmd += ["("] + files + [")"]
        if base is None:
            cmd += ["-fill", "0xFF", "0", "0x80000"]
        subprocess.run(cmd + ["-o", out, "-binary"], check=True)
        data = open(out, "rb").read()
    return data + b"\xff" * (FLASH - len(data))


# ---- one run of a program ----

class Run:
    """A program started in the scenario's folder with its output in files (or stdout a pipe)."""

    def __init__(self, work, name, argv, env, pipe=False, tty=None):
        self.name, self.argv = name, argv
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
        env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(ROOT, "tests", "lsan.supp")
        env.update(more)
        return env

    # The signal plan of one run: what is sent, when.
    def plan(self):
        kind = self.r.choices(["none", "one", "twice", "pipe", "kill"], [3, 3, 2, 1, 1])[0]
        early = self.r.random() < 0.2  # within the first milliseconds: start-up, the image made
        delay = self.r.uniform(0, 0.006) if early else self.r.uniform(0.006, 0.3)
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

    # ---- kavlo and kavlo-read on the simulated board ----

    def board_files(self):
        r = self.r
        files = {}
        for name in ("flashdrv.s19", "app.s19", "app2.s19"):
            shutil.copy(os.path.join(EXAMPLES, name), self.path(name))
        self.origin = {"app.s19": "app.s19", "app2.s19": "app2.s19"}
        for i in range(r.randrange(0, 3)):
            base = r.choice(["app.s19", "app2.s19"])
            how = r.choice(["checksum", "cut", "noend", "empty"])
            name = "broken%d.s19" % i
            lines = open(self.path(base)).readlines()
            with open(self.path(name), "w") as f:
                f.write(broken(lines, how, r))
            self.origin[name] = base
        return files

    def image_setup(self):
        r = self.r
        state = r.choices(["missing", "erased", "old", "wrongsize"], [3, 3, 3, 1])[0]
        old = None
        if state == "erased":
            old = b"\xff" * FLASH
        elif state == "old":
            old = bytes(r.getrandbits(8) for _ in range(64)) * (FLASH // 64)
        elif state == "wrongsize":
            old = b"not an image"
        if old is not None:
            with open(self.path("flash.bin"), "wb") as f:
                f.write(old)
        return state, old

    def board_env(self, faults):
        # The board through the parallel cable, or through the USB cable's model (ftdi:sim).
        port = self.r.choice(["sim", "sim", "sim", "ftdi:sim"])
        return self.env(KAVLO_LPT1=port, KAVLO_SIM_FLASH=self.path("flash.bin"),
                        KAVLO_SIM_FAULT=faults, KAVLO_SIM_ERASE_MS=self.r.choice(["1", "20", "200"]))

    def image_checks(self, name, state, old, allowed_images, whole_run):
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
            self.check(name, "image is srec_cat's result", image == whole_run,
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

    @staticmethod
    def first_difference(a, b):
        for i in range(min(len(a), len(b))):
            if a[i] != b[i]:
                return "first difference at 0x%X: 0x%02X, expected 0x%02X" % (i, a[i], b[i])
        return "" if len(a) == len(b) else "sizes differ"

    def kavlo_argv(self):
        r = self.r
        files = r.sample(sorted(self.origin), r.randrange(0, 3))
        argv = [self.bin("kavlo"), "/Dflashdrv.s19"] + ["/F" + f for f in files]
        if r.random() < 0.3:
            argv.append("/V")
        if r.random() < 0.1:
            argv.append("/S" + str(r.randrange(0, 4)))
        return argv, files

    def kavlo_clean(self, run, files, faults, append):
        good = all(f in ("app.s19", "app2.s19") for f in files)
        return (run.code == 0 and not run.sent and faults == "" and good and not append
                and "came after" not in run.err)

    def scenario_kavlo(self, concurrent=False):
        self.board_files()
        state, old = self.image_setup()
        faults = self.r.choice([""] * 6 + KAVLO_FAULTS)
        env = self.board_env(faults)
        runs = []
        for n in range(2 if concurrent else 1):
            argv, files = self.kavlo_argv()
            append = state in ("missing", "erased") and self.r.random() < 0.3
            if append:
                argv.append("/A")
            plan = self.plan() if not concurrent or n == 0 else {"kind": "none"}
            runs.append((self.start("kavlo%d" % n, argv, env, plan), plan, files, append))
        for run, plan, _, _ in runs:
            self.deliver(run, plan)
        results = []
        for run, plan, files, append in runs:
            run.wait()
            self.common_checks(run, plan, {0, 1, 4}, "interrupted by")
            if run.code == 4:
                self.check(run.name, "4 only after a failed write-back",
                           "cannot write back" in run.err, run.err[-300:])
            used = list(dict.fromkeys(self.path(self.origin[f]) for f in files))
            results.append(srec_cat_image(used, None) if used else b"\xff" * FLASH)
        self.after_board(runs, state, old, results, faults)

    def after_board(self, runs, state, old, results, faults):
        known = {"flashdrv.s19", "app.s19", "app2.s19", "flash.bin", "copy.s19", "copy.bin"} | set(
            self.origin)
        left = self.leftovers(known)
        killed = any(run.code == "killed:%d" % signal.SIGKILL for run, *_ in runs)
        stale = [n for n in left if re.fullmatch(r"flash\.bin\.tmp-\d+-\d{3}", n)]
        if killed:
            self.check("kill", "only the image's temporary file after SIGKILL",
                       set(left) <= set(stale) | {n for n in left if n.startswith("copy.")}, left)
        else:
            self.check("all", "no temporary file left", not left, left)
        for run, *_ in runs if len(runs) == 1 else []:
            if str(run.code).startswith("killed:") and run.code != "killed:%d" % signal.SIGKILL:
                made = os.path.exists(self.path("flash.bin")) != (state != "missing")
                self.check(run.name, "a signal's default action only before anything is made",
                           not made and not left, left)
        whole = None
        name = runs[0][0].name
        if len(runs) == 1 and name.startswith("kavlo") and self.kavlo_clean(
                runs[0][0], runs[0][2], faults, runs[0][3]):
            whole = results[0]
        self.image_checks(name, state, old, results, whole)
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
        self.after_board([(run, plan, [], False) for run, plan, *_ in runs], state, old,
                         [b"\xff" * FLASH], "x")

    def output_checks(self, run, out, older, argv):
        path = self.path(out)
        now = open(path, "rb").read() if os.path.exists(path) else None
        if run.code != 0:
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
        kind = self.r.choices(["kavlo", "kavlo-read", "miret", "image", "pty"], [4, 3, 2, 1, 1])[0]
        self.kind = kind
        if kind == "kavlo":
            self.scenario_kavlo()
        elif kind == "kavlo-read":
            self.scenario_kavlo_read()
        elif kind == "miret":
            self.scenario_miret()
        elif kind == "image":  # two runs at once on one image
            if self.r.random() < 0.5:
                self.scenario_kavlo(concurrent=True)
            else:
                self.scenario_kavlo_read(concurrent=True)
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
                    f.write("%s: %s\n  plan %s\n  sent %s, exit %s, after %.3f s\n" % (
                        run.name, " ".join(run.argv), run.plan, run.sent, run.code, run.ended))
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
