#!/usr/bin/env python3
"""Compares the keys of config.cf that the programs read with the table of
docs/settings.md.

    settings_check.py [--list] SOURCE_TREE [PAGE]

The tool reads the C++ sources of the program folders of SOURCE_TREE
(runtime, policy, sarnex, dgram, auth, nuvra, standin) and finds every read
of config.cf: each call of config_get_string, config_get_int,
config_get_bool or config_enabled (the key is the first argument), and of
config_get_raw whose file is paths_config_cf() (the key is the second).
runtime/conf/config.h and config.cc, the cache itself, are not read.

A key that is a string literal, or a constant that holds one, is taken as
it is.  Any other key is followed through the routes table below: the
snprintf formats and "+" joins that build it in its function, the callers
of a wrapper that passes its own parameter on, the program prefixes of the
datagram proxies (read from their dgram_program records, each a key of its
own), the settings tables that auth_settings_read reads under a prefix and
a layer.  A part of a key that is not fixed in the code is written as a
placeholder ("buffer.<port>"): a family of keys.  A read whose key cannot
be named this way (a key that is not a literal, in a function the routes
table does not know) is an error, with its file and line, so that no new
indirect read slips past; so is a route that no read passes through any
more.

The page's keys are the texts in backticks in the first column of every
table whose first column is headed "key".  Keys are compared without
regard to case, as the configuration cache compares names.  A key read in
the code needs a row with that key, or, for a family, a row of the same
form (the names in angle brackets may differ); a family row of a form the
code reads also documents each member of it.  A row needs a key read in
the code, or a family of its form, or it names one member of a family the
code reads ("quorlind.level1.per_second").  Each difference is printed on a
line of its own.

With --list, the keys read are printed, one a line: the key, the datagram
programs it is read for, and where it is read; the page is not compared.

Exit status: 0 when the page and the code agree, 1 when they do not or a
read cannot be named, 2 when the tree or the page cannot be read.
"""

import os
import re
import sys

FOLDERS = ["runtime", "policy", "sarnex", "dgram", "auth", "nuvra", "standin"]
SKIPPED = {"runtime/conf/config.cc", "runtime/conf/config.h"}
READERS = {"config_get_string": 0, "config_get_int": 0, "config_get_bool": 0, "config_enabled": 0}

# Markers inside a key, expanded for each datagram program.
PROGRAM = "{PROGRAM}"
PROTOCOL = "{PROTOCOL}"
# What names a datagram program's prefix in the engine's code.
PROGRAM_EXPRS = {"dgram_prefix()", "program->prefix", "dgram_prog->prefix"}


def truthy(text):
    """Whether a field of a record's initializer is set."""
    return text is not None and text not in ("false", "0", "nullptr", "{}", '""')


def reloads_services(program):
    """The program reads qel.cf again at run time: its module calls the
    engine's reload."""
    return bool({"dgram_proxy_reload", "dgram_services_reload"} & program["calls"])


def only(test, keys="."):
    """A "when" entry: the keys matching the pattern are read by the programs
    that pass the test."""
    return [(re.compile(keys), test)]


