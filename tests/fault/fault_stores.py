#!/usr/bin/env python3
"""Kills the real daemon with SIGKILL at random moments during bursts of store changes and
checks after each restart that every store file parses and holds the old or the new state.

Each store is one row of STORES: how to make a change, and how to check the file against the
changes the daemon acknowledged (each acknowledged change is on disk, since a reply follows its
save) and the one that may have been in flight. Bounded: FAULT_TRIALS trials (default 1000),
each with a burst of at most FAULT_BURST changes; 127.0.0.1 only.
"""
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

BINARY = os.environ.get("TL_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tide-loom"))
TRIALS = int(os.environ.get("FAULT_TRIALS", "1000"))
BURST = int(os.environ.get("FAULT_BURST", "40"))
TOKEN = "fault-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Authorization": "Bearer " + TOKEN}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


# ---- the task board ----

def task_change(trial, i):
    """The i-th change of a trial: creates and updates alternate."""
    tid = "f%d-%d" % (trial, i // 2)
    if i % 2 == 0:
        return ("POST", "/api/tasks", {"id": tid, "title": "t%d" % i}), ("create", tid)
    return ("PATCH", "/api/tasks/" + tid, {"status": "S%d" % i}), ("update", tid, "S%d" % i)


def task_state(text):
    """The board in the file as {id: status}, or an error text."""
    try:
        value = json.loads(text)
    except ValueError as e:
        return "does not parse: %s" % e
    if value is None:
        return {}
    if not isinstance(value, list):
        return "not an array"
    return {t.get("id"): t.get("status") for t in value}


def apply_task(state, effect):
    state = dict(state)
    if effect[0] == "create":
        state[effect[1]] = "TODO"
    else:
        state[effect[1]] = effect[2]
    return state


STORES = [
    # name, file, change(trial, i) -> (request, effect), state(text), apply(state, effect)
    ("tasks", "tasks.json", task_change, task_state, apply_task),
]


def main():
    if not os.access(BINARY, os.X_OK):
        print("fault: no daemon at %s" % BINARY)
        return 1
    home = tempfile.mkdtemp(prefix="tl-fault-")
    projects = os.path.join(home, "projects")
    os.makedirs(projects)
    state_dir = os.path.join(home, ".tide-loom")
    rng = random.Random(int(os.environ.get("FAULT_SEED", "1")))
    failures = 0
    acknowledged = 0
    proc = None
    expected = {}  # store name -> state acknowledged before the last kill
    try:
        for trial in range(TRIALS):
            port = free_port()
            env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "TIDE_LOOM_AUTH_TOKEN": TOKEN, "TIDE_LOOM_BIND": "127.0.0.1",
                   "TIDE_LOOM_PORT": str(port), "TIDE_LOOM_PROJECTS_DIR": projects}
            proc = subprocess.Popen([BINARY, "daemon"], env=env, cwd=home,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    if request(port, "GET", "/healthz", timeout=1)[0] == 200:
                        break
                except OSError:
                    time.sleep(0.01)
            else:
                print("trial %d: daemon did not start" % trial)
                failures += 1
                break

            # After a restart the file must hold what was acknowledged, or that plus the change
            # that was in flight at the kill.
            for name, fname, _, state_of, _ in STORES:
                with open(os.path.join(state_dir, fname), "rb") as f:
                    got = state_of(f.read().decode("utf-8", "replace"))
                allowed = expected.get(name)
                if isinstance(got, str):
                    print("trial %d: %s %s" % (trial, fname, got))
                    failures += 1
                elif allowed is not None and got not in allowed:
                    print("trial %d: %s holds neither the old nor the new state" % (trial, fname))
                    failures += 1
                # The restart's own state is where this trial starts.
                expected[name] = [got] if not isinstance(got, str) else None

            # A burst of changes; SIGKILL lands at a random moment inside it.
            acked = {name: expected[name][0] if expected.get(name) else {} for name, *_ in STORES}
            in_flight = {}
            kill_after = rng.uniform(0, 0.05)
            killer = threading.Timer(kill_after, lambda p=proc: p.send_signal(signal.SIGKILL))
            killer.start()
            for i in range(BURST):
                for name, _, change, _, apply in STORES:
                    (method, path, body), effect = change(trial, i)
                    in_flight[name] = apply(acked[name], effect)
                    try:
                        status, _ = request(port, method, path, body, timeout=2)
                    except OSError:
                        break
                    if status == 200:
                        acked[name] = in_flight[name]
                        acknowledged += 1
                else:
                    continue
                break
            killer.join()
            proc.wait(timeout=10)
            proc = None
            expected = {name: [acked[name], in_flight.get(name, acked[name])]
                        for name, *_ in STORES}
            if (trial + 1) % 100 == 0:
                print("fault: %d trials, %d failures" % (trial + 1, failures), flush=True)
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    print("fault: %d trials, %d changes acknowledged before the kills, %d failures"
          % (TRIALS, acknowledged, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
