#!/usr/bin/env python3
"""Builds and lists the folder trees of the save-management tests.

  save_tree.py save FOLDER [options]   a save folder: PARAM.SFO (written by
                                       sfo_tool.py), DATA.BIN and ICON0.PNG
      --directory TEXT    SAVEDATA_DIRECTORY (default: the folder's name)
      --no-directory      leave SAVEDATA_DIRECTORY out
      --params KIND       SAVEDATA_PARAMS: binary (128 bytes, default), text,
                          short (64 bytes) or none
      --pad SIZE          pad PARAM.SFO with zeros to SIZE bytes
      --sfo-folder        PARAM.SFO is a folder instead of a file
      --subfolder         add extra/INNER.BIN
      --mtime SECONDS     modification time of the first file (the next get
                          one second more each; default 1700000000)
      --tag TEXT          written into DATA.BIN (default: the folder's name)
  save_tree.py file PATH TEXT          a file holding TEXT (folders made)
  save_tree.py list FOLDER             one line per entry, in name order:
                                       name TAB file TAB size TAB mtime-ns
                                       or name TAB folder
"""
import argparse
import os
import subprocess
import sys
import tempfile

SFO_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sfo_tool.py")
TEXT, BINARY = 0x0204, 0x0004


def entry(key, fmt, maximum, value):
    return f"{key.encode().hex()}\t{fmt}\t{maximum}\t{value.hex()}"


def write_sfo(path, lines):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as table:
        table.write("\n".join(lines) + "\n")
    try:
        subprocess.run([sys.executable, SFO_TOOL, "write", table.name, path], check=True)
    finally:
        os.unlink(table.name)


def make_save(args):
    folder = args.folder
    os.makedirs(folder, exist_ok=True)
    name = os.path.basename(os.path.normpath(folder))
    when = args.mtime
    files = []
    sfo = os.path.join(folder, "PARAM.SFO")
    if args.sfo_folder:
        os.makedirs(sfo, exist_ok=True)
    else:
        lines = [entry("TITLE", TEXT, 128, b"Moskel World\x00")]
        if not args.no_directory:
            directory = name if args.directory is None else args.directory
            lines.append(entry("SAVEDATA_DIRECTORY", TEXT, 64, directory.encode() + b"\x00"))
        params = bytes([0]) + bytes(range(1, 128))
        if args.params == "binary":
            lines.append(entry("SAVEDATA_PARAMS", BINARY, 128, params))
        elif args.params == "short":
            lines.append(entry("SAVEDATA_PARAMS", BINARY, 64, params[:64]))
        elif args.params == "text":
            lines.append(entry("SAVEDATA_PARAMS", TEXT, 128, b"protected\x00"))
        write_sfo(sfo, lines)
        if args.pad is not None:
            size = os.path.getsize(sfo)
            assert size <= args.pad
            with open(sfo, "ab") as f:
                f.write(bytes(args.pad - size))
        files.append(sfo)
    tag = name if args.tag is None else args.tag
    for file_name, content in (("DATA.BIN", f"data of {tag}\n".encode() * 7), ("ICON0.PNG", b"\x89PNG icon " + tag.encode())):
        path = os.path.join(folder, file_name)
        with open(path, "wb") as f:
            f.write(content)
        files.append(path)
    if args.subfolder:
        inner = os.path.join(folder, "extra", "INNER.BIN")
        os.makedirs(os.path.dirname(inner), exist_ok=True)
        with open(inner, "wb") as f:
            f.write(b"inner")
    for index, path in enumerate(files):
        os.utime(path, ns=((when + index) * 1_000_000_000 + 250_000_000,) * 2)


def main():
    command = sys.argv[1]
    if command == "save":
        parser = argparse.ArgumentParser()
        parser.add_argument("folder")
        parser.add_argument("--directory")
        parser.add_argument("--no-directory", action="store_true")
        parser.add_argument("--params", default="binary", choices=["binary", "text", "short", "none"])
        parser.add_argument("--pad", type=int)
        parser.add_argument("--sfo-folder", action="store_true")
        parser.add_argument("--subfolder", action="store_true")
        parser.add_argument("--mtime", type=int, default=1700000000)
        parser.add_argument("--tag")
        make_save(parser.parse_args(sys.argv[2:]))
    elif command == "file":
        path, text = sys.argv[2], sys.argv[3]
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    elif command == "list":
        folder = sys.argv[2]
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isdir(path):
                print(f"{name}\tfolder")
            else:
                info = os.stat(path)
                print(f"{name}\tfile\t{info.st_size}\t{info.st_mtime_ns}")
    else:
        sys.exit(f"unknown command {command}")


main()
