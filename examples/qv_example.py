#!/usr/bin/env python3
"""Drives the Quorvex engine through libquorvex with ctypes: settings, a query, a utility.

Usage: qv_example.py PATH/TO/libquorvex.so
"""
import ctypes
import sys

QV_NIL, QV_NUMBER, QV_STRING, QV_LOGICAL, QV_DATE = range(5)


class Value(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("number", ctypes.c_double), ("logical", ctypes.c_int),
                ("text", ctypes.c_char_p), ("length", ctypes.c_size_t)]


def number(n):
    return Value(QV_NUMBER, float(n), 0, None, 0)


def text(s):
    b = s.encode()
    return Value(QV_STRING, 0.0, 0, b, len(b))


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.qv_call.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(Value), ctypes.POINTER(Value)]
    lib.qv_last_error.restype = ctypes.c_char_p

    def call(name, *args):
        argv = (Value * max(len(args), 1))(*args)
        result = Value()
        if lib.qv_call(name.encode(), len(args), argv, ctypes.byref(result)) != 0:
            raise RuntimeError("no function " + name)
        if result.type in (QV_STRING, QV_DATE):
            return ctypes.string_at(result.text, result.length).decode("latin-1")
        if result.type == QV_LOGICAL:
            return bool(result.logical)
        if result.type == QV_NUMBER:
            return result.number
        return None

    checks = [
        (call("KTVERSION"), "1.05"),
        (call("KTSETDISKT", number(0), number(3)), 3),
        (call("KTGETDISKT", number(0)), 3),
        (call("KTSETSETNA", text("weekly")), "weekly"),
        (call("KTGETSETNA"), "WEEKLY  "),
        (call("ZRMATCHES", text("readme.txt"), text("*.TXT")), True),
        (call("ZRBITAND", number(0x30), number(0x10)), 0x10),
        (len(call("KT_FILEDTA")), 42),
        (call("KT_RFLUSH"), 2),
    ]
    failed = [(got, want) for got, want in checks if got != want]
    for got, want in failed:
        print("mismatch: got %r, want %r" % (got, want))
    if lib.qv_call(b"NO_SUCH_FN", 0, None, None) != -1:
        failed.append(("unknown name", "-1"))
    if lib.qv_set_drive_type(0, 5) != -1 or not lib.qv_last_error():
        failed.append(("drive type 5", "refused"))
    print("%d passed, %d failed" % (len(checks) + 2 - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
