#!/usr/bin/env python3
"""Writes the module-information record and the import tables of a guest program.

Reads the program's sources for IMPORT_MODULE("Module") and
IMPORT_FUNC("Module", function) declarations (include/psp.h) and writes one
assembly file holding:
  - the 52-byte module-information record in .rodata.sceModuleInfo
    (attributes, version, name[28], gp, export table start and end, import
    table start and end);
  - one 20-byte import entry per module in .lib.stub (module name address,
    version, attributes, entry size 5 words, variable count 0, function
    count, NID table address, stub table address);
  - the NID tables in .rodata.sceNid and the module names in
    .rodata.sceResident;
  - one 8-byte stub per function in .sceStub.text, "jr $ra; nop", under the
    function's own name, which the runtime binds to its handler;
  - with EXPORT_FUNC("Library", function) declarations, the export table in
    .lib.ent: the system library entry (name address 0) naming _module_start
    under NID 0xD632ACDB, then one 16-byte entry per library (name address,
    version, attributes, entry size 4 words, variable count 0, function
    count, table address), each table holding the NIDs and then the
    function addresses.

A function's NID is the first four bytes of the SHA-1 of its name read as a
little-endian 32-bit number (sceIoOpen gives 0x109F50BC).
"""

import argparse
import hashlib
import re
import sys

DECLARATION = re.compile(
    r'^\s*IMPORT_(MODULE|FUNC)\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)"\s*(?:,\s*([A-Za-z_][A-Za-z0-9_]*)\s*)?\)')

EXPORT_DECLARATION = re.compile(
    r'^\s*EXPORT_FUNC\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)"\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)')

MODULE_INFO_NAME_BYTES = 28
MODULE_START_NID = 0xD632ACDB


def nid_of(name):
    return int.from_bytes(hashlib.sha1(name.encode("ascii")).digest()[:4], "little")


