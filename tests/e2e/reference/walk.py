"""Walks the daemon's command tree through its console help and compares it
with the command reference.

    walk.py PROGRAM REFERENCE.md [--print]

The program runs in command mode (from the current directory); in each view
a line "WORDS ?" lists what may follow WORDS ("<CR>": the line may end
there). The walk follows every keyword, and a parameter with a value of its
type, until each command's end; such a line only shows help and never runs.
Views are entered by the commands below, which make scratch objects named
NAME. A command is known by its keywords with every parameter as "_" and
its options (%OPTION) left out.

The reference has a "## VIEW" heading per view (the prompt, with NAME for
an object's name) and one "- `COMMAND`" line per command: keywords in lower
case, parameters in capitals or <angle brackets>, "[no] " for both forms,
"a|b" for alternatives, "[...]" for an optional part, "[-x ...]" or
OPTIONS for options, and a keyword in capitals in "double quotes". Fails (status 1) naming every command the program has
that the reference lacks, and every documented command the program lacks.
--print prints the walked tree in the reference's form instead.
"""

import os
import re
import select
import subprocess
import sys
import time

# How each view is reached from user-view.
VIEWS = [
    ("user-view", []),
    ("config-view", ["config-view"]),
    ("sys-view", ["config-view", "sys-view"]),
    ("localuser-view", ["config-view", "localuser-view"]),
    ("localuser-templet-NAME", ["config-view", "localuser-view", "local-user NAME"]),
    ("telnetserver-view", ["config-view", "telnetserver-view"]),
    ("telnet-service-0", ["config-view", "telnetserver-view", "service 0"]),
    ("acl-view", ["config-view", "acl-view"]),
    ("ip-acl-list-NAME", ["config-view", "acl-view", "ip-acl NAME"]),
    ("domain-acl-list-NAME", ["config-view", "acl-view", "domain-acl NAME"]),
    ("url-acl-list-NAME", ["config-view", "acl-view", "url-acl NAME"]),
    ("ip-group-list-NAME", ["config-view", "acl-view", "ip-group NAME"]),
    ("port-group-list-NAME", ["config-view", "acl-view", "port-group NAME"]),
    ("domain-group-NAME", ["config-view", "acl-view", "domain-group NAME"]),
    ("ws-view", ["config-view", "ws-view"]),
    ("ws-gateway-NAME", ["config-view", "ws-view", "gateway NAME"]),
    ("ws-service-NAME", ["config-view", "ws-view", "service NAME"]),
    ("webcenter-view", ["config-view", "webcenter-view"]),
    ("users-view", ["config-view", "users-view"]),
    ("port-mapping-view", ["config-view", "port-mapping-view"]),
    ("ovlyc-view", ["config-view", "ovlyc-view"]),
]
MARK = "zz-walk-mark"


