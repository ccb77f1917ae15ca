#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal, records every output byte with its time, and drives it
with scripted input. Standard library only, plus libvterm (Debian: libvterm0) through ctypes to
render screens, so any python3 can re-record the CLI fixtures.

  record.py run --out X.bin [--cols 120 --rows 40] [--timeout 60] [--steps JSON|@file]
                [--answer-queries] [--env K=V ...] [--cwd DIR] -- CMD ARGS...
  record.py render X.bin [--at SECONDS | --offset BYTES] [--cols 120 --rows 40]
  record.py screens X.bin            (prints the screens saved by "screen" steps)

`run` writes:
  X.bin          the output bytes exactly as read from the PTY master, from program start
  X.bin.jsonl    one event per line: {"t":secs,"out":[offset,len]} per read,
                 {"t":..,"in":"<escaped bytes>"} per write, {"t":..,"mark":..},
                 {"t":..,"screen":[lines],"label":..,"cursor":[row,col]}, {"t":..,"exit":status}

Steps (a JSON list, run in order; every wait has a timeout, 20 s unless given):
  {"wait": "text"}                 until the rendered screen contains text
  {"wait_any": ["a","b"]}          until any of the texts is on screen
  {"wait_raw": "bytes"}            until the raw output since the previous step contains bytes
  {"wait_quiet": 1.0}              until there has been no output for 1.0 s
  {"wait_file": "/path"}           until the file exists
  {"sleep": 1.5}
  {"send": "bytes"}                one write (JSON escapes: "\\r", "\\u001b", "\\u0003")
  {"type": "text", "delay": 0.03}  one write per character
  {"http": "POST", "url": "http://127.0.0.1:N/control", "json": {...}}
  {"mark": "label"}                a label in the event log
  {"screen": "label"}              the rendered screen into the event log (and stdout)
  {"resize": [cols, rows]}
A wait that times out logs {"mark":"TIMEOUT ..."} and the steps go on, unless the step has
"stop_on_timeout": true. After the steps the program gets --grace seconds to exit, then SIGHUP,
SIGTERM, SIGKILL; the whole run is bounded by --timeout.
"""
import argparse
import ctypes
import ctypes.util
import errno
import fcntl
import json
import os
import re
import select
import signal
import struct
import sys
import termios
import time
import urllib.request


class _VTermRect(ctypes.Structure):
    _fields_ = [('start_row', ctypes.c_int), ('end_row', ctypes.c_int),
                ('start_col', ctypes.c_int), ('end_col', ctypes.c_int)]


class _VTermPos(ctypes.Structure):
    _fields_ = [('row', ctypes.c_int), ('col', ctypes.c_int)]


# void (*)(const char *s, size_t len, void *user): where libvterm sends its answers to queries
_OUTPUT_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
_LIB = None


def _libvterm():
    """Loads libvterm (Debian: libvterm0) once, with the signatures of the calls used here."""
    global _LIB
    if _LIB is not None:
        return _LIB
    lib = None
    for name in ('libvterm.so.0', ctypes.util.find_library('vterm')):
        if not name:
            continue
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError:
            pass
    if lib is None:
        raise SystemExit('record.py needs libvterm to render screens (Debian: apt-get install libvterm0)')
    vp, i, sz = ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t
    sigs = {
        'vterm_new': (vp, [i, i]),
        'vterm_free': (None, [vp]),
        'vterm_set_utf8': (None, [vp, i]),
        'vterm_set_size': (None, [vp, i, i]),
        'vterm_input_write': (sz, [vp, ctypes.c_char_p, sz]),
        'vterm_output_set_callback': (None, [vp, _OUTPUT_CB, vp]),
        'vterm_obtain_screen': (vp, [vp]),
        'vterm_screen_reset': (None, [vp, i]),
        'vterm_screen_enable_altscreen': (None, [vp, i]),
        'vterm_screen_get_text': (sz, [vp, ctypes.c_char_p, sz, _VTermRect]),
        'vterm_obtain_state': (vp, [vp]),
        'vterm_state_get_cursorpos': (None, [vp, ctypes.POINTER(_VTermPos)]),
    }
    for fn, (res, args) in sigs.items():
        f = getattr(lib, fn)
        f.restype, f.argtypes = res, args
    _LIB = lib
    return lib


class Screen:
    """What is on screen, kept by libvterm (through ctypes): enough to tell what is shown when
    waiting for text. The CLI positions words with cursor moves instead of spaces, so searching
    the raw bytes would miss them; libvterm's text of a row fills such gaps with spaces."""

    def __init__(self, cols, rows):
        self._lib = lib = _libvterm()
        self.cols, self.rows = cols, rows
        self._vt = lib.vterm_new(rows, cols)
        if not self._vt:
            raise MemoryError('vterm_new failed')
        lib.vterm_set_utf8(self._vt, 1)
        # Answers to queries (DA, CPR...) are dropped: run() answers them itself, if asked to.
        self._out_cb = _OUTPUT_CB(lambda s, n, user: None)
        lib.vterm_output_set_callback(self._vt, self._out_cb, None)
        self._screen = lib.vterm_obtain_screen(self._vt)
        lib.vterm_screen_enable_altscreen(self._screen, 1)
        lib.vterm_screen_reset(self._screen, 1)
        self._state = lib.vterm_obtain_state(self._vt)
        self._alloc_buf()

    def _alloc_buf(self):
        # Up to 6 code points per cell, 4 bytes each in UTF-8.
        self._buf_len = self.cols * 6 * 4 + 16
        self._buf = ctypes.create_string_buffer(self._buf_len)

    def close(self):
        if getattr(self, '_vt', None):
            self._lib.vterm_free(self._vt)
            self._vt = None

    def __del__(self):
        self.close()

    def feed(self, data):
        data = bytes(data)
        while data:
            n = self._lib.vterm_input_write(self._vt, data, len(data))
            if n <= 0:
                break
            data = data[n:]

    def lines(self):
        out = []
        get_text = self._lib.vterm_screen_get_text
        for r in range(self.rows):
            n = get_text(self._screen, self._buf, self._buf_len, _VTermRect(r, r + 1, 0, self.cols))
            out.append(self._buf.raw[:n].decode('utf-8', 'replace').rstrip())  # as before: any trailing whitespace, NBSP too
        return out

    def text(self):
        return '\n'.join(self.lines())

    def cursor(self):
        """(row, col), 1-based, as a CPR answer gives it."""
        pos = _VTermPos()
        self._lib.vterm_state_get_cursorpos(self._state, ctypes.byref(pos))
        return pos.row + 1, pos.col + 1

    def resize(self, cols, rows):
        self._lib.vterm_set_size(self._vt, rows, cols)
        self.cols, self.rows = cols, rows
        self._alloc_buf()


