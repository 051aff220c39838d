#!/usr/bin/python3
"""Test of scripts/kernel-visibility.py against the host build of the same
sources, whose kernel headers make visible what the board's do.

In a copy of the module sources, each #include <...> of each source is removed
in turn: every source that reaches the edited file must fail the check exactly
when it fails to compile against the stand-in's headers (the failures that the
tables predict for the board's tree). servo.c with the includes it had when it
was split out of motor.c must fail on wake_up_interruptible, a small source
per rule must fail as the board's tree would, and a stand-in header that gives
more than the board's (wait.h bringing sched.h again, a record completed, an
internal name without the reserved prefix) must fail the shape check. Skips (exit 77) without the tables.
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLES = os.path.join(os.path.dirname(REPO), 'shared', 'kernel-2.6')
# What the host build puts ahead of every module source.
INLINE_IO = os.path.join(REPO, 'sim', 'kernel', 'inline', 'io.h')

spec = importlib.util.spec_from_file_location('kernel_visibility', os.path.join(REPO, 'scripts', 'kernel-visibility.py'))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# servo.c's includes as they were when it was split out of motor.c: no
# <linux/sched.h>, whose TASK_INTERRUPTIBLE wake_up_interruptible needs.
SERVO_SPLIT_INCLUDES = """#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <linux/time.h>
#include <asm/io.h>
"""

# name | source (modules/motor/rule.c) | what the check must say | what the host
# compiler must say ("" : nothing, it compiles)
RULES = [
    ('clean', '#include <linux/slab.h>\nvoid *rule(void) { return kmalloc(4, GFP_KERNEL); }\n', None, None),
    ('not visible', '#include <linux/types.h>\nu32 rule(void) { return EINVAL; }\n',
     r'rule\.c:2: EINVAL is not visible from <linux/types.h>.*from <asm/errno.h>', 'EINVAL'),
    ('member of a record only declared', '#include <linux/slab.h>\n'
     'unsigned int rule(struct file *f) { return f->f_flags; }\n',
     r'rule\.c:2: struct file is only declared by <linux/slab.h>.*<linux/fs.h>', 'undefined type'),
    ('object of a record only declared', '#include <linux/fs.h>\nstruct cdev rule;\n',
     r'rule\.c:2: struct cdev is only declared by <linux/fs.h>.*<linux/cdev.h>', 'storage size'),
    ('header needs a declaration before it', '#include <linux/cdev.h>\n',
     r'<linux/cdev.h> needs dev_t declared before it \(<linux/types.h>\)', 'dev_t'),
    ('header needs a complete record before it', '#include <linux/types.h>\n#include <linux/cdev.h>\n',
     r'<linux/cdev.h> needs struct kobject complete before it \(<linux/kobject.h>\)', 'kobject'),
    ('macro needs another header', '#include <linux/wait.h>\n'
     'void rule(wait_queue_head_t *q) { wake_up_interruptible(q); }\n',
     r'wake_up_interruptible needs TASK_INTERRUPTIBLE, which <linux/sched.h> gives', 'TASK_INTERRUPTIBLE'),
    ('the stand-in\'s own name', '#include <linux/sched.h>\nvoid *rule(void) { return __sim_get_current(); }\n',
     r'rule\.c:2: __sim_get_current is the stand-in\'s own, not a kernel name', None),
    ('a name the tables do not know', '#include <linux/kernel.h>\n#ifdef CONFIG_SMP\n#endif\n',
     r'rule\.c:2: CONFIG_SMP is not in the tables', None),
    ('a header the tables do not know', '#include <linux/kobject.h>\n',
     r'includes <linux/kobject.h>, which the tables do not know', None),
]

# A stand-in header that gives more than the board's: header | text | replaced
# by | what the shape check must say
SHAPE_FAULTS = [
    ('linux/wait.h', '#include "spinlock.h"\n', '#include "spinlock.h"\n#include "sched.h"\n',
     r'linux/wait.h: makes TASK_INTERRUPTIBLE visible, which the board\'s <linux/wait.h> does not'),
    ('linux/slab.h', 'struct file;\n', 'struct file {\n\tint f_flags;\n};\n',
     r'linux/slab.h: completes struct file, which the board\'s <linux/slab.h> only declares'),
    ('asm/system.h', 'unsigned long __sim_local_irq_save(void);\n', 'unsigned long sim_local_irq_save(void);\n',
     r'asm/system.h: makes sim_local_irq_save visible, .*nor any header of the tables: make it __sim_'),
]


def host_compile(tree, rel, stand_in=None):
    """The compiler's errors for a source of the tree, alone, against the
    stand-in's headers, as the host build compiles modules, with the inlined
    accesses ahead of it ('' : none)."""
    path = os.path.join(tree, rel)
    flags = ['-std=gnu89', '-nostdinc', '-ffreestanding', '-fsyntax-only', '-Wall', '-Wextra', '-Werror',
             '-Wno-unused-parameter', '-include', INLINE_IO,
             '-I', stand_in or check.STAND_IN, '-I', os.path.join(tree, 'include'),
             '-I', os.path.join(tree, 'modules'), '-I', os.path.dirname(path)]
    if rel.endswith('.h'):
        run = subprocess.run(['gcc', *flags, '-x', 'c', '-'], input=f'#include "{os.path.basename(path)}"\n',
                             capture_output=True, text=True)
    else:
        run = subprocess.run(['gcc', *flags, path], capture_output=True, text=True)
    return run.stderr if run.returncode else ''


def main():
    if not os.path.exists(os.path.join(TABLES, 'visibility.tsv')):
        print(f'skipped: no tables of the board\'s kernel in {TABLES}')
        return 77
    failures = []
    tables = check.load(TABLES)
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, 'tree')
        for d in ('modules', 'include'):
            shutil.copytree(os.path.join(REPO, d), os.path.join(tree, d))
        sources = check.default_sources(REPO)
        reaches = {rel: check.Source(tree, rel).includes()[1] for rel in sources}

        def verdicts(rels):
            out = {}
            for rel in rels:
                found, _, _ = check.check_source(tables, check.Source(tree, rel))
                out[rel] = (found, host_compile(tree, rel))
            return out

        for rel, (found, errors) in verdicts(sources).items():
            if found or errors:
                failures.append(f'{rel} as it is: check {found}, compiler {errors}')

        removals = agreeing = failing = 0
        for rel in sources:
            path = os.path.join(tree, rel)
            with open(path) as f:
                original = f.read()
            lines = original.split('\n')
            for n, line in enumerate(lines):
                if not re.match(r'\s*#\s*include\s*<', line):
                    continue
                removals += 1
                with open(path, 'w') as f:
                    f.write('\n'.join(lines[:n] + lines[n + 1:]))
                affected = [s for s in sources if os.path.realpath(path) in reaches[s]]
                for s, (found, errors) in verdicts(affected).items():
                    # the lines that the check names, each one where the compiler fails too
                    lines_named = {int(m.group(1)) for f in found for m in [re.match(re.escape(s) + r':(\d+):', f)] if m}
                    error_lines = {int(n) for n in re.findall(re.escape(os.path.join(tree, s)) +
                                                              r':(\d+):\d+: (?:error|note: in expansion of macro)', errors)}
                    if bool(found) != bool(errors) or not lines_named <= error_lines:
                        failures.append(f'without "{line.strip()}" in {rel}: {s}: check says {found or "nothing"}, '
                                        f'the compiler {errors.strip() or "nothing"}')
                    else:
                        agreeing += 1
                        failing += bool(found)
            with open(path, 'w') as f:
                f.write(original)
        print(f'{removals} includes removed in turn: {agreeing} verdicts of affected sources agree with the '
              f'compiler ({failing} failing)')
        if failing == 0:
            failures.append(f'no removal of {removals} fails: have the sources moved?')

        # servo.c as it was split out of motor.c
        servo = os.path.join(tree, 'modules', 'motor', 'servo.c')
        with open(servo) as f:
            text = f.read()
        split = re.sub(r'(#include <[^>]*>[^\n]*\n)+', SERVO_SPLIT_INCLUDES, text, count=1)
        with open(servo, 'w') as f:
            f.write(split)
        found, _, _ = check.check_source(tables, check.Source(tree, 'modules/motor/servo.c'))
        errors = host_compile(tree, 'modules/motor/servo.c')
        if not any('wake_up_interruptible needs TASK_INTERRUPTIBLE' in f for f in found) or \
                'TASK_INTERRUPTIBLE' not in errors:
            failures.append(f'servo.c with its split includes: check {found}, compiler {errors}')
        with open(servo, 'w') as f:
            f.write(text)

        rule = 'modules/motor/rule.c'
        for name, source, says, compiler_says in RULES:
            with open(os.path.join(tree, rule), 'w') as f:
                f.write(source)
            found, _, _ = check.check_source(tables, check.Source(tree, rule))
            if says is None and found or says is not None and not any(re.search(says, f) for f in found):
                failures.append(f'{name}: expected "{says}", the check says {found}')
            if compiler_says is not None:
                errors = host_compile(tree, rule)
                if compiler_says and compiler_says not in errors or errors and not compiler_says:
                    failures.append(f'{name}: expected the compiler to say "{compiler_says}", it says {errors!r}')

        # The shape check, each fault in a copy of the stand-in's headers.
        original = check.STAND_IN
        for header, old, new, says in SHAPE_FAULTS:
            stand_in = os.path.join(scratch, 'include')
            shutil.rmtree(stand_in, ignore_errors=True)
            shutil.copytree(original, stand_in)
            path = os.path.join(stand_in, header)
            with open(path) as f:
                text = f.read()
            if old not in text:
                failures.append(f'{header} no longer holds {old!r}: update the shape faults')
                continue
            with open(path, 'w') as f:
                f.write(text.replace(old, new, 1))
            check.use_stand_in(stand_in)
            found = check.check_shape(check.load(TABLES))
            if not any(re.search(says, f) for f in found):
                failures.append(f'{header} with {new!r}: expected "{says}", the shape check says {found}')
        check.use_stand_in(original)

    for f in failures:
        print('FAIL', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
