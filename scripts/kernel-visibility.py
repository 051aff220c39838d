#!/usr/bin/python3
"""Checks the module sources against what a real 2.6.18 ARM tree makes visible.

A module source may use a kernel name only if one of the kernel headers that
it includes (directly or through the project's own headers) makes the name
visible on the board's tree: the tables of ../shared/kernel-2.6 (their
README.md says how they were made) list, for each header, the names that a
file including only it sees, the names that the macros of a header need from
another one, what the two headers that do not stand alone need before them,
and the tags that a header only declares. The stand-in's headers on this host
give the same names (the shape check below), but a forgotten include is found
here without a board tree, and in each source on its own: a project header
must include what it uses itself.

What a source uses is read with clang (libclang) from the source compiled
against the stand-in's headers, all of them included first, so that the
answer does not depend on the source's own includes:
  - every name of a kernel declaration (function, variable, type, tag,
    enumerator) that a reference written in the source resolves to;
  - every identifier token of the source that names a kernel macro (a
    function-like one only before a parenthesis), and the kernel names in the
    bodies of the source's own macros;
  - the tags whose records the source needs complete: member access and
    designated initialisers of their members, objects and members of the
    record type;
  - the identifiers of its #if conditions that nothing defines.
A kernel name is one that the stand-in's headers declare or the tables know.
The stand-in's own names (prefix __sim_ or __SIM_) are no kernel names: a
module that uses one fails, and so does a kernel name that the tables do not
know (the tables hold the names in use when they were made: a new one must be
looked at on the board's tree).

The shape check: each of the stand-in's headers, included alone, must make
visible no name that the board's header does not, and complete no record that
the board's header only declares; the stand-in's own names are exempt.

Usage: scripts/kernel-visibility.py [--tables DIR] [--tree DIR] [--stand-in DIR] [--no-shape] [-v]
                                    [SOURCE...]
  SOURCE: files relative to the tree (default: the .c and .h files of
  modules/interrupt and modules/motor and include/mivo/*.h). --tree: the
  project tree whose modules and include directories are read (default: this
  repository); --stand-in: the stand-in's headers (default:
  sim/kernel/include); -v: what each source uses. Without the tables (default ../shared/kernel-2.6 of the
  repository) it says so and passes. Prints one line per finding; exit 1 if
  there is any, 2 on a usage error.
"""
import argparse
import collections
import ctypes
import os
import re
import subprocess
import sys

import clang.cindex as ci

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_IN = os.path.realpath(os.path.join(REPO, 'sim', 'kernel', 'include'))
RESERVED = re.compile(r'__(sim|SIM)_')
K = ci.CursorKind
TAG_KINDS = (K.STRUCT_DECL, K.UNION_DECL, K.ENUM_DECL)

# The source's location of a cursor: where a macro argument was written, or
# where the macro whose body holds it was expanded (clang_getFileLocation,
# which the Python binding does not wrap).
_file_location = ci.conf.lib.clang_getFileLocation
_file_location.argtypes = [ci.SourceLocation, ctypes.POINTER(ci.c_object_p)] + [ctypes.POINTER(ctypes.c_uint)] * 3
_file_location.restype = None


