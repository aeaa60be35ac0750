#!/usr/bin/python3
"""Checks that the libraries' includes only run downward.

The top-level CMakeLists.txt adds the library folders from the bottom up; a
folder's code may include its own headers and those of the folders added
before it. Tests (*_test.cpp) may also include the virtual rig (sim/) and the
test support (testing/), and fuzz targets (fuzz/) follow the tests' rule;
measurement programs (bench/) are programs of their own that link whatever
they measure, so their includes are not checked.

    scripts/check-layout.py [ROOT]     exit status 1 and one line per upward include
"""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))
# Folders that are not libraries of the programs.
NOT_LIBRARIES = {'testing'}
TEST_EXTRA = ('sim', 'sim/window', 'testing')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = ('.cpp', '.h', '.c')


def library_folders():
    with open(os.path.join(ROOT, 'CMakeLists.txt'), encoding='utf-8') as f:
        text = f.read()
    folders = re.findall(r'^\s*add_subdirectory\(([^)\s]+)\)', text, re.M)
    return [d for d in folders if d not in NOT_LIBRARIES and not d.startswith('tests/')]


def own_files(folder, all_folders):
    """The folder's sources, with its bench/ and fuzz/ subfolders but not the
    library folders below it (intrinsics/window within intrinsics/)."""
    base = os.path.join(ROOT, folder)
    for dirpath, dirnames, filenames in os.walk(base):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = [d for d in dirnames
                       if os.path.join(rel, d) not in all_folders and d != 'corpus']
        for name in filenames:
            if name.endswith(SOURCE):
                yield os.path.join(dirpath, name)


def main():
    folders = library_folders()
    order = {d: i for i, d in enumerate(folders)}
    owner = {}  # header name -> folder
    files = {}
    for d in folders + ['testing']:
        files[d] = list(own_files(d, set(folders) | {'testing'}))
        for path in files[d]:
            if path.endswith('.h'):
                owner.setdefault(os.path.basename(path), d)
    problems = []
    for d in folders:
        for path in files[d]:
            rel = os.path.relpath(path, ROOT)
            if '/bench/' in rel:
                continue
            loose = rel.endswith('_test.cpp') or '/fuzz/' in rel
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                name = os.path.basename(header)
                if os.path.exists(os.path.join(os.path.dirname(path), header)):
                    continue  # beside it
                target = owner.get(name)
                if target is None or target == d:
                    continue  # a system or generated header, or its own
                if loose and target in TEST_EXTRA:
                    continue
                if target == 'testing' or order[target] > order[d]:
                    problems.append(f'{rel}: includes "{header}" from {target}/, '
                                    f'which is not below {d}/')
    for line in problems:
        print(line)
    if problems:
        return 1
    print(f'layout: {len(folders)} library folders, every include runs downward')
    return 0


if __name__ == '__main__':
    sys.exit(main())
