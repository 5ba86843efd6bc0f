#!/usr/bin/env python3
"""Writes a translated-module stand-in from an address list.

The list names the module and the guest functions the hook layer replaces or calls:

    module qz7_main              C++ name of the module
    image 82A00000 019A0000      guest image base and size   (library modules)
    code 82CB0000 01350000       guest code base and size    (library modules)
    82CB0000                     a guest function
    82011520 stand_in::RunNext   a guest function with a standing behaviour

Output (in --out-dir): <module>_translated.h and .cpp with one programmable double per
function behind __imp__sub_XXXXXXXX, the function table and, for a module with image
and code lines, its image record; with --exports also <module>_exports.cpp holding
ReXModule_Register and ReXModule_GetImageInfo.

--hooks names the module's hand-written sources: every QZ7_HOOK(XXXXXXXX) in them must
name a listed address, so a hook never misses its table entry.
"""

import argparse
import pathlib
import re
import sys

HOOK_PATTERN = re.compile(r"\bQZ7_HOOK\(\s*([0-9A-Fa-f]{8})\s*\)")
NAME_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
QUALIFIED_PATTERN = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")


class ListError(Exception):
    pass


def parse_hex(text, line_number):
    if not re.fullmatch(r"[0-9A-Fa-f]{1,8}", text):
        raise ListError(f"line {line_number}: not a hexadecimal u32: {text}")
    return int(text, 16)


def read_list(path):
    module = None
    image = None
    code = None
    functions = {}
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "module" and len(words) == 2 and NAME_PATTERN.match(words[1]):
            module = words[1]
        elif words[0] in ("image", "code") and len(words) == 3:
            pair = (parse_hex(words[1], number), parse_hex(words[2], number))
            if words[0] == "image":
                image = pair
            else:
                code = pair
        elif len(words) in (1, 2) and len(words[0]) == 8:
            address = parse_hex(words[0], number)
            if address == 0 or address in functions:
                raise ListError(f"line {number}: address {words[0]} is 0 or listed twice")
            behaviour = words[1] if len(words) == 2 else None
            if behaviour is not None and not QUALIFIED_PATTERN.match(behaviour):
                raise ListError(f"line {number}: not a C++ function name: {behaviour}")
            functions[address] = behaviour
        else:
            raise ListError(f"line {number}: cannot read: {raw}")
    if module is None:
        raise ListError("no module line")
    if (image is None) != (code is None):
        raise ListError("a module with an image record needs both image and code lines")
    return module, image, code, functions


def check_hooks(sources, functions):
    problems = []
    for source in sources:
        text = pathlib.Path(source).read_text(encoding="utf-8")
        for match in HOOK_PATTERN.finditer(text):
            if int(match.group(1), 16) not in functions:
                line = text.count("\n", 0, match.start()) + 1
                problems.append(f"{source}:{line}: hook {match.group(1)} is not in the address list")
    return problems


def behaviour_declarations(functions):
    lines = []
    for name in sorted({b for b in functions.values() if b is not None}):
        *namespace, function = name.split("::")
        declaration = f"void {function}(PPCContext& ctx, uint8_t* base);"
        lines.append(f"namespace {'::'.join(namespace)} {{ {declaration} }}" if namespace else declaration)
    return lines


def write_header(module, image, addresses, list_name):
    out = [f"// Generated from {list_name} by generate_translated_module.py; do not edit.",
           "#pragma once", "", "#include <rex/ppc_context.h>", "#include <rex/translated.h>", ""]
    out += [f"void __imp__sub_{a:08X}(PPCContext& ctx, uint8_t* base);" for a in addresses]
    out += ["", f"extern GuestFunctionEntry {module}_function_table[];"]
    if image is not None:
        out.append(f"extern PPCImageInfo {module}_image_info;")
    return "\n".join(out) + "\n"


