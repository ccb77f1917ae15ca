#!/usr/bin/env python3
"""Fault injection for the daemon's JSON stores.

Kills the real daemon with SIGKILL at random moments during bursts of changes and checks, after
every restart, that each store file parses and holds either the state before the change that was
in flight or the state after it; no torn file, no file set aside, no temporary file left behind.
Then fills the disk under a running daemon (a small tmpfs as HOME, in a mount namespace of its
own) and checks that a failed save leaves the previous file intact and the daemon answering.

Bounded: FAULT_TRIALS kills (default 1000), each burst at most 200 requests and a few seconds.
Only 127.0.0.1 is used. Usage: tests/fault/store_faults.py [path/to/tide-loom]
"""

import copy
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "fault-token-0123456789abcdef0123456789abcdef"
BURST_LIMIT = 200


# --- the stores: one entry per file, each with its model of what the file must hold ---------

def account_seeds():
    def seed(i, p, n, k, w, r, t, prio, active):
        return {"id": i, "provider": p, "name": n, "api_key_or_token": k, "status": "HEALTHY",
                "rolling_window_hours": w, "requests_used": r, "tokens_used": t,
                "priority": prio, "active": active, "sample": True}
    return {"auto_switch_enabled": True, "accounts": [
        seed("claude-primary", "Claude", "Claude Primary Account",
             "zq-mox-firstseed-lantern-keys", 5, 215, 490000, 1, False),
        seed("claude-backup-1", "Claude", "Claude Backup Team Account",
             "zq-mox-spareseed-oyster-fix", 5, 12, 24000, 2, False),
        seed("antigravity-pro", "Antigravity", "Google Antigravity Enterprise",
             "zrm-vox-qed-lumberjack", 24, 45, 110000, 3, False)]}


def accounts_loaded(state):
    # A pool emptied by deletes is stored as null and stays empty at the next start.
    return state


def accounts_canonical(text):
    v = json.loads(text)
    if list(v.keys()) != ["auto_switch_enabled", "accounts"]:
        raise ValueError("members out of order: %r" % list(v.keys()))
    return {"auto_switch_enabled": v["auto_switch_enabled"], "accounts": v["accounts"] or []}


def add_account(state, rng, n):
    account = {"id": "fault-%d" % n, "provider": rng.choice(["Claude", "Antigravity"]),
               "name": "Fault account %d" % n, "api_key_or_token": "fk-%08x-key" % rng.getrandbits(32),
               "status": "HEALTHY", "rolling_window_hours": 5, "requests_used": n,
               "tokens_used": 10 * n, "priority": 1 + rng.randrange(9), "active": False}
    after = copy.deepcopy(state)
    after["accounts"].append(account)
    return "POST", "/api/accounts", json.dumps(account), 200, after


def delete_account(state, rng, n):
    ids = [a["id"] for a in state["accounts"]]
    victim = rng.choice(ids) if ids and rng.random() < 0.9 else "no-such-account"
    after = copy.deepcopy(state)
    after["accounts"] = [a for a in state["accounts"] if a["id"] != victim]
    return "DELETE", "/api/accounts/" + victim, "", 200 if victim in ids else 404, after


def toggle_auto_switch(state, rng, n):
    after = copy.deepcopy(state)
    after["auto_switch_enabled"] = not state["auto_switch_enabled"]
    return "POST", "/api/accounts/toggle-autoswitch", "", 200, after

def task_seeds():
    return {"task-1": ["회원 인증 API 리팩토링", "TODO", "backend"],
            "task-2": ["다크모드 테마 토글 버그 수정", "TODO", "frontend"],
            "task-3": ["CI/CD 파이프라인 자동화", "DONE", "devops"]}


def tasks_loaded(state):
    # An emptied board is stored as null and stays empty at the next start.
    return state


def tasks_canonical(text):
    # The board as {id: [title, status, role]}; the seeds' creation times move with the clock.
    v = json.loads(text)
    if v is not None and not isinstance(v, list):
        raise ValueError("not an array")
    return {t["id"]: [t["title"], t["status"], t["role"]] for t in (v or [])}


def create_task(state, rng, n):
    tid = "fault-task-%d" % n
    after = copy.deepcopy(state)
    after[tid] = ["Fault task %d" % n, "TODO", "backend"]
    body = {"id": tid, "title": after[tid][0], "role": "backend"}
    return "POST", "/api/tasks", json.dumps(body), 200, after