def file_location(location):
    f, line, column, offset = ci.c_object_p(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    _file_location(location, ctypes.byref(f), ctypes.byref(line), ctypes.byref(column), ctypes.byref(offset))
    return (os.path.realpath(ci.File(f).name) if f else None), line.value, offset.value


class Tables:
    def __init__(self, directory):
        def rows(name):
            with open(os.path.join(directory, name)) as f:
                return [line.rstrip('\n').split('\t') for line in f.readlines()[1:] if line.strip()]

        self.visible = collections.defaultdict(dict)  # header -> name -> kind
        for header, name, kind in rows('visibility.tsv'):
            self.visible[header][name] = kind
        self.incomplete = collections.defaultdict(set)  # header -> tags only declared
        for header, tag in rows('incomplete-tags.tsv'):
            self.incomplete[header].add(tag)
        self.macro_needs = collections.defaultdict(list)  # (header, macro) -> [(name, defined-in)]
        for header, macro, need, defined_in in rows('macro-needs.tsv'):
            self.macro_needs[(header, macro)].append((need, defined_in))
        self.header_needs = collections.defaultdict(list)  # header -> [(name, how, defined-in)]
        for header, need, how, defined_in in rows('header-needs.tsv'):
            self.header_needs[header].append((need, how, defined_in))
        self.names = {name for names in self.visible.values() for name in names}

    def complete(self, header):
        return {n for n, kind in self.visible[header].items() if kind == 'tag'} - self.incomplete[header]

    def headers_giving(self, name):
        return sorted(h for h, names in self.visible.items() if name in names)


def compile_args(tree, directory):
    return ['-x', 'c', '-std=gnu89', '-nostdinc', '-ffreestanding', '-D__KERNEL__', '-I', STAND_IN,
            '-I', os.path.join(tree, 'include'), '-I', os.path.join(tree, 'modules'), '-I', directory]


def stand_in_headers(tables):
    """The table's headers that the stand-in has, linux/cdev.h last (it needs
    what the others give before it)."""
    headers = [h for h in tables.visible if os.path.exists(os.path.join(STAND_IN, h))]
    return sorted(headers, key=lambda h: (bool(tables.header_needs[h]), h))


def parse(path, args, text=None):
    index = ci.Index.create()
    unsaved = [(path, text)] if text is not None else None
    return index.parse(path, args=args, unsaved_files=unsaved,
                       options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)


def in_stand_in(cursor):
    f = cursor.location.file
    return f is not None and os.path.realpath(f.name).startswith(STAND_IN + os.sep)


def tag_name(cursor):
    word = {K.STRUCT_DECL: 'struct', K.UNION_DECL: 'union', K.ENUM_DECL: 'enum'}[cursor.kind]
    return f'{word} {cursor.spelling}'


def declared_names(tu, keep):
    """name -> kind of the file-scope declarations and macros whose cursor keep()
    accepts; tags as 'struct NAME' with kind 'tag' or 'complete tag'."""
    names = {}

    def add(c):
        if c.kind == K.MACRO_DEFINITION:
            names[c.spelling] = 'macro'
        elif c.kind == K.FUNCTION_DECL:
            names.setdefault(c.spelling, 'function')
        elif c.kind == K.VAR_DECL:
            names.setdefault(c.spelling, 'variable')
        elif c.kind == K.TYPEDEF_DECL:
            names.setdefault(c.spelling, 'type')
        elif c.kind == K.ENUM_CONSTANT_DECL:
            names.setdefault(c.spelling, 'enumerator')
        elif c.kind in (K.STRUCT_DECL, K.UNION_DECL, K.ENUM_DECL) and c.spelling:
            tag = tag_name(c)
            if c.is_definition():
                names[tag] = 'complete tag'
            else:
                names.setdefault(tag, 'tag')

    for c in tu.cursor.walk_preorder():
        if c.kind in (K.MACRO_DEFINITION, K.FUNCTION_DECL, K.VAR_DECL, K.TYPEDEF_DECL, K.ENUM_CONSTANT_DECL,
                      K.STRUCT_DECL, K.UNION_DECL, K.ENUM_DECL) and keep(c):
            if c.kind in (K.FUNCTION_DECL, K.VAR_DECL) and c.semantic_parent.kind != K.TRANSLATION_UNIT:
                continue  # locals
            add(c)
    return names


def check_shape(tables):
    """Findings of the stand-in's headers that give more than the board's."""
    findings = []
    for header in stand_in_headers(tables):
        # What a header that does not stand alone needs comes first; only what
        # the header itself then adds is its own.
        prelude = ''.join(f'#include <{h}>\n' for h in sorted({d for _, _, d in tables.header_needs[header]}))
        args = compile_args(REPO, STAND_IN)
        alone = parse('shape.c', args, prelude)
        before = {os.path.realpath(i.include.name) for i in alone.get_includes()}
        tu = parse('shape.c', args, prelude + f'#include <{header}>\n')
        errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
        alone_or = 'with what it needs before it' if prelude else 'alone'
        for d in errors:
            findings.append(f'{STAND_IN}/{header}: does not compile {alone_or}: {d.spelling}')
        own = declared_names(tu, lambda c: in_stand_in(c) and os.path.realpath(c.location.file.name) not in before)
        board = tables.visible[header]
        complete = tables.complete(header)
        for name, kind in sorted(own.items()):
            if RESERVED.match(name.split(' ')[-1]):
                continue
            if name not in board:
                findings.append(f'{STAND_IN}/{header}: makes {name} visible, which the board\'s <{header}> does not'
                                + ('' if name in tables.names else ' (nor any header of the tables: make it __sim_)'))
            elif kind == 'complete tag' and name not in complete:
                findings.append(f'{STAND_IN}/{header}: completes {name}, which the board\'s <{header}> only declares')
    return findings


IDENTIFIER = re.compile(r'[A-Za-z_]\w*')
TOKEN = re.compile(r'[A-Za-z_]\w*|->|##|\S')
TAG_WORDS = ('struct', 'union', 'enum')


class Source:
    """One module source: its tokens, include order, and what it uses."""

    def __init__(self, tree, rel):
        self.tree = tree
        self.rel = rel
        self.path = os.path.realpath(os.path.join(tree, rel))
        with open(self.path, 'rb') as f:
            self.text = f.read()

    def includes(self):
        """The kernel headers that the source reaches, in the order of their
        first inclusion, through the project's own headers; (headers, project
        files reached)."""
        order, files = [], []
        self._walk(self.path, order, files, set())
        return order, files

    def _walk(self, path, order, files, seen):
        if path in seen:
            return
        seen.add(path)
        files.append(path)
        with open(path, errors='replace') as f:
            text = strip_comments(f.read(), strings=False)
        for kind, name in re.findall(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', text, re.M):
            if kind == '<':
                if name not in order:
                    order.append(name)
                continue
            for base in (os.path.dirname(path), os.path.join(self.tree, 'include'), os.path.join(self.tree, 'modules')):
                candidate = os.path.realpath(os.path.join(base, name))
                if os.path.exists(candidate):
                    self._walk(candidate, order, files, seen)
                    break


def strip_comments(text, strings=True):
    """The text with comments blanked and (unless strings is false) the
    contents of strings and character constants dropped, lines kept."""
    def blank(m):
        quote = m.group(0)[0]
        if quote in '"\'':
            return quote * 2 if strings else m.group(0)
        return re.sub(r'[^\n]', ' ', m.group(0))
    return re.sub(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def logical_lines(text):
    """(number of the first line, text) of each line with its continuations."""
    lines = text.split('\n')
    i = 0
    while i < len(lines):
        start, line = i + 1, lines[i]
        while line.endswith('\\') and i + 1 < len(lines):
            i += 1
            line = line[:-1] + ' ' + lines[i]
        yield start, line
        i += 1


class Uses:
    """The kernel names that one source uses (name -> line of its first use)
    and the kernel records it needs complete (tag -> line), read from the
    source compiled with all of the stand-in's headers included first."""

    def __init__(self, source, tables):
        self.source, self.tables = source, tables
        self.names, self.complete = {}, {}
        directory = os.path.dirname(source.path)
        args = compile_args(source.tree, directory)
        for h in tables.kernel_headers:
            args += ['-include', h]
        if source.path.endswith('.h'):
            self.tu = parse(os.path.join(directory, '__visibility_check.c'), args,
                            f'#include "{os.path.basename(source.path)}"\n')
        else:
            self.tu = parse(source.path, args)
        self.errors = [f'{source.rel}:{d.location.line}: {d.spelling}' for d in self.tu.diagnostics
                       if d.severity >= ci.Diagnostic.Error]
        self._macros()
        self._references()
        self._tokens()

    def _use(self, name, line, into=None):
        (self.names if into is None else into).setdefault(name, line)

    def _spelled_here(self, cursor, name):
        """Whether the cursor's name is written in the source itself (as a
        macro's argument, say), not by the body of a macro."""
        f, _, offset = file_location(cursor.location)
        text, end = self.source.text, offset + len(name)
        return f == self.source.path and text[offset:end] == name.encode() and \
            (end == len(text) or not re.match(rb'\w', text[end:end + 1]))

    def _macros(self):
        """The kernel's macros (function-like ones apart), the compiler's, and
        the names that the project itself declares or defines."""
        self.kernel_macros, self.function_like, self.compiler_macros = set(), set(), set()
        for c in self.tu.cursor.get_children():
            if c.kind != K.MACRO_DEFINITION:
                continue
            if c.location.file is None:
                self.compiler_macros.add(c.spelling)
            elif in_stand_in(c):
                self.kernel_macros.add(c.spelling)
                tokens = list(c.get_tokens())
                if len(tokens) > 1 and tokens[1].spelling == '(' and \
                        tokens[1].extent.start.offset == tokens[0].extent.end.offset:
                    self.function_like.add(c.spelling)
        self.project_names = set(declared_names(self.tu, lambda c: c.location.file is not None and
                                                not in_stand_in(c)))
        # The tables' macros that the stand-in lacks (read_lock, write_lock)
        # are taken as the function-like macros that they are on the board.
        for name, kind in self.tables.kinds.items():
            if kind == 'macro' and name not in self.kernel_macros and name not in self.project_names:
                self.kernel_macros.add(name)
                self.function_like.add(name)

    def _references(self):
        for c in self.tu.cursor.walk_preorder():
            ref = c.referenced if c.kind in (K.DECL_REF_EXPR, K.TYPE_REF, K.MEMBER_REF_EXPR, K.MEMBER_REF) else None
            if c.kind in (K.DECL_REF_EXPR, K.TYPE_REF):
                if ref is None or not in_stand_in(ref):
                    continue
                name = tag_name(ref) if ref.kind in TAG_KINDS else ref.spelling
                if self._spelled_here(c, name.split(' ')[-1]):
                    self._use(name, file_location(c.location)[1])
            elif c.kind in (K.MEMBER_REF_EXPR, K.MEMBER_REF):
                # member access and designated initialisers
                if ref is None or not in_stand_in(ref) or not self._spelled_here(c, ref.spelling):
                    continue
                parent = ref.semantic_parent
                if parent.kind in TAG_KINDS and parent.spelling:
                    self._use(tag_name(parent), file_location(c.location)[1], self.complete)
            elif c.kind in (K.VAR_DECL, K.FIELD_DECL):
                # an object of a kernel record named by its tag here (a
                # typedef's use is checked as a name of its own)
                tag = kernel_record(c.type)
                if tag and any(t.kind == K.TYPE_REF and t.spelling == tag and
                               self._spelled_here(t, tag.split(' ')[-1]) for t in c.get_children()):
                    self._use(tag, file_location(c.location)[1], self.complete)

    def _tokens(self):
        """Kernel macros in the code, kernel names in the bodies of the
        source's own macros, and what #if conditions test."""
        text = strip_comments(self.source.text.decode(errors='replace'))
        defined_here = set(re.findall(r'^[ \t]*#[ \t]*define[ \t]+(\w+)', text, re.M))
        own = self.project_names | defined_here
        for number, line in logical_lines(text):
            directive = re.match(r'[ \t]*#[ \t]*(\w+)(.*)', line)
            if not directive:
                tokens = TOKEN.findall(line)
                for j, t in enumerate(tokens):
                    if RESERVED.match(t):
                        self._use(t, number)
                    elif t in self.kernel_macros and t not in defined_here:
                        after_member = j > 0 and tokens[j - 1] in ('.', '->')
                        called = j + 1 < len(tokens) and tokens[j + 1] == '('
                        if not after_member and (called or t not in self.function_like):
                            self._use(t, number)
                continue
            word, rest = directive.groups()
            if word == 'define':
                m = re.match(r'[ \t]+\w+(\(([^)]*)\))?(.*)', rest)
                params = set(IDENTIFIER.findall(m.group(2) or '')) if m else set()
                body = TOKEN.findall(m.group(3)) if m else []
                for j, t in enumerate(body):
                    before = body[j - 1] if j > 0 else ''
                    if not IDENTIFIER.fullmatch(t) or t in params or t in TAG_WORDS or \
                            before in ('.', '->', '#', '##'):
                        continue
                    name = f'{before} {t}' if before in TAG_WORDS else t
                    if RESERVED.match(t) or (name not in own and (name in self.tables.stand_in_names or
                                                                  name in self.tables.names or
                                                                  name in self.kernel_macros)):
                        self._use(name, number)
            elif word in ('if', 'ifdef', 'ifndef', 'elif'):
                for t in IDENTIFIER.findall(rest):
                    if t != 'defined' and t not in own and t not in self.compiler_macros:
                        self._use(t, number)


def kernel_record(type_):
    """'struct NAME' of a kernel record that the type is, or an array of."""
    t = type_.get_canonical()
    while t.kind in (ci.TypeKind.CONSTANTARRAY, ci.TypeKind.INCOMPLETEARRAY):
        t = t.element_type.get_canonical()
    if t.kind == ci.TypeKind.RECORD and in_stand_in(t.get_declaration()):
        return tag_name(t.get_declaration())
    return None


def check_source(tables, source):
    """(findings, kernel names used, kernel records needed complete) of one source."""
    order, _ = source.includes()
    uses = Uses(source, tables)
    used, complete, findings = uses.names, uses.complete, list(uses.errors)
    visible, complete_tags = {}, set()
    for h in order:
        if h not in tables.visible:
            findings.append(f'{source.rel}: includes <{h}>, which the tables do not know')
            continue
        for name in tables.visible[h]:
            visible.setdefault(name, h)
        complete_tags |= tables.complete(h)

    # Headers that need something declared, or complete, before them.
    before, before_complete = set(), set()
    for h in order:
        for need, how, defined_in in tables.header_needs[h]:
            if need not in (before_complete if how == 'complete' else before):
                findings.append(f'{source.rel}: <{h}> needs {need} {how} before it (<{defined_in}>)')
        before |= set(tables.visible.get(h, ()))
        before_complete |= tables.complete(h)

    where = ', '.join(f'<{h}>' for h in order) or 'no kernel header'
    for name, line in sorted(used.items(), key=lambda x: (x[1], x[0])):
        if RESERVED.match(name.split(' ')[-1]):
            findings.append(f'{source.rel}:{line}: {name} is the stand-in\'s own, not a kernel name')
        elif name not in tables.names:
            findings.append(f'{source.rel}:{line}: {name} is not in the tables (a new kernel name: look it up on the '
                            f'board\'s tree and add it there)')
        elif name not in visible:
            findings.append(f'{source.rel}:{line}: {name} is not visible from {where} on the board\'s tree '
                            f'(it is from {", ".join("<" + h + ">" for h in tables.headers_giving(name))})')
        for h in order:
            for need, defined_in in tables.macro_needs.get((h, name), ()):
                if need not in visible:
                    findings.append(f'{source.rel}:{line}: {name} needs {need}, which <{defined_in}> gives and '
                                    f'{where} do not')
    for tag, line in sorted(complete.items(), key=lambda x: (x[1], x[0])):
        if tag in visible and tag not in complete_tags and tag in tables.names:
            findings.append(f'{source.rel}:{line}: {tag} is only declared by {where} on the board\'s tree: its '
                            f'members need one of {", ".join("<" + h + ">" for h in tables.headers_giving(tag) if tag in tables.complete(h))}')
        elif tag not in visible and tag not in used:
            findings.append(f'{source.rel}:{line}: {tag} is not visible from {where} on the board\'s tree')
    return sorted(set(findings), key=findings.index), set(used), set(complete)


def use_stand_in(directory):
    global STAND_IN
    STAND_IN = os.path.realpath(directory)


def load(directory):
    """The tables, with what the stand-in declares."""
    tables = Tables(directory)
    tables.kernel_headers = stand_in_headers(tables)
    tu = parse('all.c', compile_args(REPO, STAND_IN), ''.join(f'#include <{h}>\n' for h in tables.kernel_headers))
    tables.stand_in_names = set(declared_names(tu, in_stand_in))
    tables.kinds = {n: k for names in tables.visible.values() for n, k in names.items()}
    return tables


def default_sources(tree):
    out = subprocess.run(['git', '-C', tree, 'ls-files', 'modules/interrupt/*.[ch]', 'modules/motor/*.[ch]',
                          'include/mivo/*.h'], capture_output=True, text=True, check=True).stdout.split()
    return sorted(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--tables', default=os.path.join(os.path.dirname(REPO), 'shared', 'kernel-2.6'))
    parser.add_argument('--tree', default=REPO)
    parser.add_argument('--stand-in', help='the stand-in\'s kernel headers (default: sim/kernel/include)')
    parser.add_argument('--no-shape', action='store_true', help='skip the check of the stand-in\'s headers')
    parser.add_argument('-v', '--verbose', action='store_true', help='say what each source uses')
    parser.add_argument('sources', nargs='*')
    a = parser.parse_args()
    if not os.path.exists(os.path.join(a.tables, 'visibility.tsv')):
        print(f'kernel-visibility: skipped: no tables in {a.tables}')
        return 0
    if a.stand_in:
        use_stand_in(a.stand_in)
    tables = load(a.tables)
    findings = [] if a.no_shape else check_shape(tables)
    for rel in a.sources or default_sources(a.tree):
        found, names, complete = check_source(tables, Source(a.tree, rel))
        if a.verbose:
            print(f'{rel}: {len(names)} kernel names: {" ".join(sorted(names))}; '
                  f'{len(complete)} records needed complete: {", ".join(sorted(complete))}')
        findings += found
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == '__main__':
    sys.exit(main())