# ---------------------------------------------------------------------------
# The routes: each function (folder path :: name) whose read takes a key that
# is not a literal, and how the key is formed there.
#
#   map      expression -> what it stands for: a fixed text with placeholders,
#            PROGRAM (a program prefix) or PROTOCOL (the program's services
#            word); or ("fields", record type, index): that field of every
#            braced initializer of the record type in the tree; or
#            ("formats_in", function): the snprintf formats that write the
#            expression in that function of the same file.
#   wrapper  parameters whose values come from the function's callers (the
#            callers' arguments are followed in turn).
#   only_with  of the function's snprintf alternatives for the key, only
#            those that use this parameter (the others serve an empty
#            program prefix, which no program has).
#   when     which programs read the keys formed here: (key pattern, test of
#            the dgram_program record); a program that fails the test does
#            not read the keys the pattern matches.
#   table    the keys are the rows of the settings tables that the callers
#            of this function read (auth_settings_read).
ROUTES = {
    # --- runtime
    "runtime/net/sockutil.cc::read_port": {"map": {"port": "<port>"}},
    "runtime/net/sockutil.cc::service_port": {"wrapper": ["name"]},
    "runtime/net/udpclient.cc::udpclient_open": {"map": {"c.ops->service": ("fields", "udpclient_ops", 0)}},
    "runtime/net/ipcksum.cc::ip_checksum_configure": {"wrapper": ["prefix"], "only_with": "prefix"},
    "runtime/packet/event_settings.cc::read_settings": {"map": {"d": "<N>"}},
    "runtime/packet/kevent.cc::suppressed": {"map": {"row.name": "<NAME>"}},
    "runtime/host/netdb_cache.cc::read_int": {"wrapper": ["key"]},
    # --- policy
    "policy/sarnex_query.cc::read_log_switch": {"map": {"service": "<service>"}},
    "policy/transform.cc::interface_field": {"map": {"text": "<interface>"}},
    "policy/verify.cc::oob_value": {"map": {"protocol_id": "<protocol id>"}},
    # A rule word ".priority.<name>" (after the protocol id) names the key
    # without its dot.
    "policy/verify.cc::tr_apply_limits": {"map": {"key": "priority.<name>"}},
    "policy/listen.cc::user_listen_queue": {"map": {"entry->port": "<port>"}},
    # --- the datagram engine, under each program's prefix
    "dgram/engine.cc::read_nonnegative": {"wrapper": ["suffix"]},
    "dgram/engine.cc::unnumbered_range": {
        "when": only(lambda p: truthy(p.get("low_unnumbered")) or truthy(p.get("high_unnumbered")))
    },
    "dgram/engine.cc::dgram_proxy_reload": {"when": only(lambda p: "dgram_proxy_reload" in p["calls"])},
    "dgram/engine.cc::dgram_services_reload": {
        "when": only(lambda p: truthy(p.get("pass_ports")) and reloads_services(p))
    },
    "dgram/engine.cc::dgram_read_thread_settings": {
        "when": only(lambda p: not truthy(p.get("no_pause")), keys=r"\.time_wait_thread$")
    },
    "dgram/options.cc::get_bool": {"wrapper": ["prefix", "suffix"]},
    "dgram/options.cc::dgram_read_options": {"map": {"prefix": PROGRAM}},
    "dgram/options.cc::pass_ports_load": {"wrapper": ["key"]},
    "dgram/deny.cc::deny_action": {"wrapper": ["prefix"], "when": only(lambda p: truthy(p.get("deny_default")))},
    "dgram/tcp.cc::tcp_syn_configure": {
        "map": {"prefix": PROGRAM},
        "when": only(lambda p: p.get("packet") == "&dgram_tcp_syn_packet"),
    },
    "dgram/authorize.cc::dgram_authorize_idle_limit": {"wrapper": ["prefix"]},
    "dgram/trace.cc::trace_open": {
        "map": {"s.key_verbosity": ("formats_in", "trace_init"), "s.key_files": ("formats_in", "trace_init")}
    },
    "dgram/services.cc::timeout_of": {
        "map": {"name": "<service>", "low": "<port>", "c.proto_word": PROTOCOL},
        "when": only(reloads_services),
    },
    "dgram/services.cc::services_file_read": {"when": only(reloads_services)},
    # --- authentication
    "auth/settings.cc::read_row": {"table": "auth_settings_read"},
    "auth/auth.cc::slow_threshold": {"wrapper": ["key"]},
    "auth/auth.cc::auth_type_name": {"wrapper": ["word"], "map": {"address": "<address>", "server_name": "<server>"}},
    "auth/mech/radius.cc::find_server": {"map": {"server": "<server>"}},
    "auth/mech/radius.cc::read_challenge_settings": {"map": {"server": "<server>"}},
    "auth/mech/ldap.cc::read_settings": {"map": {"server": "<host>"}},
    "auth/mech/ldap.cc::connect_list": {"map": {"n": "<n>"}},
    # --- the web login
    "nuvra/nuvraui/nuvraui.cc::read_text_setting": {"wrapper": ["key"]},
    "nuvra/nuvraui/ticket.cc::ticket_max_time": {"wrapper": ["setting"], "map": {"protocol": "<protocol>"}},
}