class Console:
    def __init__(self, prog):
        self.p = subprocess.Popen([prog, "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.buf = b""

    def ask(self, line):
        """Types the line and then an unknown word; answers what the line
        printed (up to the unknown word's complaint)."""
        if os.environ.get("OVLY_WALK_TRACE"):
            print("ask: %r" % line, file=sys.stderr, flush=True)
        self.p.stdin.write((line + "\n" + MARK + "\n").encode())
        self.p.stdin.flush()
        end = time.monotonic() + 180
        want = b"Command not found."
        while want not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or self.p.poll() is not None:
                sys.exit("no answer to %r: %r" % (line, self.buf[-500:]))
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    sys.exit("the program ended at %r" % line)
                self.buf += chunk
        out, _, self.buf = self.buf.partition(want)
        # The rest of the complaint's line.
        return out.decode("latin-1")

    def close(self):
        try:
            self.p.stdin.write(b"quit force\n")
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.p.kill()


def sample(param):
    """A value the parameter's type takes."""
    m = re.match(r"%([A-Z0-9]+)(?:<(-?\d+)-(-?\d+)>)?", param)
    kind = m.group(1) if m else param.lstrip("%")
    lo = int(m.group(2)) if m and m.group(2) else 1
    if kind in ("STRING", "NAME", "TEXT", "WORD"):
        return "x" * max(lo, 2) if lo > 2 else "xy"
    if kind in ("INT", "INTEGER", "UINT", "NUM", "NUMBER"):
        return str(lo)
    if kind in ("IP", "IPV4", "IPADDR", "IP4"):
        return "10.1.2.3"
    if kind in ("IPPREFIX", "PREFIX", "IPMASK", "IP4PREFIX"):
        return "10.1.2.0/24"
    if kind in ("MAC",):
        return "00:11:22:33:44:55"
    return "x"


def placeholder(word):
    """A documented word that stands for a value: in <angle brackets>, or
    in capitals (digits alone are keywords)."""
    return word.startswith("<") or (re.search(r"[A-Z]", word) is not None and re.search(r"[a-z]", word) is None)


def shown_keyword(word):
    """A keyword as the reference writes it: quoted where it would read as
    a value."""
    return '"%s"' % word if placeholder(word) else word


def entries(text):
    """The help lines of an answer: (token, help text)."""
    out = []
    for line in text.replace("\r", "").split("\n"):
        m = re.match(r"^ (\S+)\s*(.*?)\s*$", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def walk_view(con, path, found, depth=0, offered=frozenset()):
    """Follows every word after the typed words in `path` (pairs of the
    word typed and its form in the key). Past a parameter, a line that may
    end is a whole command: what may follow it are its options, in any
    order, and not commands of their own; so are the words of a list
    that offers again what it offered one word before (type cmd telnet)."""
    typed = " ".join(p[0] for p in path)
    answer = con.ask((typed + " ?") if typed else "?")
    got = entries(answer)
    complete = any(tok in ("<CR>", "%OPTION") for tok, _ in got)
    if complete and path:
        shown = " ".join(p[2] for p in path)
        if any(tok == "%OPTION" for tok, _ in got):
            shown += " [OPTIONS]"
        found[" ".join(p[1] for p in path)] = (shown, path[0][3])
        if any(p[1] == "_" for p in path):
            return
        if offered & {tok for tok, _ in got}:
            return
    if depth > 12:
        return
    here = frozenset(tok for tok, _ in got if not tok.startswith(("%", "<")))
    for tok, help_text in got:
        if tok in ("<CR>", "%OPTION"):
            continue
        if tok.startswith("%"):
            name = re.sub(r"[^A-Za-z0-9:]+", "-", help_text).strip("-").upper() or re.sub(r"[<%].*", "", tok.lstrip("%"))
            walk_view(con, path + [(sample(tok), "_", name, help_text)], found, depth + 1, here)
        else:
            walk_view(con, path + [(tok, tok, shown_keyword(tok), help_text)], found, depth + 1, here)


def walk(prog):
    tree = {}
    con = Console(prog)
    try:
        for view, enter in VIEWS:
            for line in enter:
                con.ask(line)
            got = con.ask("")
            if not got.rstrip().endswith(view + ">"):
                sys.exit("view %s not reached (prompt %r)" % (view, got[-80:]))
            found = {}
            walk_view(con, [], found)
            print("walked %s: %d commands" % (view, len(found)), file=sys.stderr, flush=True)
            tree[view] = found
            for _ in enter:
                con.ask("quit")
    finally:
        con.close()
    return tree


def expand(syntax):
    """The keys a documented command stands for."""
    syntax = syntax.strip()
    if syntax.startswith("[no] "):
        return expand(syntax[5:]) | expand("no " + syntax[5:])
    # An optional part: with and without it (options are left out).
    m = re.search(r"\[([^\[\]]*)\]", syntax)
    if m:
        inner = m.group(1).strip()
        without = syntax[:m.start()] + syntax[m.end():]
        if inner.startswith("-") or inner in ("OPTIONS", "OPTION", "..."):
            return expand(without)
        return expand(without) | expand(syntax[:m.start()] + inner + syntax[m.end():])
    words = syntax.split()
    keys = {""}
    for w in words:
        if w in ("OPTIONS", "OPTION"):
            continue
        if "|" in w and not w.startswith("<"):
            alts = [a for a in w.strip("{}").split("|")]
        else:
            alts = [w]
        forms = []
        for a in alts:
            if len(a) > 1 and a.startswith('"') and a.endswith('"'):
                forms.append(a[1:-1])
            else:
                forms.append("_" if placeholder(a) else a)
        keys = {(k + " " + f).strip() for k in keys for f in forms}
    return keys


def read_reference(path):
    doc = {}
    view = None
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^## (\S+)\s*$", line)
        if m:
            view = m.group(1)
            doc.setdefault(view, set())
            continue
        m = re.match(r"^- `([^`]+)`", line)
        if m and view:
            doc[view] |= expand(m.group(1))
    return doc


def main():
    prog, ref = sys.argv[1], sys.argv[2]
    tree = walk(prog)
    if "--print" in sys.argv:
        for view, keys in tree.items():
            print("## %s\n" % view)
            for k in sorted(keys):
                shown, help_text = keys[k]
                print("- `%s`%s" % (shown, (": " + help_text) if help_text else ""))
            print()
        return
    doc = read_reference(ref)
    problems = []
    for view in tree:
        if view not in doc:
            problems.append("view %s has no section in the reference" % view)
            continue
        walked = set(tree[view])
        for k in sorted(walked - doc[view]):
            problems.append("%s: `%s` is missing from the reference" % (view, tree[view][k][0]))
        for k in sorted(doc[view] - walked):
            problems.append("%s: `%s` is documented but the program has no such command" % (view, k))
    for view in doc:
        if view not in tree:
            problems.append("the reference has a section %s, which the walk does not reach" % view)
    total = sum(len(v) for v in tree.values())
    print("%d views, %d commands walked" % (len(tree), total))
    if problems:
        print("\n".join(problems))
        sys.exit(1)


if __name__ == "__main__":
    main()
