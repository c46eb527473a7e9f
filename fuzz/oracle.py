# The reference the fuzz targets compare the system's parsers with: the
# interpreter's own json, int(), float(), str methods and shlex. Each check
# returns "" when ours reads as the interpreter does, else what differs.
# Walks are loops, not recursion: values may nest a thousand levels deep.
import json
import re
import shlex

LONE = re.compile('[\ud800-\udfff]')
DEPTH_MARGIN = 990   # near 1000 levels the interpreter's own stack depth decides


def depth(v):
    most, todo = 0, [(v, 1)]
    while todo:
        x, d = todo.pop()
        if isinstance(x, (list, dict)):
            most = max(most, d)
            todo.extend((y, d + 1) for y in (x.values() if isinstance(x, dict) else x))
    return most


def malformed(s):
    if s.isascii() != all(ord(c) < 128 for c in s):
        return 'isascii() is wrong'
    try:
        s.encode('utf-8', 'surrogatepass')
    except UnicodeError as e:
        return 'encodes to nothing: %s' % e
    return ''


def as_cpp(a):
    """What qm::Json holds of a value the interpreter reads: integers beyond
    64 bits as the nearest float, lone surrogates as U+FFFD."""
    if isinstance(a, int) and not isinstance(a, bool) and not -2**63 <= a < 2**64:
        return float(str(a))
    if isinstance(a, str):
        return LONE.sub('\ufffd', a)
    return a


def same(a, b, cpp=False):
    todo = [(a, b, '$')]
    while todo:
        x, y, where = todo.pop()
        if cpp:
            x = as_cpp(x)
        if type(x) is not type(y):
            return '%s: %s %r, ours %s %r' % (where, type(x).__name__, x, type(y).__name__, y)
        if isinstance(x, float):
            if repr(x) != repr(y):
                return '%s: %r, ours %r' % (where, x, y)
        elif isinstance(x, str):
            bad = malformed(y)
            if bad:
                return '%s: %r: %s' % (where, y, bad)
            if x != y:
                return '%s: %r, ours %r' % (where, x, y)
        elif isinstance(x, list):
            if len(x) != len(y):
                return '%s: %d elements, ours %d' % (where, len(x), len(y))
            todo.extend((p, q, '%s[%d]' % (where, i)) for i, (p, q) in enumerate(zip(x, y)))
        elif isinstance(x, dict):
            kx, ky = list(x), list(y)
            if len(kx) != len(ky):
                return '%s: keys %r, ours %r' % (where, kx, ky)
            for i, (p, q) in enumerate(zip(kx, ky)):
                todo.append((p, q, '%s key %d' % (where, i)))
                todo.append((x[p], y[q], '%s[%r]' % (where, p)))
        elif x != y:
            return '%s: %r, ours %r' % (where, x, y)
    return ''


def json_ref(b):
    """read_json's reference: the bytes as strict UTF-8, then json.loads.
    (True, value), (False, None) where it raises, None where the
    interpreter's stack depth decides."""
    try:
        s = b.decode('utf-8')
    except UnicodeDecodeError:
        return False, None
    try:
        v = json.loads(s)
    except RecursionError:
        return None
    except ValueError:
        return False, None
    if depth(v) >= DEPTH_MARGIN:
        return None
    return True, v


def json_check(b, py_got, again_got, cpp):
    """py_got: [the Python sink's value], [] where it refused; again_got:
    that value written as write_json writes it and read back, the same way;
    cpp: json.dumps' text of the C++ sink's value (None: refused)."""
    py = py_got[0] if py_got else None
    again = again_got[0] if again_got else None
    ref = json_ref(b)
    if ref is None:
        return ''
    ok, v = ref
    if ok != bool(py_got):
        return 'python sink %s what json.loads %s' % ('reads' if py_got else 'refuses',
                                                       'refuses' if not ok else 'reads')
    if ok != (cpp is not None):
        return 'C++ sink %s what json.loads %s' % ('reads' if cpp is not None else 'refuses',
                                                    'refuses' if not ok else 'reads')
    if not ok:
        return ''
    why = same(v, py)
    if why:
        return 'python sink: ' + why
    why = same(py, again)
    if why:
        return 'python sink, written and read back: ' + why
    why = same(v, json.loads(cpp), cpp=True)
    if why:
        return 'C++ sink: ' + why
    return ''


def outcome(f, *a):
    try:
        return 'ok', f(*a)
    except ValueError as e:
        return 'error', str(e)


def int_ref(s):
    """int(s) as try_int gives it: None beyond 64 bits or where int() raises."""
    kind, v = outcome(int, s)
    return v if kind == 'ok' and -2**63 <= v < 2**63 else None


def float_ref(s):
    kind, v = outcome(float, s)
    return repr(v) if kind == 'ok' else None


def text_check(b, ours):
    """ours: what pytext gives for the bytes b and the text they decode to
    (bad bytes replaced), under the names used below."""
    s = b.decode('utf-8', 'replace')
    ref = {
        'decode_utf8': s,
        'valid_utf8': outcome(b.decode, 'utf-8')[0] == 'ok',
        'decode_lenient': b.decode('utf-8', 'surrogateescape'),
        'strip': s.strip(), 'lstrip': s.lstrip(), 'rstrip': s.rstrip(),
        'lower': s.lower(),
        'isdigit': s.isdigit(), 'isdecimal': s.isdecimal(),
        'length': len(s),
        'splitlines': s.splitlines(), 'splitlines_keep': s.splitlines(True),
        'split_ws': s.split(),
        'universal_newlines': s.replace('\r\n', '\n').replace('\r', '\n'),
        'repr': repr(s),
        'try_int': int_ref(s),
        'try_float': float_ref(s),
        'shlex_quote': shlex.quote(s),
        'shlex_split': outcome(shlex.split, s),
    }
    if ours.get('float_bits') is not None:
        ref['float_repr'] = repr(ours['float_bits'])
    for k, want in ref.items():
        if k not in ours:
            return 'no %s from ours' % k
        got = ours[k]
        if isinstance(want, tuple):
            want = list(want)
        if isinstance(want, str) and isinstance(got, str):
            bad = malformed(got)
            if bad:
                return '%s: %r: %s' % (k, got, bad)
        if want != got:
            return '%s of %r: %r, ours %r' % (k, b, want, got)
    return ''