def set_winsize(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))


def esc(b):
    return b.decode('latin1').encode('unicode_escape').decode('ascii')


# Optional answers to terminal queries, as a plain xterm would give them. Off by default: the
# fixtures record what the CLI does when nothing answers.
XTVERSION = os.environ.get('REC_XTVERSION', 'xterm(380)')
QUERIES = [
    ('da1', re.compile(rb'\x1b\[c|\x1b\[0c'), lambda s, m: b'\x1b[?62;22c'),
    ('da2', re.compile(rb'\x1b\[>0?c'), lambda s, m: b'\x1b[>41;380;0c'),
    ('xtversion', re.compile(rb'\x1b\[>0?q'), lambda s, m: b'\x1bP>|' + XTVERSION.encode() + b'\x1b\\'),
    ('osc-colour', re.compile(rb'\x1b\]1([01]);\?(\x07|\x1b\\)'),
     lambda s, m: b'\x1b]1' + m.group(1) + (b';rgb:0000/0000/0000' if m.group(1) == b'1' else b';rgb:ffff/ffff/ffff') + b'\x1b\\'),
    ('kitty', re.compile(rb'\x1b\[\?u'), lambda s, m: b'\x1b[?0u'),                    # kitty keyboard flags
    ('decrqm', re.compile(rb'\x1b\[\?(\d+)\$p'), lambda s, m: b'\x1b[?' + m.group(1) + b';2$y'),
    ('cpr', re.compile(rb'\x1b\[6n'), lambda s, m: ('\x1b[%d;%dR' % s.cursor()).encode()),
]
# REC_ANSWER=da1,cpr answers only those (with --answer-queries); unset answers all of them.
_ONLY = {n for n in os.environ.get('REC_ANSWER', '').split(',') if n}
QUERIES = [(rx, fn) for name, rx, fn in QUERIES if not _ONLY or name in _ONLY]