def read_declarations(paths):
    """Returns (modules in declaration order, {module: [functions in order]})."""
    modules = []
    functions = {}
    uses = []
    for path in paths:
        with open(path, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                match = DECLARATION.match(line)
                if not match:
                    continue
                kind, module, function = match.groups()
                where = f"{path}:{number}"
                if kind == "MODULE":
                    if function is not None:
                        sys.exit(f"{where}: IMPORT_MODULE takes only the module name")
                    if module not in functions:
                        modules.append(module)
                        functions[module] = []
                else:
                    if function is None:
                        sys.exit(f"{where}: IMPORT_FUNC needs a module name and a function name")
                    uses.append((where, module, function))
    owner = {}
    for where, module, function in uses:
        if module not in functions:
            sys.exit(f'{where}: function {function} is imported from module "{module}", '
                     "which no IMPORT_MODULE declares")
        if function in owner and owner[function] != module:
            sys.exit(f"{where}: function {function} is imported from both {owner[function]} and {module}")
        if function not in owner:
            owner[function] = module
            functions[module].append(function)
    return [m for m in modules if functions[m]], functions


def read_exports(paths):
    """Returns (libraries in declaration order, {library: [functions in order]})."""
    libraries = []
    functions = {}
    for path in paths:
        with open(path, encoding="utf-8") as source:
            for line in source:
                match = EXPORT_DECLARATION.match(line)
                if not match:
                    continue
                library, function = match.groups()
                if library not in functions:
                    libraries.append(library)
                    functions[library] = []
                if function not in functions[library]:
                    functions[library].append(function)
    return libraries, functions


def export_lines(libraries, functions):
    if not libraries:
        return []
    lines = [
        "",
        "/* Export table: the system library, then the declared libraries */",
        '\t.section .rodata.sceResident, "a", @progbits',
        "\t.align\t2",
        ".Lexports_system:",
        f"\t.word\t0x{MODULE_START_NID:08X}\t/* module_start */",
        "\t.word\t_module_start",
        '\t.section .lib.ent, "a", @progbits',
        "\t.align\t2",
        "\t.word\t0\t/* the system library */",
        "\t.hword\t0x0000\t/* version */",
        "\t.hword\t0x8000\t/* attributes */",
        "\t.byte\t4\t/* entry size in words */",
        "\t.byte\t0\t/* variable count */",
        "\t.hword\t1\t/* function count */",
        "\t.word\t.Lexports_system",
    ]
    for index, library in enumerate(libraries):
        names = functions[library]
        lines += [
            "",
            f"/* {library}: {len(names)} exported function(s) */",
            '\t.section .rodata.sceResident, "a", @progbits',
            f".Lexport_name_{index}:",
            f'\t.asciz\t"{library}"',
            "\t.align\t2",
            f".Lexports_{index}:",
        ]
        lines += [f"\t.word\t0x{nid_of(name):08X}\t/* {name} */" for name in names]
        lines += [f"\t.word\t{name}" for name in names]
        lines += [
            '\t.section .lib.ent, "a", @progbits',
            "\t.align\t2",
            f"\t.word\t.Lexport_name_{index}",
            "\t.hword\t0x0001\t/* version */",
            "\t.hword\t0x0001\t/* attributes */",
            "\t.byte\t4\t/* entry size in words */",
            "\t.byte\t0\t/* variable count */",
            f"\t.hword\t{len(names)}\t/* function count */",
            f"\t.word\t.Lexports_{index}",
        ]
    return lines


def write_assembly(out, module_name, modules, functions, exports=([], {})):
    encoded = module_name.encode("ascii")
    if not encoded or len(encoded) > MODULE_INFO_NAME_BYTES:
        sys.exit(f'module name "{module_name}" must have 1 to {MODULE_INFO_NAME_BYTES} characters')
    padded = encoded + bytes(MODULE_INFO_NAME_BYTES - len(encoded))

    lines = [
        f"/* Module information and import tables of {module_name}; written by psp_imports.py. */",
        "\t.set\tnoreorder",
        "",
        '\t.section .rodata.sceModuleInfo, "a", @progbits',
        "\t.align\t2",
        "\t.globl\tmodule_info",
        "\t.type\tmodule_info, @object",
        "module_info:",
        "\t.hword\t0x0000\t/* attributes: user mode */",
        "\t.byte\t1, 1\t/* version */",
        "\t.byte\t" + ", ".join(str(b) for b in padded) + f'\t/* "{module_name}" */',
        "\t.word\t_gp",
        "\t.word\t__lib_ent_top, __lib_ent_bottom",
        "\t.word\t__lib_stub_top, __lib_stub_bottom",
        "\t.size\tmodule_info, . - module_info",
    ]
    for index, module in enumerate(modules):
        names = functions[module]
        lines += [
            "",
            f"/* {module}: {len(names)} function(s) */",
            '\t.section .rodata.sceResident, "a", @progbits',
            f".Lmodule_name_{index}:",
            f'\t.asciz\t"{module}"',
            '\t.section .lib.stub, "a", @progbits',
            "\t.align\t2",
            f"\t.word\t.Lmodule_name_{index}",
            "\t.hword\t0x0011\t/* version */",
            "\t.hword\t0x4001\t/* attributes */",
            "\t.byte\t5\t/* entry size in words */",
            "\t.byte\t0\t/* variable count */",
            f"\t.hword\t{len(names)}\t/* function count */",
            f"\t.word\t.Lnids_{index}",
            f"\t.word\t.Lstubs_{index}",
            '\t.section .rodata.sceNid, "a", @progbits',
            "\t.align\t2",
            f".Lnids_{index}:",
        ]
        lines += [f"\t.word\t0x{nid_of(name):08X}\t/* {name} */" for name in names]
        lines += [
            '\t.section .sceStub.text, "ax", @progbits',
            "\t.align\t2",
            f".Lstubs_{index}:",
        ]
        for name in names:
            lines += [
                f"\t.globl\t{name}",
                f"\t.type\t{name}, @function",
                f"{name}:",
                "\tjr\t$ra",
                "\tnop",
                f"\t.size\t{name}, 8",
            ]
    lines += export_lines(*exports)
    out.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-name", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    modules, functions = read_declarations(args.sources)
    with open(args.output, "w", encoding="utf-8") as out:
        write_assembly(out, args.module_name, modules, functions, read_exports(args.sources))

if __name__ == "__main__":
    main()