def update_task(state, rng, n):
    ids = sorted(state)
    victim = rng.choice(ids) if ids else "no-such-task"
    after = copy.deepcopy(state)
    status = rng.choice(["TODO", "IN_PROGRESS", "DONE", "S%d" % n])
    if victim in after:
        after[victim][1] = status
    return ("PATCH", "/api/tasks/" + victim, json.dumps({"status": status}),
            200 if victim in ids else 404, after)


def delete_task(state, rng, n):
    ids = sorted(state)
    victim = rng.choice(ids) if ids and rng.random() < 0.9 else "no-such-task"
    after = {k: v for k, v in state.items() if k != victim}
    return "DELETE", "/api/tasks/" + victim, "", 200 if victim in ids else 404, after


# A store: its file in the state directory, the state a fresh daemon starts with, what a start
# makes of a stored state, how a file reads, and the changes a burst draws from.
STORES = [
    {"name": "accounts", "file": "accounts.json", "initial": account_seeds,
     "loaded": accounts_loaded, "canonical": accounts_canonical,
     "changes": [add_account, add_account, delete_account, toggle_auto_switch]},
    {"name": "tasks", "file": "tasks.json", "initial": task_seeds,
     "loaded": tasks_loaded, "canonical": tasks_canonical,
     "changes": [create_task, create_task, update_task, delete_task]},
]