def joined(values, more):
    """Each value of values followed by each of more."""
    return {(a + b, ca | cb, sa or sb) for a, ca, sa in values for b, cb, sb in more}


def tagged(values, conds=frozenset(), site=None):
    """The values with the conditions added and, where none is noted yet,
    the place that gave them."""
    return {(v, c | conds, s or site) for v, c, s in values}


class Unnamed(Exception):
    """A key that cannot be named; the text says where and why."""


def fail(text):
    print(f"settings_check: {text}", file=sys.stderr)
    sys.exit(2)


# ---------------------------------------------------------------------------
# Reading the sources


# A string or character literal, a comment, or a preprocessor line with its
# continuations.
TOKEN_RE = re.compile(
    r'"(?:[^"\\\n]|\\.)*"' r"|'(?:[^'\\\n]|\\.)*'" r"|//[^\n]*|/\*.*?\*/" r"|^[ \t]*#(?:\\\n|[^\n])*",
    re.S | re.M,
)


def strip_comments(text):
    """The text with comments and preprocessor lines made blank (newlines
    kept, so offsets keep their lines), literals untouched."""

    def blank(m):
        t = m.group(0)
        if t[0] in "\"'":
            return t
        return re.sub(r"[^\n]", " ", t)

    return TOKEN_RE.sub(blank, text)


def skip_literal(text, i):
    """The offset after the string or character literal that starts at i."""
    q = text[i]
    j = i + 1
    while j < len(text) and text[j] != q:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def matching(text, i):
    """The offset of the bracket that closes the one at i."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = [pairs[text[i]]]
    j = i + 1
    while j < len(text):
        c = text[j]
        if c in "\"'":
            j = skip_literal(text, j)
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")}]":
            if not stack or c != stack[-1]:
                return -1
            stack.pop()
            if not stack:
                return j
        j += 1
    return -1


def split_top(text, sep):
    """text split at sep where no bracket or literal is open."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i = skip_literal(text, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
        i += 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


# What splits a file into declarations: literals (skipped), ";" and braces.
STRUCTURE_RE = re.compile(r'"(?:[^"\\\n]|\\.)*"' r"|'(?:[^'\\\n]|\\.)*'" r"|[;{}]")
STRING_RE = re.compile(r'"((?:[^"\\]|\\.)*)"')
IDENT_RE = re.compile(r"[A-Za-z_]\w*")


def unescape(body):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def literal_value(expr):
    """The text of adjacent string literals, else None."""
    expr = expr.strip()
    if not expr.startswith('"'):
        return None
    pos, parts = 0, []
    while pos < len(expr):
        m = STRING_RE.match(expr, pos)
        if not m:
            return None
        parts.append(unescape(m.group(1)))
        pos = m.end()
        while pos < len(expr) and expr[pos].isspace():
            pos += 1
    return "".join(parts)


class Function:
    def __init__(self, source, name, header, body_start, body_end):
        self.source = source
        self.name = name
        self.body_start = body_start
        self.body_end = body_end
        self.params = parse_params(header)
        self.route = ROUTES.get(f"{source.path}::{name}")

    def key(self):
        return f"{self.source.path}::{self.name}"


def parse_params(header):
    """The parameter names of a function header."""
    open_at = header.find("(")
    close_at = matching(header, open_at) if open_at >= 0 else -1
    if close_at < 0:
        return []
    names = []
    for p in split_top(header[open_at + 1 : close_at], ","):
        p = p.split("=")[0].strip()
        m = re.search(r"\(\s*[&*]\s*(\w+)\s*\)", p)
        if m:
            names.append(m.group(1))
            continue
        p = re.sub(r"\[[^\]]*\]\s*$", "", p)
        words = IDENT_RE.findall(p)
        names.append(words[-1] if words else "")
    return names


CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "do", "else", "return", "sizeof"}


