"""Late-bound access to automation objects from Python.

    lib = Dispatch("TarnAudioLibrary2.AudioLibrary2")
    lib.DBOpen("/path/library.db")
    lib.Detail.Query("Genre.Name = 'Rock' order by Title")
    lib.Detail.Title              # a property, read by name
    lib.Detail.Title = "New"      # and written
    lib.InsertFromFile(path)      # a method; its out value is returned

Standard library only: the object runtime's C interface
(libaudiolib_automation.so) through ctypes. The library is found through
$AUDIOLIB_AUTOMATION_LIBRARY, else by its name on the loader's path. Objects
are created through the registry ($AUDIOLIB_REGISTRY, ...).

A name is resolved to its dispid once per object. Reading an attribute asks
for the property; when the name is a method instead, a callable is returned.
A failing call raises AutomationError with the result code.
"""

import ctypes
import os
import threading

__all__ = ["Dispatch", "AutomationError", "register_module", "unregister_module", "free_unused_modules"]

_AL_EMPTY, _AL_INT, _AL_BOOL, _AL_STRING, _AL_OBJECT = 0, 1, 2, 3, 4
_AL_METHOD, _AL_PROPERTYGET, _AL_PROPERTYPUT = 1, 2, 4
_DISP_E_MEMBERNOTFOUND = -2147352573  # 0x80020003


class AutomationError(Exception):
    """A call into the runtime failed; .code is its result code."""

    def __init__(self, what, code):
        super().__init__("%s failed: 0x%08X" % (what, code & 0xFFFFFFFF))
        self.code = code


class _Value(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("i", ctypes.c_int32), ("s", ctypes.c_void_p), ("object", ctypes.c_void_p)]


_lib = None
_lib_lock = threading.Lock()
_initialised = threading.local()


def _runtime():
    global _lib
    with _lib_lock:
        if _lib is None:
            lib = ctypes.CDLL(os.environ.get("AUDIOLIB_AUTOMATION_LIBRARY") or "libaudiolib_automation.so")
            lib.al_initialize.restype = ctypes.c_int32
            lib.al_create.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
            lib.al_create.restype = ctypes.c_int32
            lib.al_get_id.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
            lib.al_get_id.restype = ctypes.c_int32
            lib.al_invoke.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(_Value),
                                      ctypes.c_int32, ctypes.POINTER(_Value)]
            lib.al_invoke.restype = ctypes.c_int32
            lib.al_release.argtypes = [ctypes.c_void_p]
            lib.al_release.restype = ctypes.c_uint32
            lib.al_value_clear.argtypes = [ctypes.POINTER(_Value)]
            lib.al_value_clear.restype = None
            lib.al_register_module.argtypes = [ctypes.c_char_p]
            lib.al_register_module.restype = ctypes.c_int32
            lib.al_unregister_module.argtypes = [ctypes.c_char_p]
            lib.al_unregister_module.restype = ctypes.c_int32
            lib.al_free_unused_modules.restype = None
            _lib = lib
    if not getattr(_initialised, "done", False):
        # Once per thread; the runtime counts it and the thread keeps it.
        _lib.al_initialize()
        _initialised.done = True
    return _lib


def _check(what, code):
    if code < 0:
        raise AutomationError(what, code)


def _to_value(x, keep):
    v = _Value(_AL_EMPTY, 0, None, None)
    if x is None:
        pass
    elif isinstance(x, bool):
        v.kind, v.i = _AL_BOOL, 1 if x else 0
    elif isinstance(x, int):
        if not -2**31 <= x < 2**31:
            raise OverflowError("%d does not fit a 32-bit long" % x)
        v.kind, v.i = _AL_INT, x
    elif isinstance(x, str):
        b = ctypes.create_string_buffer(x.encode("utf-8", "surrogatepass"))
        keep.append(b)
        v.kind, v.s = _AL_STRING, ctypes.cast(b, ctypes.c_void_p).value
    elif isinstance(x, Dispatch):
        v.kind, v.object = _AL_OBJECT, x._ptr
    else:
        raise TypeError("cannot pass %s to an automation member" % type(x).__name__)
    return v


