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
OPTIONS for options, and a keyword in capitals in "double quotes"; one
line may name several commands ("- `a`, `b`: ..."). Each
command's line says what it prints ("Prints:") and the line it saves
("Saved:"), and one that takes options lists them ("Options:"). Commands
that many views share are described once under "## Common commands"; a
view names those it has on a line "Also in this view: `quit`, ...".

A line may give an example ("Example: `LINE`") and the saved line in
backquotes ("Saved: `LINE`", <angle brackets> for what varies): the
examples of a view are then run, in a console of their own, and
"show this all" must list each such saved line.

Fails (status 1) naming every command the program has that the reference
lacks, every documented command the program lacks, every command line
without what it prints, saves or takes, and every example whose saved
line does not appear. --print prints the walked tree in the reference's
form instead.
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


COMMON = "Common commands"


class Reference:
    """What the reference says: per view, the keys of its commands; the
    lines that lack what they must say; the examples with saved lines."""

    def __init__(self, path):
        self.doc = {}
        self.problems = []
        self.examples = {}
        common = {}
        shared = {}
        view = None
        for line in open(path, encoding="utf-8"):
            m = re.match(r"^## (.+?)\s*$", line)
            if m:
                view = m.group(1) if (m.group(1) == COMMON or " " not in m.group(1)) else None
                if view == COMMON:
                    continue
                if view:
                    self.doc.setdefault(view, set())
                continue
            if view is None:
                continue
            if line.startswith("Also in this view:"):
                shared.setdefault(view, []).extend(re.findall(r"`([^`]+)`", line))
                continue
            # One line may describe several commands: "- `a`, `b`: ...".
            m = re.match(r"^- ((?:`[^`]+`(?:, )?)+)(.*)$", line)
            if not m:
                continue
            syntax, text = m.group(1), m.group(2)
            keys = set()
            for one in re.findall(r"`([^`]+)`", syntax):
                keys |= expand(one)
            where = "%s: %s" % (view, syntax)
            for word, what in (("Prints:", "what it prints"), ("Saved:", "its saved line")):
                if word not in text:
                    self.problems.append("%s does not say %s (%s)" % (where, what, word))
            if re.search(r"\[-|OPTIONS", syntax) and "Options:" not in text:
                self.problems.append("%s does not list its options (Options:)" % where)
            if view == COMMON:
                for k in keys:
                    common[k] = syntax
                continue
            self.doc[view] |= keys
            ex = re.search(r"Example: `([^`]+)`", text)
            saved = re.search(r"Saved: `([^`]+)`", text)
            if ex and saved:
                self.examples.setdefault(view, []).append((ex.group(1), saved.group(1)))
        named = set()
        for view, names in shared.items():
            for name in names:
                keys = expand(name)
                missing = [k for k in keys if k not in common]
                if missing:
                    self.problems.append("%s: `%s` is not described under \"%s\"" % (view, name, COMMON))
                self.doc[view] |= keys
                named |= keys
        for k in sorted(set(common) - named):
            self.problems.append("\"%s\": %s is named by no view" % (COMMON, common[k]))


def saved_pattern(text):
    """A saved line as a regular expression: <angle brackets> stand for
    any word."""
    parts = re.split(r"(<[^>]+>)", text)
    return re.compile("^" + "".join(r"\S+" if p.startswith("<") else re.escape(p) for p in parts) + r"\s*$")


def check_examples(prog, examples):
    """Runs each view's examples in a console of its own; the problems."""
    problems = []
    enter = dict(VIEWS)
    for view, pairs in examples.items():
        if view not in enter:
            continue
        con = Console(prog)
        try:
            for line in enter[view]:
                con.ask(line)
            for example, _ in pairs:
                con.ask(example)
            # A reply may come after the next line's; the empty lines
            # collect it.
            out = con.ask("show this all") + con.ask("") + con.ask("")
        finally:
            con.close()
        lines = [re.sub(r"^\S*>", "", l).strip() for l in out.replace("\r", "").split("\n")]
        for example, saved in pairs:
            pat = saved_pattern(saved)
            if not any(pat.match(l) for l in lines):
                problems.append("%s: after `%s`, \"show this all\" lacks the saved line `%s`" % (view, example, saved))
    return problems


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
    ref_doc = Reference(ref)
    doc = ref_doc.doc
    problems = list(ref_doc.problems)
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
    problems += check_examples(prog, ref_doc.examples)
    total = sum(len(v) for v in tree.values())
    print("%d views, %d commands walked, %d saved lines checked by example" %
          (len(tree), total, sum(len(v) for v in ref_doc.examples.values())))
    if problems:
        print("\n".join(problems))
        sys.exit(1)


if __name__ == "__main__":
    main()
