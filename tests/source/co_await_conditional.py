#!/usr/bin/python3
"""Refuses `co_await` inside a conditional expression (`c ? a : b`), in the
condition or either branch: g++ 12 miscompiles the shape (the awaited
temporary is destroyed twice). Write it as if/else instead.

  co_await_conditional.py SOURCE_DIR      checks every C++ file under it
  co_await_conditional.py --self-test     checks the checker
"""
import pathlib
import re
import sys

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<word>[A-Za-z_]\w*)
  | (?P<op>::|==|!=|<=|>=|&&|\|\||->|[?:;,(){}\[\]=])
  | (?P<other>.)
''', re.S | re.X)

# Tokens after which an expression starts: a conditional expression's
# condition reaches back to one of these at its own nesting depth.
STARTS = {';', '{', '}', '(', '[', ',', '=', 'return', 'co_return', 'co_yield'}
ENDS = {';', '{', '}', ')', ']', ','}


def tokens(text):
    out = []
    line = 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup != 'delim' else 'string'
        value = m.group(0)
        if kind in ('word', 'op'):
            out.append((value, line))
        line += value.count('\n')
    return out


def findings(text):
    toks = tokens(text)
    found = []
    for i, (t, line) in enumerate(toks):
        if t != '?':
            continue
        # Back to where the condition starts.
        depth = 0
        start = i
        while start > 0:
            p = toks[start - 1][0]
            if p in (')', ']'):
                depth += 1
            elif p in ('(', '['):
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and p in STARTS:
                break
            start -= 1
        # On past the ':' to where the second branch ends.
        depth = 0
        end = i + 1
        colons = 0
        while end < len(toks):
            p = toks[end][0]
            if p in ('(', '[', '{'):
                depth += 1
            elif p in (')', ']', '}'):
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and p == '?':
                colons -= 1
            elif depth == 0 and p == ':':
                colons += 1
                if colons > 0:
                    colons = 1
            elif depth == 0 and p in (';', ',') and colons >= 1:
                break
            elif depth == 0 and p == ';':
                break
            end += 1
        if any(tok == 'co_await' for tok, _ in toks[start:end]):
            found.append(line)
    return sorted(set(found))


SELF_TEST = [
    ('a = printed ? co_await f() : g();', True),
    ('sent = file ? co_await send(x)\n : co_await write(y);', True),
    ('x = (co_await ready()) ? 1 : 2;', True),
    ('return c ? h(co_await g()) : 0;', True),
    ('co_await pause(n > 0 ? 0ms : 5ms);', False),
    ('auto v = co_await f(a ? b : c);', False),
    ('if (x) y = co_await f(); else y = g();', False),
    ('// a ? co_await b : c\nint z = a ? b : c;', False),
    ('s = "? co_await :"; t = q ? 1 : 2;', False),
    ('f(a ? b : c, co_await d());', False),
]


def self_test():
    bad = [(src, want) for src, want in SELF_TEST if bool(findings(src)) != want]
    for src, want in bad:
        print(f"self-test: {'missed' if want else 'wrongly refused'}: {src!r}")
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    root = pathlib.Path(argv[1])
    failed = 0
    paths = [p for top in ('src', 'libs', 'tests', 'bench', 'cmake') for p in (root / top).rglob('*')]
    for path in sorted(paths):
        if path.suffix not in ('.cpp', '.hpp', '.h', '.cc'):
            continue
        for line in findings(path.read_text(errors='replace')):
            print(f"{path.relative_to(root)}:{line}: co_await inside a conditional expression "
                  "(g++ 12 miscompiles it): use if/else")
            failed = 1
    return failed


if __name__ == '__main__':
    sys.exit(main(sys.argv))
