#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal, records every output byte with its time, and drives it
with scripted input. Standard library only, so any python3 can re-record the CLI fixtures.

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
import codecs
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
import unicodedata
import urllib.request


class Screen:
    """A small terminal emulator, enough to tell what is on screen when waiting for text:
    cursor moves, erases, insert/delete, scroll regions, autowrap, wide characters and the
    alternate screen. Colours and modes that do not move text are ignored. The CLI positions
    words with cursor moves instead of spaces, so searching the raw bytes would miss them."""

    def __init__(self, cols, rows):
        self.cols, self.rows = cols, rows
        self.main = self._blank_grid()
        self.alt_grid = self._blank_grid()
        self.grid = self.main
        self.alt = False
        self.x = self.y = 0
        self.wrap_pending = False
        self.autowrap = True
        self.top, self.bottom = 0, rows - 1
        self.saved = (0, 0)
        self.saved_alt = (0, 0)
        self.decoder = codecs.getincrementaldecoder('utf-8')('replace')
        self.state = 'ground'
        self.seq = ''
        self.str_esc = False

    # -- grid helpers ---------------------------------------------------------------------
    def _blank_row(self):
        return [' '] * self.cols

    def _blank_grid(self):
        return [self._blank_row() for _ in range(self.rows)]

    def _clamp(self):
        self.x = max(0, min(self.cols - 1, self.x))
        self.y = max(0, min(self.rows - 1, self.y))

    def _scroll_up(self, n=1, top=None):
        top = self.top if top is None else top
        for _ in range(n):
            del self.grid[top]
            self.grid.insert(self.bottom, self._blank_row())

    def _scroll_down(self, n=1, top=None):
        top = self.top if top is None else top
        for _ in range(n):
            del self.grid[self.bottom]
            self.grid.insert(top, self._blank_row())

    def _linefeed(self):
        if self.y == self.bottom:
            self._scroll_up()
        elif self.y < self.rows - 1:
            self.y += 1

    def _reverse_index(self):
        if self.y == self.top:
            self._scroll_down()
        elif self.y > 0:
            self.y -= 1

    @staticmethod
    def _width(ch):
        if unicodedata.combining(ch) or unicodedata.category(ch) in ('Mn', 'Me', 'Cf'):
            return 0
        return 2 if unicodedata.east_asian_width(ch) in ('W', 'F') else 1

    def _print(self, ch):
        w = self._width(ch)
        row = self.grid[self.y]
        if w == 0:  # combining mark: belongs to the cell just written
            px = self.x if self.wrap_pending else self.x - 1
            if px >= 0 and row[px] == '' and px > 0:
                px -= 1
            if px >= 0:
                row[px] += ch
            return
        if self.wrap_pending and self.autowrap:
            self.x = 0
            self._linefeed()
            row = self.grid[self.y]
        self.wrap_pending = False
        if w == 2 and self.x == self.cols - 1:
            if not self.autowrap:
                return
            row[self.x] = ' '
            self.x = 0
            self._linefeed()
            row = self.grid[self.y]
        if row[self.x] == '' and self.x > 0:  # overwriting the right half of a wide char
            row[self.x - 1] = ' '
        if w == 1 and self.x + 1 < self.cols and row[self.x + 1] == '':
            row[self.x + 1] = ' '
        row[self.x] = ch
        if w == 2:
            row[self.x + 1] = ''
        if self.x + w >= self.cols:
            self.x = self.cols - 1
            self.wrap_pending = self.autowrap
        else:
            self.x += w

    def _erase(self, y, x0, x1):
        row = self.grid[y]
        for i in range(max(0, x0), min(self.cols, x1)):
            row[i] = ' '

    # -- escape sequences -----------------------------------------------------------------
    def _csi(self, seq):
        final = seq[-1]
        body = seq[:-1]
        prefix = ''
        if body and body[0] in '<=>?':
            prefix, body = body[0], body[1:]
        if body and body[-1] in ' !"#$%&\'()*+,-./':
            return  # intermediates: DECSCUSR, DECRQM and friends do not move text
        ps = []
        for p in body.split(';') if body else []:
            p = p.split(':')[0]
            ps.append(int(p) if p.isdigit() else 0)

        def arg(i, dflt=1):
            v = ps[i] if i < len(ps) else 0
            return v if v else dflt

        if prefix == '?':
            if final in 'hl':
                self._private_mode(ps, final == 'h')
            return
        if prefix:
            return
        self.wrap_pending = False
        n = arg(0)
        if final == 'A':
            lo = self.top if self.y >= self.top else 0
            self.y = max(lo, self.y - n)
        elif final in 'Be':
            hi = self.bottom if self.y <= self.bottom else self.rows - 1
            self.y = min(hi, self.y + n)
        elif final in 'Ca':
            self.x = min(self.cols - 1, self.x + n)
        elif final == 'D':
            self.x = max(0, self.x - n)
        elif final == 'E':
            self.y = min(self.bottom if self.y <= self.bottom else self.rows - 1, self.y + n)
            self.x = 0
        elif final == 'F':
            self.y = max(self.top if self.y >= self.top else 0, self.y - n)
            self.x = 0
        elif final in 'G`':
            self.x = n - 1
        elif final in 'Hf':
            self.y, self.x = arg(0) - 1, arg(1) - 1
        elif final == 'd':
            self.y = n - 1
        elif final == 'J':
            mode = arg(0, 0)
            if mode == 0:
                self._erase(self.y, self.x, self.cols)
                for y in range(self.y + 1, self.rows):
                    self._erase(y, 0, self.cols)
            elif mode == 1:
                self._erase(self.y, 0, self.x + 1)
                for y in range(0, self.y):
                    self._erase(y, 0, self.cols)
            else:
                for y in range(self.rows):
                    self._erase(y, 0, self.cols)
        elif final == 'K':
            mode = arg(0, 0)
            if mode == 0:
                self._erase(self.y, self.x, self.cols)
            elif mode == 1:
                self._erase(self.y, 0, self.x + 1)
            else:
                self._erase(self.y, 0, self.cols)
        elif final == 'X':
            self._erase(self.y, self.x, self.x + n)
        elif final == '@':
            row = self.grid[self.y]
            row[self.x:self.x] = [' '] * n
            del row[self.cols:]
        elif final == 'P':
            row = self.grid[self.y]
            del row[self.x:self.x + n]
            row.extend([' '] * (self.cols - len(row)))
        elif final in 'LM':
            if self.top <= self.y <= self.bottom:
                (self._scroll_down if final == 'L' else self._scroll_up)(min(n, self.bottom - self.y + 1), self.y)
                self.x = 0
        elif final == 'S':
            self._scroll_up(n)
        elif final == 'T' and len(ps) <= 1:
            self._scroll_down(n)
        elif final == 'r':
            top, bottom = arg(0) - 1, arg(1, self.rows) - 1
            if 0 <= top < bottom < self.rows:
                self.top, self.bottom = top, bottom
                self.x = self.y = 0
        elif final == 's':
            self.saved = (self.x, self.y)
        elif final == 'u':
            self.x, self.y = self.saved
        self._clamp()

    def _private_mode(self, ps, on):
        for p in ps:
            if p == 7:
                self.autowrap = on
            elif p in (47, 1047, 1049):
                if p == 1049 and on and not self.alt:
                    self.saved_alt = (self.x, self.y)
                if on and not self.alt:
                    self.alt_grid = self._blank_grid()
                    self.grid, self.alt = self.alt_grid, True
                elif not on and self.alt:
                    self.grid, self.alt = self.main, False
                    if p == 1049:
                        self.x, self.y = self.saved_alt
                self.wrap_pending = False

    def _esc(self, ch):
        if ch == '7':
            self.saved = (self.x, self.y)
        elif ch == '8':
            self.x, self.y = self.saved
            self.wrap_pending = False
        elif ch == 'D':
            self._linefeed()
        elif ch == 'E':
            self.x = 0
            self._linefeed()
        elif ch == 'M':
            self._reverse_index()
        elif ch == 'c':
            self.__init__(self.cols, self.rows)

    def _control(self, ch):
        if ch == '\r':
            self.x = 0
            self.wrap_pending = False
        elif ch in '\n\x0b\x0c':
            self._linefeed()
            self.wrap_pending = False
        elif ch == '\b':
            self.x = max(0, self.x - 1)
            self.wrap_pending = False
        elif ch == '\t':
            self.x = min(self.cols - 1, (self.x // 8 + 1) * 8)

    def feed(self, data):
        for ch in self.decoder.decode(data):
            st = self.state
            if st == 'ground':
                if ch == '\x1b':
                    self.state = 'esc'
                elif ch < ' ' or ch == '\x7f':
                    self._control(ch)
                elif '\x80' <= ch < '\xa0':
                    pass
                else:
                    self._print(ch)
            elif st == 'esc':
                self.state = 'ground'
                if ch == '[':
                    self.state, self.seq = 'csi', ''
                elif ch == ']':
                    self.state, self.str_esc = 'string', False
                elif ch in 'P_^X':
                    self.state, self.str_esc = 'string', False
                elif ch in '()*+#%':
                    self.state = 'skip1'
                elif ch == '\x1b':
                    self.state = 'esc'
                else:
                    self._esc(ch)
            elif st == 'csi':
                if '@' <= ch <= '~':
                    self.state = 'ground'
                    self._csi(self.seq + ch)
                elif ch == '\x1b':
                    self.state = 'esc'
                elif ch in '\x18\x1a':
                    self.state = 'ground'
                elif ch < ' ':
                    self._control(ch)
                else:
                    self.seq += ch
                    if len(self.seq) > 64:
                        self.state = 'ground'
            elif st == 'string':  # OSC, DCS, APC, PM, SOS: ends with BEL or ST
                if ch == '\x07' or (self.str_esc and ch == '\\'):
                    self.state = 'ground'
                else:
                    self.str_esc = ch == '\x1b'
            elif st == 'skip1':
                self.state = 'ground'

    def lines(self):
        return [''.join(r).rstrip() for r in self.grid]

    def text(self):
        return '\n'.join(self.lines())

    def cursor(self):
        return self.y + 1, self.x + 1

    def resize(self, cols, rows):
        for g in (self.main, self.alt_grid):
            for r in g:
                del r[cols:]
                r.extend([' '] * (cols - len(r)))
            del g[rows:]
            g.extend([[' '] * cols for _ in range(rows - len(g))])
        self.cols, self.rows = cols, rows
        self.top, self.bottom = 0, rows - 1
        self._clamp()


def set_winsize(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))


def esc(b):
    return b.decode('latin1').encode('unicode_escape').decode('ascii')


# Optional answers to terminal queries, as a plain xterm would give them. Off by default: the
# fixtures record what the CLI does when nothing answers.
XTVERSION = os.environ.get('REC_XTVERSION', 'xterm(380)')
QUERIES = [
    (re.compile(rb'\x1b\[c|\x1b\[0c'), lambda s, m: b'\x1b[?62;22c'),                 # DA1
    (re.compile(rb'\x1b\[>0?c'), lambda s, m: b'\x1b[>41;380;0c'),                    # DA2
    (re.compile(rb'\x1b\[>0?q'), lambda s, m: b'\x1bP>|' + XTVERSION.encode() + b'\x1b\\'),    # XTVERSION
    (re.compile(rb'\x1b\]1([01]);\?(\x07|\x1b\\)'),
     lambda s, m: b'\x1b]1' + m.group(1) + (b';rgb:0000/0000/0000' if m.group(1) == b'1' else b';rgb:ffff/ffff/ffff') + b'\x1b\\'),
    (re.compile(rb'\x1b\[\?u'), lambda s, m: b'\x1b[?0u'),                              # kitty keyboard flags
    (re.compile(rb'\x1b\[\?(\d+)\$p'), lambda s, m: b'\x1b[?' + m.group(1) + b';2$y'),  # DECRQM
    (re.compile(rb'\x1b\[6n'), lambda s, m: ('\x1b[%d;%dR' % s.cursor()).encode()),     # CPR
]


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