class Source:
    def __init__(self, root, path):
        self.path = path
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            self.raw = f.read()
        self.text = strip_comments(self.raw)
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", self.text)]
        self.functions = self.find_functions()
        self.call_cache = {}

    def calls(self, name):
        """(offset of the name, argument texts) of every call of name."""
        if name not in self.call_cache:
            found = []
            for m in re.finditer(r"(?<![\w.])(?<!->)" + re.escape(name) + r"\s*\(", self.text):
                close_at = matching(self.text, m.end() - 1)
                if close_at >= 0:
                    found.append((m.start(), split_top(self.text[m.end() : close_at], ",")))
            self.call_cache[name] = found
        return self.call_cache[name]

    def line(self, offset):
        lo, hi = 0, len(self.line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    def find_functions(self):
        """The outermost function bodies: a brace whose header (the text since
        the last ";", "{" or "}") holds a parameter list."""
        text, functions = self.text, []
        boundary, skip_to = 0, 0
        for m in STRUCTURE_RE.finditer(text):
            i, c = m.start(), m.group(0)
            if i < skip_to or c[0] in "\"'":
                continue
            if c in ";}":
                boundary = i + 1
                continue
            header = text[boundary:i].strip()
            name = function_name(header)
            boundary = i + 1
            if name:
                end = matching(text, i)
                if end < 0:
                    break
                functions.append(Function(self, name, header, i + 1, end))
                skip_to = boundary = end + 1
        return functions

    def function_at(self, offset):
        for f in self.functions:
            if f.body_start <= offset < f.body_end:
                return f
        return None


def function_name(header):
    """The name of the function a header opens, else None."""
    header = re.sub(r"^\s*(template\s*<[^{;]*?>\s*)", "", header)
    # A constructor's member initializers follow its parameters.
    m = re.match(r"(.*?\))\s*:[^:].*$", header, re.S)
    if m and "(" in m.group(1):
        header = m.group(1)
    if not re.search(r"\)\s*(const|noexcept|override|final|mutable|->\s*[\w:<>,*& ]+|\s)*$", header):
        return None
    eq = split_top(header, "=")
    if len(eq) > 1:
        # A lambda held by a variable: named after the variable.
        words = IDENT_RE.findall(eq[0])
        return words[-1] if words and "[" in eq[1] else None
    words = IDENT_RE.findall(header[: header.find("(")])
    if not words or words[-1] in CONTROL_WORDS or words[0] in CONTROL_WORDS:
        return None
    if words[-1] == "operator":
        return "operator"
    return words[-1]


def calls_in(source, name, start=0, end=None):
    """(offset of the name, argument texts) of every call of name in the
    source between start and end."""
    end = len(source.text) if end is None else end
    return [(at, args) for at, args in source.calls(name) if start <= at < end]


class Tree:
    def __init__(self, root):
        self.root = root
        self.sources = []
        for folder in FOLDERS:
            top = os.path.join(root, folder)
            if not os.path.isdir(top):
                fail(f"{top} is not a folder")
            for dirpath, dirnames, filenames in os.walk(top):
                dirnames.sort()
                for name in sorted(filenames):
                    if name.endswith((".cc", ".h")):
                        path = os.path.relpath(os.path.join(dirpath, name), root)
                        if path not in SKIPPED:
                            self.sources.append(Source(root, path))
        self.constants = self.find_constants()
        self.programs = self.find_programs()

    def find_constants(self):
        """Names that hold a string literal: name -> {path: value}."""
        found = {}
        literal = r'("(?:[^"\\]|\\.)*")'
        pattern = re.compile(
            r"(?:#\s*define\s+(\w+)\s+" + literal + ")|"
            r"(?:\bconst(?:expr)?\s+(?:const\s+)?char\s*(?:\*\s*(?:const\s+)?)?(\w+)\s*(?:\[\s*\])?\s*=\s*"
            + literal
            + r"\s*;)"
        )
        for s in self.sources:
            for m in pattern.finditer(s.raw):
                name = m.group(1) or m.group(3)
                value = literal_value(m.group(2) or m.group(4))
                found.setdefault(name, {})[s.path] = value
        return found

    def constant(self, name, source):
        values = self.constants.get(name)
        if not values:
            return None
        if source.path in values:
            return values[source.path]
        distinct = set(values.values())
        return distinct.pop() if len(distinct) == 1 else None

    def find_programs(self):
        """The datagram programs: their dgram_program records with a prefix."""
        programs = []
        for s in self.sources:
            for m in re.finditer(r"\bdgram_program\s+(\w+)\s*=\s*\{", s.text):
                body = s.text[m.end() - 1 : matching(s.text, m.end() - 1) + 1]
                fields = {f: v.strip() for f, v in re.findall(r"\.(\w+)\s*=\s*([^,{}]+|\{\s*\})", body)}
                prefix_expr = fields.get("prefix", '""')
                prefix = literal_value(prefix_expr)
                if prefix is None:
                    prefix = self.constant(prefix_expr, s)
                if not prefix:
                    continue  # a placeholder record, not a program
                folder = os.path.dirname(s.path)
                calls = set()
                for other in self.sources:
                    if os.path.dirname(other.path) == folder:
                        calls |= set(re.findall(r"\b(\w+)\s*\(", other.text))
                fields["prefix"] = prefix
                fields["protocol"] = literal_value(fields.get("protocol", '""')) or ""
                fields["calls"] = calls
                programs.append(fields)
        if not programs:
            fail("no dgram_program record with a prefix found")
        return programs


# ---------------------------------------------------------------------------
# Naming keys.  A value is (text, conditions, site): the text may hold PROGRAM
# and PROTOCOL markers and <placeholders>; the conditions are the "when"
# entries of the functions it was formed in; the site is the call of a
# wrapper that gave it, where there is one (else the read names the place).

MAX_DEPTH = 12


class Namer:
    def __init__(self, tree):
        self.tree = tree
        self.routes_used = set()

    def where(self, fn, offset):
        return f"{fn.source.path}:{fn.source.line(offset)}"

    def conditions(self, fn):
        if fn.route:
            self.routes_used.add(fn.key())
            return frozenset(fn.route.get("when", []))
        return frozenset()

    def evaluate(self, expr, fn, offset, depth=0, bindings=None):
        """The values an expression can have as a key, in function fn at
        offset.  Raises Unnamed."""
        if depth > MAX_DEPTH:
            raise Unnamed(f"{self.where(fn, offset)}: the key {expr} is formed too deep to follow")
        expr = expr.strip()
        conds = self.conditions(fn)
        while True:
            stripped = re.sub(r"\.(c_str|data)\(\)$|\.text$", "", expr).strip()
            m = re.match(r"^(?:std::string|static_cast\s*<[^>]*>)\s*\((.*)\)$", stripped, re.S)
            if m and matching(stripped, stripped.find("(")) == len(stripped) - 1:
                stripped = m.group(1).strip()
            if stripped.startswith("(") and matching(stripped, 0) == len(stripped) - 1:
                stripped = stripped[1:-1].strip()
            if stripped == expr:
                break
            expr = stripped
        lit = literal_value(expr)
        if lit is not None:
            return {(lit, conds, None)}
        parts = split_top(expr, "+")
        if len(parts) > 1:
            values = {("", conds, None)}
            for part in parts:
                got = self.evaluate(part, fn, offset, depth + 1, bindings)
                values = joined(values, got)
            return values
        route = fn.route or {}
        if route:
            self.routes_used.add(fn.key())
        mapped = route.get("map", {}).get(expr)
        if mapped is not None:
            return tagged(self.mapped(expr, mapped, fn, offset, depth), conds)
        if expr in PROGRAM_EXPRS:
            return {(PROGRAM, conds, None)}
        if bindings and expr in bindings:
            return tagged(bindings[expr](), conds)
        formats = self.formats_into(fn, expr, route.get("only_with"))
        if formats:
            values = set()
            for at, args in formats:
                values |= self.format_values(args, fn, at, depth, bindings)
            return tagged(values, conds)
        init = self.initializer(fn, expr, offset)
        if init is not None:
            return self.evaluate(init, fn, offset, depth + 1, bindings)
        const = self.tree.constant(expr, fn.source)
        if const is not None:
            return {(const, conds, None)}
        if expr in fn.params:
            if expr in route.get("wrapper", []):
                return tagged(self.from_callers(fn, fn.params.index(expr), depth), conds)
            raise Unnamed(
                f"{self.where(fn, offset)}: the key {expr} is a parameter of {fn.key()}, "
                "which the routes table does not name as a wrapper"
            )
        call = re.match(r"^(\w+)\s*\((.*)\)$", expr, re.S)
        if call and matching(expr, expr.find("(")) == len(expr) - 1:
            return self.built_by(call.group(1), split_top(call.group(2), ","), fn, offset, depth, bindings)
        raise Unnamed(
            f"{self.where(fn, offset)}: cannot name the key {expr} (in {fn.key()}, which the routes table "
            "does not cover)"
        )

    def mapped(self, expr, mapped, fn, offset, depth):
        if isinstance(mapped, str):
            return {(mapped, frozenset(), None)}
        kind = mapped[0]
        if kind == "fields":
            _, record, index = mapped
            values = set()
            for s in self.tree.sources:
                for m in re.finditer(r"\b" + re.escape(record) + r"\s+\w+\s*\{", s.text):
                    open_at = m.end() - 1
                    args = split_top(s.text[open_at + 1 : matching(s.text, open_at)], ",")
                    owner = s.function_at(m.start()) or Function(s, "<file>", "()", 0, len(s.text))
                    values |= self.evaluate(args[index], owner, m.start(), depth + 1)
            if not values:
                raise Unnamed(f"{self.where(fn, offset)}: no {record} initializer found")
            return values
        if kind == "formats_in":
            values = set()
            for other in fn.source.functions:
                if other.name == mapped[1]:
                    for at, args in self.formats_into(other, expr, None):
                        values |= self.format_values(args, other, at, depth)
            if not values:
                raise Unnamed(f"{self.where(fn, offset)}: {mapped[1]} forms no such key")
            return values
        raise Unnamed(f"{self.where(fn, offset)}: unknown route {mapped}")

    def formats_into(self, fn, dest, only_with):
        """(offset, arguments) of each snprintf that writes dest in fn."""
        found = []
        for at, args in calls_in(fn.source, "snprintf", fn.body_start, fn.body_end):
            if len(args) >= 3 and re.sub(r"\s+", "", args[0]) == re.sub(r"\s+", "", dest):
                if only_with and only_with not in args[3:]:
                    continue
                found.append((at, args[2:]))
        return found

    def format_values(self, args, fn, offset, depth, bindings=None):
        fmt = literal_value(args[0])
        if fmt is None:
            fmt = self.tree.constant(args[0].strip(), fn.source)
        if fmt is None:
            raise Unnamed(f"{self.where(fn, offset)}: the key's format {args[0]} is not a literal")
        values = {("", frozenset(), None)}
        rest = list(args[1:])
        for piece in re.split(r"(%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[sdiuxXc%])", fmt):
            if not piece:
                continue
            if piece.startswith("%") and len(piece) > 1:
                if piece == "%%":
                    got = {("%", frozenset(), None)}
                else:
                    if not rest:
                        raise Unnamed(f"{self.where(fn, offset)}: the format {args[0]} lacks an argument")
                    got = self.evaluate(rest.pop(0), fn, offset, depth + 1, bindings)
            else:
                got = {(piece, frozenset(), None)}
            values = joined(values, got)
        return values

    def initializer(self, fn, name, offset):
        """The value a local variable is initialised with before offset."""
        if not re.fullmatch(r"\w+", name):
            return None
        body = fn.source.text[fn.body_start : max(offset, fn.body_start)]
        found = None
        for m in re.finditer(
            r"(?:^|[;{}(])\s*(?:const\s+)?(?:auto|std::string|char\s*\*|char\s+const\s*\*)\s*(?:const\s+)?"
            + re.escape(name)
            + r"\s*=\s*([^;]+);",
            body,
        ):
            found = m.group(1)
        return found

    def from_callers(self, fn, index, depth):
        """The values of a wrapper's parameter over all its callers."""
        values = set()
        sites = 0
        header_declared = any(
            s.path.endswith(".h") and re.search(r"\b" + re.escape(fn.name) + r"\s*\(", s.text)
            for s in self.tree.sources
            if os.path.dirname(s.path) == os.path.dirname(fn.source.path)
            or s.path == os.path.splitext(fn.source.path)[0] + ".h"
        )
        for s in self.tree.sources if header_declared else [fn.source]:
            if s is not fn.source and any(g.name == fn.name for g in s.functions):
                continue  # a function of its own by that name
            for caller in s.functions:
                if caller is fn:
                    continue
                for at, args in calls_in(s, fn.name, caller.body_start, caller.body_end):
                    sites += 1
                    if index >= len(args):
                        continue  # a defaulted parameter
                    values |= tagged(self.evaluate(args[index], caller, at, depth + 1), site=self.where(caller, at))
        if sites == 0:
            raise Unnamed(f"{fn.key()}: a wrapper in the routes table that nothing calls")
        return values

    def built_by(self, name, args, fn, offset, depth, bindings):
        """A key made by a call of a function of the same file that writes
        its parameters into a key with snprintf (a key builder)."""
        for builder in fn.source.functions:
            if builder.name != name:
                continue
            formats = [(at, a[2:]) for at, a in calls_in(fn.source, "snprintf", builder.body_start, builder.body_end)]
            if len(formats) != 1:
                continue
            bound = {}
            for i, p in enumerate(builder.params):
                if i < len(args):
                    bound[p] = lambda a=args[i]: self.evaluate(a, fn, offset, depth + 1, bindings)
            at, fargs = formats[0]
            return self.format_values(fargs, builder, at, depth + 1, bound)
        raise Unnamed(f"{self.where(fn, offset)}: cannot name the key {name}(...) (in {fn.key()})")


def collect(tree):
    """(keys, errors): keys maps each key read (markers expanded) to the
    places that read it."""
    namer = Namer(tree)
    raw = []  # (value, conditions, where)
    errors = []

    def note(values, where):
        for text, conds, site in values:
            raw.append((text, conds, site or where))

    for s in tree.sources:
        for fn in s.functions:
            if fn.route and "table" in fn.route:
                namer.routes_used.add(fn.key())
                continue
            reads = []
            for reader, index in READERS.items():
                for at, args in calls_in(s, reader, fn.body_start, fn.body_end):
                    reads.append((at, reader, args[index] if args else ""))
            for at, args in calls_in(s, "config_get_raw", fn.body_start, fn.body_end):
                path = re.sub(r"\s+", "", args[0]) if args else ""
                if path == "paths_config_cf()":
                    reads.append((at, "config_get_raw", args[1]))
                elif not re.fullmatch(r"paths_\w+\(\)", path):
                    # Another file's keys are not settings, but only a file
                    # named by its paths_ function is known to be another.
                    errors.append(f"unnamed read: {s.path}:{s.line(at)}: config_get_raw of a file named by {path}")
            for at, reader, arg in sorted(reads):
                try:
                    note(namer.evaluate(arg, fn, at), namer.where(fn, at))
                except Unnamed as e:
                    errors.append(f"unnamed read: {e} [{reader}]")
        for reader in list(READERS) + ["config_get_raw"]:
            for at, _ in s.calls(reader):
                if not s.function_at(at):
                    errors.append(f"unnamed read: {s.path}:{s.line(at)}: {reader} called outside any function found")
    for route in ROUTES.values():
        if "table" in route:
            try:
                note_table(tree, namer, route["table"], note)
            except Unnamed as e:
                errors.append(f"unnamed read: {e}")
    for path_fn in ROUTES:
        if path_fn not in namer.routes_used:
            errors.append(f"stale route: {path_fn} is in the routes table but reads no key there")

    keys = {}
    for text, conds, where in raw:
        for key, program in expand(tree, text, conds):
            entry = keys.setdefault(key.lower(), {"key": key, "where": set(), "programs": set()})
            entry["where"].add(where)
            if program:
                entry["programs"].add(program)
    return keys, errors


def note_table(tree, namer, reader, note):
    """The keys of the settings tables read through reader(prefix, table,
    record[, layer])."""
    for s in tree.sources:
        for fn in s.functions:
            if fn.name == reader:
                continue
            for at, args in calls_in(s, reader, fn.body_start, fn.body_end):
                table = args[1].strip()
                m = re.search(r"\bconst\s+auth_setting\s+" + re.escape(table) + r"\s*\[\s*\]\s*=\s*\{", s.text)
                if not m:
                    raise Unnamed(f"{namer.where(fn, at)}: no settings table {table} in {s.path}")
                body = s.text[m.end() - 1 : matching(s.text, m.end() - 1)]
                rows = re.findall(r'AUTH_\w+_SETTING\w*\(\s*\w+\s*,\s*\w+\s*,\s*("[^"]*")', body)
                names = [literal_value(k) for k in rows]
                if not names:
                    raise Unnamed(f"{namer.where(fn, at)}: the settings table {table} has no rows")
                prefixes = namer.evaluate(args[0], fn, at)
                layers = namer.evaluate(args[3], fn, at) if len(args) > 3 else set()
                values = set()
                for prefix, pc, _ in prefixes:
                    for name in names:
                        values.add((f"{prefix}.{name}" if prefix else name, pc, None))
                        for layer, lc, _ in layers:
                            values.add((f"{prefix}.{layer}.{name}" if prefix else f"{layer}.{name}", pc | lc, None))
                note(values, namer.where(fn, at))


def expand(tree, text, conds):
    """(key, program or None) for each key a value stands for."""
    if PROGRAM not in text and PROTOCOL not in text:
        return [(text, None)]
    out = []
    for p in tree.programs:
        key = text.replace(PROGRAM, p["prefix"]).replace(PROTOCOL, p["protocol"])
        if all(test(p) for pattern, test in conds if pattern.search(key)):
            out.append((key, p["prefix"]))
    return out


# ---------------------------------------------------------------------------
# The page


def page_keys(path):
    """key (lower case) -> (key, line) for the keys of the page's key tables."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    keys = {}
    in_table = False
    for number, line in enumerate(lines, 1):
        if not line.startswith("|"):
            in_table = False
            continue
        cells = line.strip().strip("|").split("|")
        first = cells[0].strip() if cells else ""
        if not in_table:
            in_table = first.lower() == "key"
            continue
        if re.fullmatch(r":?-+:?", first):
            continue
        for key in re.findall(r"`([^`]+)`", first):
            keys.setdefault(key.lower(), (key, number))
    return keys


def shape(key):
    return re.sub(r"<[^<>]*>", "\0", key.lower())


def family_pattern(key):
    parts = [part for part in re.split(r"(<[^<>]*>)", key.lower()) if part]
    return re.compile("".join(".+" if part.startswith("<") else re.escape(part) for part in parts))


def compare(code, page, page_path):
    """The differences, one text each."""
    code_shapes = {shape(k) for k in code if "<" in k}
    code_patterns = [family_pattern(k) for k in code if "<" in k]
    page_shapes = {shape(k) for k in page if "<" in k}
    # Family rows of a form the code reads document each member of it.
    page_patterns = [family_pattern(k) for k in page if "<" in k and shape(k) in code_shapes]
    differences = []
    for k, entry in sorted(code.items()):
        if k in page or shape(k) in page_shapes or any(p.fullmatch(k) for p in page_patterns):
            continue
        where = ", ".join(sorted(entry["where"]))
        differences.append(f"read in the code but not in the table of {page_path}: {entry['key']} ({where})")
    for k, (key, line) in sorted(page.items()):
        if k in code or shape(k) in code_shapes or ("<" not in k and any(p.fullmatch(k) for p in code_patterns)):
            continue
        differences.append(f"in the table of {page_path} but read by no code: {key} ({page_path}:{line})")
    return differences


def main(argv):
    args = argv[1:]
    listing = "--list" in args
    args = [a for a in args if a != "--list"]
    if len(args) not in (1, 2):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    root = args[0]
    page_path = args[1] if len(args) == 2 else os.path.join(root, "docs", "settings.md")
    tree = Tree(root)
    code, errors = collect(tree)
    for e in errors:
        print(f"settings_check: {e}")
    if listing:
        for k, entry in sorted(code.items()):
            programs = ",".join(sorted(entry["programs"]))
            print(f"{entry['key']}\t{programs}\t{' '.join(sorted(entry['where']))}")
        return 1 if errors else 0
    differences = compare(code, page_keys(page_path), os.path.relpath(page_path, root))
    for d in differences:
        print(f"settings_check: {d}")
    if errors or differences:
        print(
            f"settings_check: {len(differences)} difference(s), {len(errors)} read(s) or route(s) not followed; "
            f"{len(code)} key(s) read in the code"
        )
        return 1
    print(f"settings_check: the table names the {len(code)} keys read in the code")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
