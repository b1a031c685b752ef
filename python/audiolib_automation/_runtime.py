"""Finding and loading the runtime's C interface (libaudiolib_automation.so).

Looked for, in this order: $AUDIOLIB_AUTOMATION_LIBRARY (when set, it is
the only place tried); the location ``audiolib register`` recorded in the
registry; beside each registered module; the loader's own search path.
"""

from __future__ import annotations

import ctypes
import os
import threading

from ._registry import Registry, RegistryError, registry_path

__all__ = ["AutomationError", "runtime", "runtime_location", "LIBRARY_NAME"]

LIBRARY_NAME = "libaudiolib_automation.so"

CO_E_DLLNOTFOUND = -2147221000  # 0x800401F8


class AutomationError(Exception):
    """A call into an automation object or the runtime failed.

    ``code`` is the result code the component reported (a negative 32-bit
    number, shown in hex), ``message`` what it said went wrong, and ``what``
    the operation that failed.
    """

    def __init__(self, what: str, code: int, message: str = ""):
        self.what, self.code, self.message = what, code, message
        super().__init__("%s: %s (0x%08X)" % (what, message or "failed", code & 0xFFFFFFFF))


class Value(ctypes.Structure):
    """al_value: one argument or result."""

    _fields_ = [("kind", ctypes.c_int32), ("i", ctypes.c_int32), ("s", ctypes.c_void_p), ("object", ctypes.c_void_p)]


EventHandler = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                ctypes.POINTER(Value), ctypes.c_int32)

_P = ctypes.c_void_p
_PP = ctypes.POINTER(ctypes.c_void_p)
_I = ctypes.c_int32
_S = ctypes.c_char_p
_SIGNATURES: dict[str, tuple[list, object]] = {
    "al_initialize": ([], _I),
    "al_create": ([_S, _PP], _I),
    "al_get_id": ([_P, _S, ctypes.POINTER(_I)], _I),
    "al_invoke": ([_P, _I, _I, ctypes.POINTER(Value), _I, ctypes.POINTER(Value)], _I),
    "al_add_ref": ([_P], ctypes.c_uint32),
    "al_release": ([_P], ctypes.c_uint32),
    "al_value_clear": ([ctypes.POINTER(Value)], None),
    "al_string_free": ([_P], None),
    "al_last_error": ([_PP], _I),
    "al_get_type_name": ([_P, _PP], _I),
    "al_get_property_names": ([_P, _PP], _I),
    "al_connect": ([_P, EventHandler, _P, _PP], _I),
    "al_disconnect": ([_P], _I),
    "al_get_event_names": ([_P, _PP], _I),
    "al_register_module": ([_S], _I),
    "al_unregister_module": ([_S], _I),
    "al_free_unused_modules": ([], None),
}

_lock = threading.Lock()
_lib: ctypes.CDLL | None = None
_location: tuple[str, str] | None = None  # (path or name loaded, where it was found)
_initialised = threading.local()


def _candidates() -> tuple[list[tuple[str, str]], list[str]]:
    """The places to try, as (path or name, where from), and notes on places
    that offered nothing."""
    override = os.environ.get("AUDIOLIB_AUTOMATION_LIBRARY")
    if override:
        return [(override, "$AUDIOLIB_AUTOMATION_LIBRARY")], []
    tried: list[str] = ["$AUDIOLIB_AUTOMATION_LIBRARY (not set)"]
    places: list[tuple[str, str]] = []
    path = registry_path()
    try:
        reg = Registry.read(path)
    except RegistryError as e:
        tried.append("the registry (%s)" % e)
        reg = Registry()
    recorded = reg.runtime_library()
    if recorded:
        places.append((recorded, "the registry " + path))
    else:
        tried.append("the registry %s (no location recorded)" % path)
    folders = reg.module_folders()
    for folder in folders:
        places.append((os.path.join(folder, LIBRARY_NAME), "beside the registered modules"))
    if not folders:
        tried.append("beside the registered modules (none registered)")
    places.append((LIBRARY_NAME, "the loader's path"))
    return places, tried


def _load() -> tuple[ctypes.CDLL, tuple[str, str]]:
    places, tried = _candidates()
    seen = set()
    for where, origin in places:
        if where in seen:
            continue
        seen.add(where)
        if os.sep in where and not os.path.exists(where):
            tried.append("%s (%s: no such file)" % (origin, where))
            continue
        try:
            lib = ctypes.CDLL(where)
        except OSError as e:
            tried.append("%s (%s)" % (origin, e))
            continue
        try:
            for name, (args, res) in _SIGNATURES.items():
                fn = getattr(lib, name)
                fn.argtypes, fn.restype = args, res
        except AttributeError as e:
            tried.append("%s (%s is older than this package: %s)" % (origin, where, e))
            continue
        return lib, (where, origin)
    raise AutomationError("loading the automation runtime", CO_E_DLLNOTFOUND,
                          "cannot find its C interface %s; tried %s; run audiolib register"
                          % (LIBRARY_NAME, "; ".join(tried)))


def runtime() -> ctypes.CDLL:
    """The C interface, loaded on first use and initialised for this thread."""
    global _lib, _location
    with _lock:
        if _lib is None:
            _lib, _location = _load()
    if not getattr(_initialised, "done", False):
        # Once per thread; the runtime counts it and the thread keeps it.
        _lib.al_initialize()
        _initialised.done = True
    return _lib


def runtime_location() -> tuple[str, str]:
    """(what was loaded, where it was found); loads the runtime if need be."""
    runtime()
    assert _location is not None
    return _location


def take_string(lib: ctypes.CDLL, p: ctypes.c_void_p) -> str:
    """The text of a string the C interface handed out, which is then released."""
    if not p.value:
        return ""
    try:
        return ctypes.string_at(p.value).decode("utf-8")
    finally:
        lib.al_string_free(p)


def failure(lib: ctypes.CDLL, what: str, code: int) -> AutomationError:
    """The exception for a call that returned code: the component's own code
    and message when it reported them."""
    text = ctypes.c_void_p()
    reported = lib.al_last_error(ctypes.byref(text))
    message = take_string(lib, text)
    return AutomationError(what, reported or code, message)


def check(lib: ctypes.CDLL, what: str, code: int) -> None:
    if code < 0:
        raise failure(lib, what, code)