def _from_value(lib, v):
    """Takes over what the value holds."""
    try:
        if v.kind == _AL_INT:
            return v.i
        if v.kind == _AL_BOOL:
            return bool(v.i)
        if v.kind == _AL_STRING:
            return ctypes.string_at(v.s).decode("utf-8") if v.s else ""
        if v.kind == _AL_OBJECT:
            if not v.object:
                return None
            obj = Dispatch._wrap(v.object)
            v.object = None  # the reference now belongs to obj
            v.kind = _AL_EMPTY
            return obj
        return None
    finally:
        lib.al_value_clear(ctypes.byref(v))


class Dispatch:
    """A late-bound automation object, created by class name (or a braced
    class identity), or wrapping an object a member returned."""

    def __init__(self, name):
        lib = _runtime()
        ptr = ctypes.c_void_p()
        _check("creating %s" % name, lib.al_create(name.encode("utf-8"), ctypes.byref(ptr)))
        self._set(ptr.value)

    @classmethod
    def _wrap(cls, ptr):
        obj = cls.__new__(cls)
        obj._set(ptr)
        return obj

    def _set(self, ptr):
        object.__setattr__(self, "_ptr", ptr)
        object.__setattr__(self, "_ids", {})

    def _release(self):
        if self._ptr:
            _runtime().al_release(self._ptr)
            object.__setattr__(self, "_ptr", None)

    def __del__(self):
        try:
            self._release()
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()

    def __eq__(self, other):
        return isinstance(other, Dispatch) and self._ptr == other._ptr

    def __hash__(self):
        return hash(self._ptr)

    def _id(self, name):
        ids = self._ids
        if name not in ids:
            if not self._ptr:
                raise AutomationError("calling a released object", -2147467261)
            dispid = ctypes.c_int32()
            code = _runtime().al_get_id(self._ptr, name.encode("utf-8"), ctypes.byref(dispid))
            if code < 0:
                raise AttributeError("%s has no member %s (0x%08X)" % (self, name, code & 0xFFFFFFFF))
            ids[name] = dispid.value
        return ids[name]

    def _invoke(self, name, flags, args):
        lib = _runtime()
        keep = []
        values = (_Value * max(len(args), 1))(*[_to_value(a, keep) for a in args])
        result = _Value(_AL_EMPTY, 0, None, None)
        code = lib.al_invoke(self._ptr, self._id(name), flags, values, len(args), ctypes.byref(result))
        if code < 0:
            lib.al_value_clear(ctypes.byref(result))
            return code, None
        return code, _from_value(lib, result)

    def _call(self, name, *args):
        code, value = self._invoke(name, _AL_METHOD, args)
        _check(name, code)
        return value

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._id(name)
        code, value = self._invoke(name, _AL_PROPERTYGET, ())
        if code == _DISP_E_MEMBERNOTFOUND:
            return _Method(self, name)
        _check(name, code)
        return value

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("cannot set %s" % name)
        code, _ = self._invoke(name, _AL_PROPERTYPUT, (value,))
        _check(name, code)

    def __repr__(self):
        return "<Dispatch 0x%x>" % (self._ptr or 0)


class _Method:
    def __init__(self, obj, name):
        self._obj, self._name = obj, name

    def __call__(self, *args):
        return self._obj._call(self._name, *args)

    def __repr__(self):
        return "<method %s of %r>" % (self._name, self._obj)


def register_module(path):
    """Registers the module at path (its DllRegisterServer)."""
    _check("registering " + path, _runtime().al_register_module(path.encode("utf-8")))


def unregister_module(path):
    _check("unregistering " + path, _runtime().al_unregister_module(path.encode("utf-8")))


def free_unused_modules():
    _runtime().al_free_unused_modules()