def run(a):
    steps = []
    if a.steps:
        if a.steps.startswith('@'):
            with open(a.steps[1:]) as f:
                steps = json.load(f)
        else:
            steps = json.loads(a.steps)
    env = dict(os.environ)
    env.setdefault('TERM', 'xterm-256color')
    for kv in a.env or []:
        k, _, v = kv.partition('=')
        env[k] = v
    out = open(a.out, 'wb')
    tlog = open(a.out + '.jsonl', 'w')
    t0 = time.monotonic()

    def now():
        return round(time.monotonic() - t0, 4)

    def ev(**kw):
        kw = {'t': now(), **kw}
        tlog.write(json.dumps(kw, ensure_ascii=False) + '\n')
        tlog.flush()

    pid, fd = os.forkpty()
    if pid == 0:
        try:
            set_winsize(0, a.cols, a.rows)
            if a.cwd:
                os.chdir(a.cwd)
            os.execvpe(a.cmd[0], a.cmd, env)
        except Exception as e:
            os.write(2, ('exec failed: %r\n' % e).encode())
        os._exit(127)
    set_winsize(fd, a.cols, a.rows)
    ev(mark='start', cmd=a.cmd, cols=a.cols, rows=a.rows)
    scr = Screen(a.cols, a.rows)
    offset = 0
    since_step = b''
    last_out = time.monotonic()
    deadline = t0 + a.timeout
    exit_status = None
    qbuf = b''

    def pump(maxwait):
        """Reads whatever arrives within maxwait seconds; False once the PTY is closed."""
        nonlocal offset, since_step, last_out, qbuf
        r, _, _ = select.select([fd], [], [], maxwait)
        if not r:
            return True
        try:
            data = os.read(fd, 65536)
        except OSError as e:
            if e.errno == errno.EIO:
                return False
            raise
        if not data:
            return False
        out.write(data)
        out.flush()
        ev(out=[offset, len(data)])
        offset += len(data)
        since_step += data
        last_out = time.monotonic()
        scr.feed(data)
        if a.answer_queries:
            qbuf = (qbuf + data)[-4096:]
            for rx, fn in QUERIES:
                for m in list(rx.finditer(qbuf)):
                    ans = fn(scr, m)
                    os.write(fd, ans)
                    ev(**{'in': esc(ans), 'auto_answer': esc(m.group(0))})
                qbuf = rx.sub(b'', qbuf)
        return True

    def send(b):
        os.write(fd, b)
        ev(**{'in': esc(b)})

    alive = True

    def wait_until(pred, timeout, label):
        nonlocal alive
        end = min(time.monotonic() + timeout, deadline)
        while alive and time.monotonic() < end:
            if pred():
                return True
            alive = pump(0.05)
        if pred():
            return True
        ev(mark='TIMEOUT ' + label)
        sys.stderr.write('TIMEOUT %s\n' % label)
        return False

    for st in steps:
        if not alive or time.monotonic() >= deadline:
            break
        to = st.get('timeout', 20)
        ok = True
        if 'wait' in st:
            ok = wait_until(lambda: st['wait'] in scr.text(), to, 'wait %r' % st['wait'])
        elif 'wait_any' in st:
            ok = wait_until(lambda: any(x in scr.text() for x in st['wait_any']), to, 'wait_any %r' % st['wait_any'])
        elif 'wait_raw' in st:
            needle = st['wait_raw'].encode('latin1') if st.get('latin1') else st['wait_raw'].encode()
            ok = wait_until(lambda: needle in since_step, to, 'wait_raw %r' % st['wait_raw'])
        elif 'wait_quiet' in st:
            q = st['wait_quiet']
            ok = wait_until(lambda: time.monotonic() - last_out >= q, to, 'wait_quiet %s' % q)
        elif 'wait_file' in st:
            ok = wait_until(lambda: os.path.exists(st['wait_file']), to, 'wait_file %s' % st['wait_file'])
        elif 'sleep' in st:
            end = min(time.monotonic() + st['sleep'], deadline)
            while alive and time.monotonic() < end:
                alive = pump(min(0.05, max(0, end - time.monotonic())))
        elif 'send' in st:
            send(st['send'].encode('utf8'))
        elif 'type' in st:
            for ch in st['type']:
                send(ch.encode('utf8'))
                end = time.monotonic() + st.get('delay', 0.03)
                while alive and time.monotonic() < end:
                    alive = pump(0.01)
        elif 'http' in st:
            data = json.dumps(st.get('json', {})).encode()
            req = urllib.request.Request(st['url'], data=data if st['http'] != 'GET' else None,
                                         method=st['http'], headers={'content-type': 'application/json'})
            try:
                body = urllib.request.urlopen(req, timeout=5).read().decode()
            except Exception as e:
                body = 'ERR %r' % e
            ev(mark='http %s %s -> %s' % (st['http'], st['url'], body[:200]))
        elif 'mark' in st:
            ev(mark=st['mark'])
        elif 'screen' in st:
            lines = scr.lines()
            ev(screen=lines, label=st['screen'], cursor=scr.cursor())
            if a.print_screens:
                print('=== screen %s (t=%.2f) ===' % (st['screen'], now()))
                print('\n'.join(lines))
        elif 'resize' in st:
            c, r = st['resize']
            set_winsize(fd, c, r)
            scr.resize(c, r)
            ev(mark='resize %dx%d' % (c, r))
        if 'wait' not in st and 'wait_any' not in st:
            since_step = b''
        if not ok and st.get('stop_on_timeout'):
            break

    # Wind down: a grace period, then signals, so the program never outlives the recording.
    ev(mark='steps done')
    end = min(time.monotonic() + a.grace, deadline + a.grace)
    while alive and time.monotonic() < end:
        alive = pump(0.05)
        wp, status = os.waitpid(pid, os.WNOHANG)
        if wp:
            exit_status = status
            break
    if exit_status is None and not alive:  # the PTY closed: the program has probably exited
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            wp, status = os.waitpid(pid, os.WNOHANG)
            if wp:
                exit_status = status
                break
            time.sleep(0.02)
    for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGKILL):
        if exit_status is not None:
            break
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if alive:
                alive = pump(0.05)
            else:
                time.sleep(0.05)
            wp, status = os.waitpid(pid, os.WNOHANG)
            if wp:
                exit_status = status
                ev(mark='ended by signal %d' % sig)
                break
    while alive:  # drain what is left
        alive = pump(0.1) and select.select([fd], [], [], 0)[0] != []
    if exit_status is None:
        _, exit_status = os.waitpid(pid, 0)
    ev(exit=exit_status, bytes=offset,
       exit_code=os.WEXITSTATUS(exit_status) if os.WIFEXITED(exit_status) else None,
       signal=os.WTERMSIG(exit_status) if os.WIFSIGNALED(exit_status) else None)
    lines = scr.lines()
    ev(screen=lines, label='final', cursor=scr.cursor())
    if a.print_screens:
        print('=== final screen (t=%.2f, %d bytes, exit status %s) ===' % (now(), offset, exit_status))
        print('\n'.join(lines))
    os.close(fd)
    out.close()
    tlog.close()


