#!/usr/bin/env python3
"""The program's HTML parser (Nokogiri's gumbo fork, through util::html::Document) beside
Debian's gumbo 0.10.1 and lxml, on the grid page, in one process: all three allocate with
the same C library malloc. Rounds alternate between the parsers, each round in another
order; prints each parser's median time, the ratios and the load. Fails when a parse fails.

Usage: html_parsers.py SHIM (the shared library bench_html_shim)."""
import ctypes
import os
import statistics
import sys
import time

import lxml.html

ROUNDS = 31


class OldGumboOptions(ctypes.Structure):  # gumbo 0.10.1's GumboOptions
    _fields_ = [("allocator", ctypes.c_void_p), ("deallocator", ctypes.c_void_p), ("userdata", ctypes.c_void_p),
                ("tab_stop", ctypes.c_int), ("stop_on_first_error", ctypes.c_bool), ("max_errors", ctypes.c_int),
                ("fragment_context", ctypes.c_int), ("fragment_namespace", ctypes.c_int)]


def main():
    # Both libraries define gumbo's names: each is loaded with its own symbols first.
    mode = os.RTLD_LOCAL | os.RTLD_DEEPBIND
    shim = ctypes.CDLL(sys.argv[1], mode=mode)
    old = ctypes.CDLL("libgumbo.so.1", mode=mode)

    shim.tv_html_parse.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    shim.tv_grid_page.restype = ctypes.c_void_p
    size = ctypes.c_size_t()
    page = ctypes.string_at(shim.tv_grid_page(ctypes.byref(size)), size.value)

    # As the program ran it: no error records.
    options = OldGumboOptions.from_buffer_copy(OldGumboOptions.in_dll(old, "kGumboDefaultOptions"))
    options.max_errors = 0
    old.gumbo_parse_with_options.restype = ctypes.c_void_p
    old.gumbo_parse_with_options.argtypes = [ctypes.POINTER(OldGumboOptions), ctypes.c_char_p, ctypes.c_size_t]
    old.gumbo_destroy_output.argtypes = [ctypes.POINTER(OldGumboOptions), ctypes.c_void_p]
    lxml_parser = lxml.html.HTMLParser(encoding="utf-8")

    def ours():
        return shim.tv_html_parse(page, len(page)) == 1

    def gumbo_0_10_1():
        output = old.gumbo_parse_with_options(ctypes.byref(options), page, len(page))
        if not output:
            return False
        root = ctypes.cast(output, ctypes.POINTER(ctypes.c_void_p))[1]  # GumboOutput::root
        old.gumbo_destroy_output(ctypes.byref(options), output)
        return bool(root)

    def with_lxml():
        return lxml.html.document_fromstring(page, parser=lxml_parser).tag == "html"

    parsers = [("fork (util::html)", ours), ("gumbo 0.10.1", gumbo_0_10_1), ("lxml", with_lxml)]
    times = {name: [] for name, _ in parsers}
    failed = []
    for round_ in range(ROUNDS):
        turn = parsers[round_ % 3:] + parsers[:round_ % 3]
        for name, parse in turn:
            start = time.perf_counter()
            ok = parse()
            times[name].append(time.perf_counter() - start)
            if not ok:
                failed.append(name)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"grid page, {len(page)} bytes, {ROUNDS} rounds, load {os.getloadavg()[0]:.1f}")
    for name, value in medians.items():
        print(f"  {name:20} {value * 1e3:8.2f} ms  {len(page) / value / 1e6:7.1f} MB/s")
    ours_median = medians["fork (util::html)"]
    print(f"  fork / gumbo 0.10.1: {ours_median / medians['gumbo 0.10.1']:.2f}")
    print(f"  fork / lxml:         {ours_median / medians['lxml']:.2f}")
    if failed:
        print(f"a parse failed: {', '.join(sorted(set(failed)))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