# --- the daemon --------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    def __init__(self, binary, home):
        self.binary, self.home, self.proc, self.port = binary, home, None, 0

    def start(self):
        for _ in range(5):
            self.port = free_port()
            env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "TIDE_LOOM_AUTH_TOKEN": TOKEN,
                   "TIDE_LOOM_BIND": "127.0.0.1", "TIDE_LOOM_PORT": str(self.port)}
            log = open(os.path.join(self.home, "daemon-under-test.log"), "ab")
            self.proc = subprocess.Popen([self.binary, "daemon"], env=env, stdout=log,
                                         stderr=log, stdin=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    if self.request("GET", "/healthz")[0] == 200:
                        return
                except OSError:
                    time.sleep(0.005)
            self.kill()  # the port was taken meanwhile, or the daemon is stuck: try again
        raise RuntimeError("daemon did not start; see %s/daemon-under-test.log" % self.home)

    def request(self, method, path, body="", timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Authorization": "Bearer " + TOKEN}
            if body:
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=body.encode() if body else None, headers=headers)
            res = conn.getresponse()
            return res.status, res.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()


def state_dir(home):
    return os.path.join(home, ".tide-loom")


def check_files(home, models, in_flight, trial):
    """Each store must hold its model, or the in-flight change's state for that store."""
    problems = []
    names = os.listdir(state_dir(home))
    for store in STORES:
        path = os.path.join(state_dir(home), store["file"])
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            got = store["canonical"](text)
        except (OSError, ValueError) as e:
            problems.append("%s: does not parse after kill: %s" % (store["file"], e))
            continue
        allowed = [models[store["name"]]]
        if in_flight and in_flight[0] == store["name"]:
            allowed.append(in_flight[1])
        if got not in allowed:
            problems.append("%s: holds neither the old nor the new state" % store["file"])
            continue
        models[store["name"]] = got  # the state the next daemon loads
        if any(n.startswith(store["file"] + ".corrupt-") for n in names):
            problems.append("%s: a file was set aside" % store["file"])
    if problems:
        raise AssertionError("trial %d: %s" % (trial, "; ".join(problems)))


def check_after_start(home, trial):
    # The loading daemon removes temporaries a killed save left behind.
    left = [n for n in os.listdir(state_dir(home)) if ".tmp." in n]
    if left:
        raise AssertionError("trial %d: temporary files left after start: %s" % (trial, left))


def kill_trials(binary, trials, rng):
    home = tempfile.mkdtemp(prefix="tl-fault-")
    daemon = Daemon(binary, home)
    models = {s["name"]: s["initial"]() for s in STORES}
    changes_acked = kills_in_save = 0
    counter = 0
    started = time.monotonic()
    try:
        for trial in range(trials):
            daemon.start()
            check_after_start(home, trial)
            for s in STORES:
                models[s["name"]] = s["loaded"](models[s["name"]])
            kill_at = time.monotonic() + rng.uniform(0, 0.04)
            in_flight = None
            for _ in range(BURST_LIMIT):
                store = rng.choice(STORES)
                counter += 1
                method, path, body, want, after = rng.choice(store["changes"])(
                    models[store["name"]], rng, counter)
                if time.monotonic() >= kill_at:
                    # Kill while this request is being served: a background killer fires
                    # after a random short delay, most often inside the save.
                    in_flight = (store["name"], after if want == 200 else models[store["name"]])
                    killer = threading.Timer(rng.uniform(0, 0.004), os.kill,
                                             (daemon.proc.pid, signal.SIGKILL))
                    killer.start()
                    try:
                        status, _ = daemon.request(method, path, body, timeout=2)
                        if status == want:
                            models[store["name"]] = in_flight[1]
                            in_flight = None
                    except (OSError, http.client.HTTPException):
                        kills_in_save += 1
                    killer.join()
                    break
                status, reply = daemon.request(method, path, body)
                if status != want:
                    raise AssertionError("trial %d: %s %s answered %d, wanted %d: %s"
                                         % (trial, method, path, status, want, reply))
                models[store["name"]] = after
                changes_acked += 1
            daemon.kill()
            check_files(home, models, in_flight, trial)
        elapsed = time.monotonic() - started
        print("kill trials: %d passed, 0 failed (%d changes acknowledged, %d kills during a "
              "request, %.1f s)" % (trials, changes_acked, kills_in_save, elapsed))
    finally:
        daemon.kill()
        shutil.rmtree(home, ignore_errors=True)


# --- a full disk -----------------------------------------------------------------------------

def full_disk_inner(binary):
    """Runs inside a private mount namespace: HOME is a tmpfs of 512 KiB."""
    home = tempfile.mkdtemp(prefix="tl-fulldisk-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", home],
                   check=True)
    daemon = Daemon(binary, home)
    try:
        daemon.start()
        path = os.path.join(state_dir(home), "accounts.json")
        with open(path, encoding="utf-8") as f:
            before = f.read()
        # Fill the file system to the last block.
        filler = os.path.join(home, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        account = {"id": "while-full", "name": "Added while the disk is full",
                   "provider": "Claude", "api_key_or_token": "full-disk-key-123"}
        status, reply = daemon.request("POST", "/api/accounts", json.dumps(account))
        assert status == 200, "add on a full disk answered %d: %s" % (status, reply)
        with open(path, encoding="utf-8") as f:
            assert f.read() == before, "the previous file changed on a full disk"
        assert not [n for n in os.listdir(state_dir(home)) if ".tmp." in n], "temporary left"
        status, reply = daemon.request("GET", "/api/accounts")
        assert "while-full" in reply, "the pool in memory lost the change"
        tasks_path = os.path.join(state_dir(home), "tasks.json")
        with open(tasks_path, encoding="utf-8") as f:
            tasks_before = f.read()
        status, reply = daemon.request("POST", "/api/tasks", json.dumps({"title": "while full"}))
        assert status == 200, "task create on a full disk answered %d: %s" % (status, reply)
        with open(tasks_path, encoding="utf-8") as f:
            assert f.read() == tasks_before, "the previous board changed on a full disk"
        with open(os.path.join(home, "daemon-under-test.log"), encoding="utf-8") as f:
            log = f.read()
        assert "accounts.json" in log and "failed" in log, "no log line for the failed save"

        os.remove(filler)  # room again: the next change writes both
        status, _ = daemon.request("POST", "/api/accounts/toggle-autoswitch")
        assert status == 200
        with open(path, encoding="utf-8") as f:
            after = json.load(f)
        assert after["auto_switch_enabled"] is False
        assert [a["id"] for a in after["accounts"]][-1] == "while-full"
        print("full disk: 1 passed, 0 failed (previous file intact, save failure logged, "
              "written once there was room)")
    finally:
        daemon.kill()
        subprocess.run(["umount", home])
        os.rmdir(home)


def full_disk(binary):
    if shutil.which("unshare") is None or os.geteuid() != 0:
        print("full disk: skipped (needs root and unshare for a private tmpfs); the unit test "
              "JsonStoreFile.FailedSaveLeavesThePreviousFileAndReportsTheError covers a failing write")
        return True
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                        os.path.abspath(__file__), "--full-disk-inner", binary])
    return r.returncode == 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.abspath(args[0] if args else os.environ.get(
        "TL_BINARY", os.path.join(here, "..", "..", "build", "tide-loom")))
    if "--full-disk-inner" in sys.argv:
        full_disk_inner(binary)
        return 0
    trials = int(os.environ.get("FAULT_TRIALS", "1000"))
    seed = int(os.environ.get("FAULT_SEED", str(random.randrange(1 << 30))))
    print("store faults: %d trials, FAULT_SEED=%d, %s" % (trials, seed, binary))
    kill_trials(binary, trials, random.Random(seed))
    return 0 if full_disk(binary) else 1


if __name__ == "__main__":
    sys.exit(main())
