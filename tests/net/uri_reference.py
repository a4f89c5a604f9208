#!/usr/bin/env python3
"""Reference answers for the URI tests, from Python's own URL functions.

  uri_reference.py split <hex text>...   one line per text: scheme, user name,
      password, host name, port, path, query and fragment, tab-separated; the
      texts in hex, the port in decimal, "none" without one and "invalid"
      when Python refuses it.
  uri_reference.py quote <hex text>...   one line per text: the percent-escaped
      text with only "-_.~" kept besides letters and digits.
"""
import sys
from urllib.parse import quote_from_bytes, urlsplit


def hexed(value):
    return (value or "").encode("utf-8", "surrogateescape").hex()


def split(text):
    parts = urlsplit(text)
    try:
        port = parts.port
        port_text = "none" if port is None else str(port)
    except ValueError:
        port_text = "invalid"
    fields = [parts.scheme, parts.username, parts.password, parts.hostname]
    return "\t".join([hexed(f) for f in fields] + [port_text] + [hexed(f) for f in (parts.path, parts.query, parts.fragment)])


def main():
    mode, texts = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:]]
    for raw in texts:
        if mode == "split":
            print(split(raw.decode("utf-8", "surrogateescape")))
        else:
            print(quote_from_bytes(raw, safe="-_.~"))


main()