def write_source(module, image, code, functions, list_name):
    addresses = sorted(functions)
    out = [f"// Generated from {list_name} by generate_translated_module.py; do not edit.",
           f'#include "{module}_translated.h"', "", "#include <algorithm>", ""]
    out += behaviour_declarations(functions)
    out += ["", "namespace {", ""]
    for a in addresses:
        standing = f"&{functions[a]}" if functions[a] else "nullptr"
        out.append(f"constinit rex::translated::TranslatedDouble double_{a:08X}{{0x{a:08X}u, {standing}}};")
    out += ["", "rex::translated::TranslatedDouble* const doubles[] = {"]
    out += [f"    &double_{a:08X}," for a in addresses]
    out += ["};", "", "}  // namespace", ""]
    for a in addresses:
        out.append(f"void __imp__sub_{a:08X}(PPCContext& ctx, uint8_t* base) {{ double_{a:08X}.Run(ctx, base); }}")
    out += ["", f"constinit GuestFunctionEntry {module}_function_table[] = {{"]
    out += [f"    {{0x{a:08X}u, 0, &__imp__sub_{a:08X}}}," for a in addresses]
    out += ["    {0, 0, nullptr},", "};", ""]
    if image is not None:
        out.append(f"PPCImageInfo {module}_image_info{{0x{code[0]:08X}u, 0x{code[1]:08X}u, 0x{image[0]:08X}u, "
                   f"0x{image[1]:08X}u, {module}_function_table, 0, nullptr, 0}};")
        out.append("")
    count = len(addresses)
    out += [
        "namespace rex::translated {",
        "",
        "std::span<GuestFunctionEntry> FunctionTable() {",
        f"  return {{{module}_function_table, {count}}};",
        "}",
        "",
        "TranslatedDouble* FindDouble(GuestAddress address) {",
        "  const auto found = std::lower_bound(std::begin(doubles), std::end(doubles), address,",
        "                                      [](const TranslatedDouble* d, GuestAddress key) { return d->address() < key; });",
        "  return found != std::end(doubles) && (*found)->address() == address ? *found : nullptr;",
        "}",
        "",
        "void ReplaceFunction(GuestAddress address, GuestFunction hook) {",
        "  for (GuestFunctionEntry& entry : FunctionTable()) {",
        "    if (entry.guest == address) entry.host = hook;",
        "  }",
        "}",
        "",
        "}  // namespace rex::translated",
    ]
    return "\n".join(out) + "\n"


def write_exports(module, list_name):
    return "\n".join([
        f"// Generated from {list_name} by generate_translated_module.py; do not edit.",
        f'#include "{module}_translated.h"',
        "",
        'extern "C" __declspec(dllexport) void ReXModule_Register(rex::system::KernelState* kernel_state) {',
        f"  if ({module}_image_info.register_modules != nullptr) {module}_image_info.register_modules(kernel_state);",
        "}",
        "",
        'extern "C" __declspec(dllexport) const PPCImageInfo* ReXModule_GetImageInfo() {',
        f"  return &{module}_image_info;",
        "}",
    ]) + "\n"


def write_if_changed(path, text):
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", required=True, type=pathlib.Path)
    parser.add_argument("--out-dir", required=True, type=pathlib.Path)
    parser.add_argument("--exports", action="store_true")
    parser.add_argument("--hooks", nargs="*", default=[])
    args = parser.parse_args()
    try:
        module, image, code, functions = read_list(args.list)
        if args.exports and image is None:
            raise ListError("--exports needs image and code lines")
    except ListError as error:
        print(f"{args.list}: {error}", file=sys.stderr)
        return 1
    problems = check_hooks(args.hooks, functions)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    args.out_dir.mkdir(parents=True, exist_ok=True)
    list_name = args.list.name
    write_if_changed(args.out_dir / f"{module}_translated.h", write_header(module, image, sorted(functions), list_name))
    write_if_changed(args.out_dir / f"{module}_translated.cpp", write_source(module, image, code, functions, list_name))
    if args.exports:
        write_if_changed(args.out_dir / f"{module}_exports.cpp", write_exports(module, list_name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