def render(a):
    with open(a.file, 'rb') as f:
        data = f.read()
    limit = len(data)
    if a.offset is not None:
        limit = a.offset
    elif a.at is not None:
        limit = 0
        with open(a.file + '.jsonl') as f:
            for line in f:
                e = json.loads(line)
                if 'out' in e and e['t'] <= a.at:
                    limit = e['out'][0] + e['out'][1]
    scr = Screen(a.cols, a.rows)
    scr.feed(data[:limit])
    print('\n'.join(scr.lines()))


def screens(a):
    with open(a.file + '.jsonl') as f:
        for line in f:
            e = json.loads(line)
            if 'screen' in e:
                print('=== %s (t=%.2f) cursor=%s ===' % (e.get('label'), e['t'], e.get('cursor')))
                print('\n'.join(e['screen']))


def main():
    p = argparse.ArgumentParser(description='Record a program in a pseudo-terminal.')
    sub = p.add_subparsers(dest='sub', required=True)
    r = sub.add_parser('run')
    r.add_argument('--out', required=True)
    r.add_argument('--cols', type=int, default=120)
    r.add_argument('--rows', type=int, default=40)
    r.add_argument('--timeout', type=float, default=60)
    r.add_argument('--grace', type=float, default=3)
    r.add_argument('--steps')
    r.add_argument('--env', action='append')
    r.add_argument('--cwd')
    r.add_argument('--answer-queries', action='store_true')
    r.add_argument('--print-screens', action='store_true')
    r.add_argument('cmd', nargs=argparse.REMAINDER)
    d = sub.add_parser('render')
    d.add_argument('file')
    d.add_argument('--at', type=float)
    d.add_argument('--offset', type=int)
    d.add_argument('--cols', type=int, default=120)
    d.add_argument('--rows', type=int, default=40)
    s = sub.add_parser('screens')
    s.add_argument('file')
    a = p.parse_args()
    if a.sub == 'run':
        if a.cmd and a.cmd[0] == '--':
            a.cmd = a.cmd[1:]
        if not a.cmd:
            p.error('no command')
        run(a)
    elif a.sub == 'render':
        render(a)
    else:
        screens(a)


if __name__ == '__main__':
    main()
